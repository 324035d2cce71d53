using System;
using System.Linq;
using System.Text;

namespace Qzlib.Tests
{
    /// <summary>The readers of the caller-buffer, audio, SGBM and small fixed records, on
    /// samples the simulator generates (whose invariants qzsim.h states).</summary>
    internal static class ReaderTests
    {
        private static QzDevice OpenGenerating(params QzStream[] streams)
        {
            Assert.Equal(0, Sim.SetGeneration(1, 4.0), "generation on");
            var device = QzDevice.Open(Fixture.Serial);
            foreach (QzStream stream in streams)
            {
                device.Start(stream, stream == QzStream.SgbmCamera ? "sgbm" : null);
                Assert.True(device.WaitForSample(stream, 0, 10000), stream + " delivered a sample");
            }
            return device;
        }

        private static void CheckSentence(byte[] bytes, string what)
        {
            string line = Encoding.ASCII.GetString(bytes);
            Assert.True(line.StartsWith("$") && line.EndsWith("\r\n"), what + " is one $...\\r\\n line: " + line);
            int star = line.LastIndexOf('*');
            byte sum = 0;
            foreach (char c in line.Substring(1, star - 1)) sum ^= (byte)c;
            Assert.Equal(sum.ToString("X2"), line.Substring(star + 1, 2), what + " checksum");
        }

        [Test]
        private static void ByteListsAndIrisGrowTheirBuffersToTheSample()
        {
            using (var device = OpenGenerating(QzStream.GpsStream, QzStream.DeviceStatusStream, QzStream.IrisStream))
            {
                ByteList gps = device.GetGps();
                Assert.True(gps.Data.Length > 64, "a GPGGA sentence is longer than the first guess");
                CheckSentence(gps.Data, "GPS");
                Assert.True(Encoding.ASCII.GetString(gps.Data).StartsWith("$GPGGA"), "GPGGA");
                Assert.True(gps.Sequence > 0 && gps.StoredAtNs > 0, "sequence and store time");
                CheckSentence(device.GetDeviceStatus().Data, "device status");

                IrisSample iris = device.GetIris();
                Assert.True(iris.UserId >= 1 && iris.UserId <= 3, "user id " + iris.UserId);
                Assert.Equal(64, iris.Left.Length, "left list");
                Assert.True(iris.Left.All(b => b == iris.UserId), "left bytes are the user id");
                Assert.True(iris.Right.All(b => b == (byte)(iris.UserId + 128)), "right bytes");
            }
        }

        [Test]
        private static void ObjectListsCarryBoxesAndKeypoints()
        {
            using (var device = OpenGenerating(QzStream.ObjectDetector, QzStream.ObjectDetectorRKNN3588))
            {
                foreach (ObjectList list in new[] { device.GetObjects(), device.GetObjectsRknn3588() })
                {
                    Assert.Equal(3, list.Objects.Length, "objects per sample");
                    foreach (DetectedObject o in list.Objects)
                    {
                        Assert.Equal(4, o.Keypoints.Length, "keypoints per object");
                        Assert.True(Math.Abs(o.Keypoints[2].x - (o.X + o.Width)) < 1e-3, "third corner x");
                        Assert.True(Math.Abs(o.Keypoints[2].y - (o.Y + o.Height)) < 1e-3, "third corner y");
                        Assert.True(Math.Abs(o.Keypoints[0].score - o.Confidence) < 1e-6, "score is the confidence");
                    }
                }
            }
        }

        [Test]
        private static void FixedRecordsAudioAndSgbmReadWhole()
        {
            using (var device = OpenGenerating(QzStream.GazeStream, QzStream.GestureStream, QzStream.GpsDistanceStream,
                                               QzStream.TerrestrialMagnetismStream, QzStream.MicStream, QzStream.SgbmCamera))
            {
                GazeData gaze = device.GetGaze();
                Assert.True(gaze.reserved.All(b => b == (byte)(gaze.timestamp_ticks & 0xff)), "gaze record read whole");
                GestureData gesture = device.GetGesture();
                for (int k = 1; k < 10; ++k) Assert.Equal(gesture.values[0] + k, gesture.values[k], "gesture value " + k);
                Assert.Equal((byte)1, device.GetGpsDistance().valid, "GPS distance valid");
                TerrestrialMagnetismData magnet = device.GetTerrestrialMagnetism();
                Assert.True(Math.Abs(magnet.heading - Math.Atan2(magnet.field[1], magnet.field[0]) * 180 / Math.PI) < 1e-6, "heading");

                AudioSample audio = device.GetMic();
                Assert.Equal(3840, audio.Data.Length, "20 ms of 48 kHz stereo 16-bit");
                Assert.Equal(3840, device.BorrowMic().Size, "borrowed audio");

                Image sgbm = device.GetSgbmImage();
                Assert.Equal(640 * 400 * 2, sgbm.Data.Length, "SGBM DEPTH16 640x400");
                BorrowedImage borrowed = device.BorrowSgbmImage();
                Assert.True(borrowed.Data != IntPtr.Zero && borrowed.Width == 640, "borrowed SGBM");
            }
        }
    }
}
