using System;
using System.Collections.Generic;
using System.Linq;

namespace Qzlib.Tests
{
    internal static class LogTests
    {
        private static List<KeyValuePair<QzLogLevel, string>> Capture()
        {
            var lines = new List<KeyValuePair<QzLogLevel, string>>();
            QzLog.SetHandler((level, line) => { lock (lines) lines.Add(new KeyValuePair<QzLogLevel, string>(level, line)); });
            return lines;
        }

        [Test]
        private static void HandlerReceivesLinesWithTheirLevelUntilRestored()
        {
            var lines = Capture();
            try
            {
                using (QzDevice.Open(Fixture.Serial)) { }
                Assert.Throws<QzException>(() => QzDevice.Open(Fixture.Serial).GetImu(), "no IMU sample");
                QzLog.SetHandler(null);
                int seen = lines.Count;
                using (QzDevice.Open(Fixture.Serial)) { }
                Assert.Equal(seen, lines.Count, "nothing reaches a removed handler");

                Assert.True(lines.Any(l => l.Key == QzLogLevel.Info && l.Value == "Initializing device with serial number: " + Fixture.Serial),
                            "the opening line, as info, without its newline");
                Assert.True(lines.Any(l => l.Key == QzLogLevel.Error && l.Value == "Imu Sensor not started or no data received yet."),
                            "the no-data line, as error");
            }
            finally
            {
                QzLog.SetHandler(null);
            }
        }

        [Test]
        private static void MinimumLevelFiltersAndAThrowingHandlerIsContained()
        {
            var lines = Capture();
            try
            {
                QzLog.SetLevel(QzLogLevel.Error);
                using (var device = QzDevice.Open(Fixture.Serial))
                    Assert.Throws<QzException>(() => device.GetClamp(), "no clamp sample");
                Assert.True(lines.Count > 0 && lines.All(l => l.Key == QzLogLevel.Error), "errors only: " + lines.Count);

                QzLog.SetLevel(QzLogLevel.Info);
                QzLog.SetHandler((level, line) => { throw new InvalidOperationException("handler failure"); });
                using (QzDevice.Open(Fixture.Serial)) { }  // the library goes on regardless
            }
            finally
            {
                QzLog.SetLevel(QzLogLevel.Info);
                QzLog.SetHandler(null);
            }
        }

        [Test]
        private static void VersionStringMatchesThePackedVersion()
        {
            Assert.Equal(Qz.LibraryVersion.ToString(), Qz.LibraryVersionString, "version text");
        }
    }
}
