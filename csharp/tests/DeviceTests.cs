using System;
using System.Linq;
using System.Threading;

namespace Qzlib.Tests
{
    internal static class DeviceTests
    {
        private static readonly double[] Position = { 1.5, -2.25, 3.125 };
        private static readonly double[] Quaternion = { 0.5, 0.5, -0.5, 0.5 };

        [Test]
        private static void DevicesListsTheAttachedSerial()
        {
            Assert.Sequence(new[] { Fixture.Serial }, Qz.Devices(0.1), "attached devices");
        }

        [Test]
        private static void LibraryVersionIsTheHeadersMajor()
        {
            Assert.True(Qz.LibraryVersion.Major >= 1, "library version " + Qz.LibraryVersion);
        }

        [Test]
        private static void OpenReadsSlamPoseFieldForField()
        {
            using (var device = QzDevice.Open(Fixture.Serial, slam: true))
            {
                Assert.True(device.Id > 0, "instance id");
                Assert.Equal(1, Sim.DeliverPose(Fixture.Serial, (int)QzStream.Slam, Position, Quaternion, 12.5, 12500000000, 0.75), "delivered");
                PoseData pose = device.GetSlam();
                Assert.Sequence(Position, pose.position, "position");
                Assert.Sequence(Quaternion, pose.quaternion, "quaternion");
                Assert.Equal(12.5, pose.timestamp, "timestamp");
                Assert.Equal(12500000000L, pose.timestamp_ticks, "ticks");
                Assert.Equal(0.75, pose.scalar, "confidence");
            }
            Assert.Equal(0, Sim.RunningStreams(), "nothing runs after Dispose");
        }

        [Test]
        private static void ImuKeepsThePackedLayout()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.Start(QzStream.ImuSensor);
                double[] accel = { 0.1, 9.81, -0.2 }, gyro = { 0.01, 0.02, 0.03 }, magnet = { 40.0, -12.0, 3.5 };
                byte[] valid = { 1, 0, 1 };
                Assert.Equal(1, Sim.DeliverImu(Fixture.Serial, accel, gyro, valid, magnet, 36.6, 7.25, 7250000000), "delivered");
                ImuData imu = device.GetImu();
                Assert.Sequence(accel, imu.vector1, "accelerometer");
                Assert.Sequence(gyro, imu.vector2, "gyroscope");
                Assert.Sequence(valid, imu.flags, "validity");
                Assert.Sequence(magnet, imu.vector3, "magnetometer");
                Assert.Equal(36.6, imu.scalar, "temperature");
                Assert.Equal(7.25, imu.timestamp, "timestamp");
                Assert.Equal(7250000000L, imu.timestamp_ticks, "ticks");
            }
        }

        private static byte[] Pattern(int size)
        {
            var bytes = new byte[size];
            for (int i = 0; i < size; ++i) bytes[i] = (byte)(i * 7 + 3);
            return bytes;
        }

        [Test]
        private static void ColorImageCopiedAndBorrowedBytesMatch()
        {
            using (var device = QzDevice.Open(Fixture.Serial, color: true))
            {
                const int width = 64, height = 48;
                byte[] pixels = Pattern(width * height * 3);
                Assert.Equal(1, Sim.DeliverColor(Fixture.Serial, 0, width, height, pixels, (uint)pixels.Length, 3.5, 3500000000), "delivered");

                Image copy = device.GetColorImage();
                Assert.Equal(width, copy.Width, "width");
                Assert.Equal(height, copy.Height, "height");
                Assert.Equal(0, copy.Format, "format RGB");
                Assert.Sequence(pixels, copy.Data, "copied bytes");
                Assert.Equal(3.5, copy.Timestamp, "timestamp");
                Assert.Equal(3500000000L, copy.TimestampTicks, "ticks");

                BorrowedImage borrowed = device.BorrowColorImage();
                Assert.Equal(pixels.Length, borrowed.Size, "borrowed size");
                var seen = new byte[borrowed.Size];
                System.Runtime.InteropServices.Marshal.Copy(borrowed.Data, seen, 0, borrowed.Size);
                Assert.Sequence(pixels, seen, "borrowed bytes");

                int w, h;
                device.GetColorImageSize(out w, out h);
                Assert.Equal(width * 1000 + height, w * 1000 + h, "metadata");
            }
        }

        [Test]
        private static void ColorImageTooLargeForTheRecordCarriesMinus3()
        {
            using (var device = QzDevice.Open(Fixture.Serial, color: true))
            {
                byte[] pixels = new byte[QzLimits.ColorImageCapacity + 1];
                Sim.DeliverColor(Fixture.Serial, 0, 1, pixels.Length, pixels, (uint)pixels.Length, 1.0, 1);
                var error = Assert.Throws<QzException>(() => device.GetColorImage(), "oversized copy");
                Assert.Equal(-3, error.Code, "code");
                Assert.Equal(pixels.Length, device.BorrowColorImage().Size, "a reference still works");
            }
        }

        [Test]
        private static void ErrorsCarryTheirCodeAndText()
        {
            var noDevice = Assert.Throws<QzNoDeviceException>(() => QzDevice.Open("NO-SUCH-SERIAL"), "unknown serial");
            Assert.Equal(-9, noDevice.Code, "unknown serial code");

            var device = QzDevice.Open(Fixture.Serial);
            var noData = Assert.Throws<QzException>(() => device.GetImu(), "IMU before any sample");
            Assert.Equal(-1, noData.Code, "no data code");
            Assert.Equal((QzResult?)QzResult.ErrFailed, noData.Result, "no data by name");
            Assert.True(noData.Message.Contains(Qz.ResultText(-1)), "message carries the library's text: " + noData.Message);

            Assert.Throws<ArgumentException>(() => device.Start(QzStream.SgbmCamera), "SGBM without configuration");
            Assert.Throws<ArgumentException>(() => device.Start(QzStream.ImuSensor, "x"), "configuration for a plain stream");
            var notRunning = Assert.Throws<QzException>(() => device.SetColorCameraBrightness(5), "setting of a stopped camera");
            Assert.Equal(-1, notRunning.Code, "setting code");

            device.Dispose();
            Assert.True(device.IsClosed, "closed");
            device.Dispose();  // a second close does nothing
            var closed = Assert.Throws<QzException>(() => device.GetSlam(), "read after close");
            Assert.Equal(-9, closed.Code, "closed id code");
            Assert.True(closed.ResultText.Length > 0, "text for -9");
            Assert.Equal((QzResult?)QzResult.ErrInvalidId, closed.Result, "closed id by name");
        }

        [Test]
        private static void StreamNamesAreTakenAsPythonAndQzmonTakeThem()
        {
            var names = new[] { Tuple.Create("imu", QzStream.ImuSensor), Tuple.Create("imu_sensor", QzStream.ImuSensor),
                                Tuple.Create("color", QzStream.ColorCamera), Tuple.Create("fisheye", QzStream.FisheyeCameras),
                                Tuple.Create("gps", QzStream.GpsStream), Tuple.Create("slam", QzStream.Slam),
                                Tuple.Create("object_detector_RKNN3588", QzStream.ObjectDetectorRKNN3588) };
            foreach (var pair in names) Assert.Equal(pair.Item2, Qz.StreamByName(pair.Item1), pair.Item1);
            foreach (string bad in new[] { "camera", "warp_drive", "" })
                Assert.Throws<ArgumentException>(() => Qz.StreamByName(bad), "'" + bad + "'");
        }

        [Test]
        private static void ResultNamesKeepTheirValuesAndTexts()
        {
            var expected = new[] { Tuple.Create(QzResult.Ok, 0), Tuple.Create(QzResult.ErrFailed, -1),
                                   Tuple.Create(QzResult.ErrNull, -2), Tuple.Create(QzResult.ErrTooLarge, -3),
                                   Tuple.Create(QzResult.ErrStreamRange, -4), Tuple.Create(QzResult.ErrNoQueue, -5),
                                   Tuple.Create(QzResult.ErrNotReady, -6), Tuple.Create(QzResult.ErrInvalidId, -9) };
            Assert.Equal(expected.Length, Enum.GetValues(typeof(QzResult)).Length, "every name listed");
            foreach (var pair in expected)
            {
                Assert.Equal(pair.Item2, (int)pair.Item1, pair.Item1.ToString());
                Assert.True(Qz.ResultText(pair.Item2) != Qz.ResultText(-7), pair.Item1 + " has a text of its own");
            }
        }

        [Test]
        private static void SettingsReachTheCameraOrReportRefusal()
        {
            using (var device = QzDevice.Open(Fixture.Serial, color: true))
            {
                device.SetColorCameraFramerate(12.5f);
                int intValue;
                float floatValue;
                Assert.Equal(1, Sim.SettingLog(Fixture.Serial, (int)QzStream.ColorCamera, "framerate", out intValue, out floatValue), "one framerate request");
                Assert.Equal(12.5f, floatValue, "framerate received");

                Sim.SetSettingAnswer(Fixture.Serial, (int)QzStream.ColorCamera, "brightness", 0);
                var refused = Assert.Throws<QzRefusedException>(() => device.SetColorCameraBrightness(3), "refused setting");
                Assert.Equal(0, refused.Code, "refused code");
            }
        }

        [Test]
        private static void WaitInAnotherThreadReturnsOnDelivery()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.Start(QzStream.ImuSensor);
                bool? result = null;
                var started = new ManualResetEventSlim();
                var waiter = new Thread(() =>
                {
                    started.Set();
                    result = device.WaitForSample(QzStream.ImuSensor, 0, -1);
                });
                waiter.Start();
                started.Wait();
                double[] zero = { 0, 0, 0 };
                // Deliver until the waiter has seen one: it may not be waiting yet at the first.
                while (!waiter.Join(10))
                    Sim.DeliverImu(Fixture.Serial, zero, zero, new byte[3], zero, 0, 1.0, 1);
                Assert.Equal(true, result, "woken by the sample");
                Assert.Equal(false, device.WaitForSample(QzStream.ImuSensor, device.GetStreamStats(QzStream.ImuSensor).sequence, 0), "nothing newer");
                device.Stop(QzStream.ImuSensor);
                var stopped = Assert.Throws<QzException>(() => device.WaitForSample(QzStream.ImuSensor, 0, 1000), "wait on a stopped stream");
                Assert.Equal(-1, stopped.Code, "stopped code");
            }
        }

        [Test]
        private static void StatisticsCountDeliveredSamples()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.Start(QzStream.ImuSensor);
                double[] zero = { 0, 0, 0 };
                for (int i = 0; i < 3; ++i) Sim.DeliverImu(Fixture.Serial, zero, zero, new byte[3], zero, 0, i, i);
                QZStreamStats stats = device.GetStreamStats(QzStream.ImuSensor);
                Assert.Equal(1, stats.started, "started");
                Assert.Equal(3UL, stats.samples_since_start, "samples");
                device.Stop(QzStream.ImuSensor);
                Assert.Equal(0, device.GetStreamStats(QzStream.ImuSensor).started, "stopped");
            }
        }

        [Test]
        private static void EveryStreamStartsAndStopsThroughTheTable()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                foreach (QzStream stream in Enum.GetValues(typeof(QzStream)))
                {
                    device.Start(stream, stream == QzStream.SgbmCamera ? "mode=default" : null);
                    Assert.Equal(1, device.GetStreamStats(stream).started, stream + " started");
                }
                Assert.Equal(22, Sim.RunningStreams(), "all running");
                foreach (QzStream stream in Enum.GetValues(typeof(QzStream))) device.Stop(stream);
                Assert.Equal(0, Sim.RunningStreams(), "all stopped");
            }
        }
    }
}
