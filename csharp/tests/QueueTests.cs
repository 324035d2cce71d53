using System;
using System.Threading;

namespace Qzlib.Tests
{
    internal static class QueueTests
    {
        private static readonly double[] Zero = { 0, 0, 0 };

        private static void DeliverImu(int k)
        {
            double[] accel = { k, 0, 0 };
            Sim.DeliverImu(Fixture.Serial, accel, Zero, new byte[] { 1, 1, 1 }, Zero, 25.0, k * 0.001, k * 1000000L);
        }

        [Test]
        private static void EveryImuSampleComesOutInOrderWithItsSequence()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.EnableQueue(QzStream.ImuSensor, 64);
                device.Start(QzStream.ImuSensor);
                for (int k = 1; k <= 40; ++k) DeliverImu(k);

                var records = new ImuData[32];
                var infos = new QZSampleInfo[32];
                int first = device.PopImu(records, infos);
                Assert.Equal(32, first, "a full batch");
                for (int k = 0; k < first; ++k)
                {
                    Assert.Equal((double)(k + 1), records[k].vector1[0], "sample " + k + " in order");
                    Assert.Equal(infos[0].sequence + (ulong)k, infos[k].sequence, "consecutive sequence");
                }
                Assert.Equal(8, device.PopImu(records, infos), "the rest");
                Assert.Equal(40.0, records[7].vector1[0], "the last sample");
                Assert.Equal(0, device.PopImu(records, infos, 0), "a poll of an empty queue");

                QZQueueStats stats = device.GetQueueStats(QzStream.ImuSensor);
                Assert.Equal(64, stats.capacity, "capacity");
                Assert.Equal(40UL, stats.pushed, "pushed");
                Assert.Equal(0UL, stats.dropped, "dropped");
            }
        }

        [Test]
        private static void LeavingAnIteratorEarlyLosesNoSample()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.Start(QzStream.ImuSensor);
                // (taken by the loop, what reads the rest): a pop, or a second iterator.
                foreach (var taken in new[] { 1, 10 })
                    foreach (bool byIterator in new[] { false, true })
                    {
                        string what = taken + (byIterator ? " then an iterator" : " then pops");
                        device.EnableQueue(QzStream.ImuSensor, 256);
                        for (int k = 1; k <= 100; ++k) DeliverImu(k);
                        var seen = new System.Collections.Generic.List<double>();
                        foreach (var sample in device.ImuSamples(50, 64))
                        {
                            seen.Add(sample.Sample.vector1[0]);
                            if (seen.Count == taken) break;
                        }
                        QZQueueStats stats = device.GetQueueStats(QzStream.ImuSensor);
                        Assert.Equal(100 - taken, stats.queued, what + ": the rest counted as queued");
                        Assert.Equal((ulong)taken, stats.popped, what + ": popped");
                        if (byIterator)
                        {
                            foreach (var sample in device.ImuSamples(50)) seen.Add(sample.Sample.vector1[0]);
                        }
                        else
                        {
                            var records = new ImuData[1000];
                            int n;
                            while ((n = device.PopImu(records)) > 0)
                                for (int k = 0; k < n; ++k) seen.Add(records[k].vector1[0]);
                        }
                        Assert.Equal(100, seen.Count, what + ": every sample");
                        for (int k = 0; k < 100; ++k) Assert.Equal((double)(k + 1), seen[k], what + ": in order at " + k);
                        device.DisableQueue(QzStream.ImuSensor);
                    }
                // A stop with nothing queued ends the iterator.
                device.EnableQueue(QzStream.ImuSensor, 8);
                DeliverImu(1);
                device.Stop(QzStream.ImuSensor);
                int count = 0;
                foreach (var sample in device.ImuSamples()) ++count;
                Assert.Equal(1, count, "what was queued before the stop, then the end");
            }
        }

        // EndAtReplayEnd: a replay that does not loop ends the iterator after its last
        // sample (no time-out given); a live device's iterator ends only as before.
        [Test]
        private static void AReplayEndsTheIteratorsThatAskForIt()
        {
            string path = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "qzcs-end-" + Guid.NewGuid().ToString("N") + ".qzrec");
            try
            {
                Assert.Equal(0, Sim.WriteEvents(path, "CSREPLAY", 3), "write the recording");
                Assert.Equal(0, Sim.AttachRecording(path, 0, 0), "attach it");
                using (var device = QzDevice.Open("CSREPLAY"))
                {
                    device.EnableQueue(QzStream.EventStream, 16);
                    device.Start(QzStream.EventStream);
                    device.EndAtReplayEnd = true;
                    var codes = new System.Collections.Generic.List<long>();
                    foreach (var sample in device.EventSamples()) codes.Add(sample.Sample.code);
                    Assert.Sequence(new long[] { 1, 2, 3 }, codes.ToArray(), "every event, then the end");
                    Assert.True(device.ReplayEnded, "the replay says it ended");
                }
            }
            finally
            {
                System.IO.File.Delete(path);
                Fixture.FreshWorld();
            }
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.EnableQueue(QzStream.ImuSensor, 8);
                device.Start(QzStream.ImuSensor);
                device.EndAtReplayEnd = true;
                DeliverImu(1);
                int count = 0;
                foreach (var sample in device.ImuSamples(200)) ++count;
                Assert.Equal(1, count, "a live device: the time-out ends it");
                Assert.True(!device.ReplayEnded, "a live device never ends");
            }
        }

        [Test]
        private static void FullQueueDropsTheOldestAndCountsThem()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.EnableQueue(QzStream.ImuSensor, 4);
                device.Start(QzStream.ImuSensor);
                for (int k = 1; k <= 10; ++k) DeliverImu(k);
                var records = new ImuData[10];
                Assert.Equal(4, device.PopImu(records), "what the queue holds");
                Assert.Equal(7.0, records[0].vector1[0], "the oldest kept is the seventh");
                Assert.Equal(6UL, device.GetQueueStats(QzStream.ImuSensor).dropped, "six dropped");
            }
        }

        [Test]
        private static void PopsFailWithTheirCodes()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                var records = new PoseData[1];
                Assert.Equal(-5, Assert.Throws<QzException>(() => device.PopSlam(records), "no queue").Code, "no queue code");
                device.EnableQueue(QzStream.Slam, 8);
                Assert.Equal(-1, Assert.Throws<QzException>(() => device.PopSlam(records, null, -1), "stream not running").Code, "not running code");
                Assert.Equal(-2, Assert.Throws<QzException>(() => device.EnableQueue(QzStream.Slam, 0), "capacity 0").Code, "capacity code");
            }
        }

        [Test]
        private static void StopWakesABlockedPop()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.EnableQueue(QzStream.ImuSensor, 8);
                device.Start(QzStream.ImuSensor);
                int code = 1;
                var popper = new Thread(() =>
                {
                    try
                    {
                        device.PopImu(new ImuData[1], null, -1);
                    }
                    catch (QzException e)
                    {
                        code = e.Code;
                    }
                });
                popper.Start();
                // Stop only once the pop is blocked, so the test shows the wake-up.
                while (device.GetQueueStats(QzStream.ImuSensor).waiting == 0) Thread.Sleep(1);
                device.Stop(QzStream.ImuSensor);
                popper.Join();
                Assert.Equal(-1, code, "woken with -1");
            }
        }

        [Test]
        private static void QueuedColourFramesAreCopiedOut()
        {
            using (var device = QzDevice.Open(Fixture.Serial))
            {
                device.EnableQueue(QzStream.ColorCamera, 4);
                device.Start(QzStream.ColorCamera);
                for (int k = 0; k < 3; ++k)
                {
                    var pixels = new byte[16 * 8 * 3];
                    for (int i = 0; i < pixels.Length; ++i) pixels[i] = (byte)(k + i);
                    Sim.DeliverColor(Fixture.Serial, 0, 16, 8, pixels, (uint)pixels.Length, k, k);
                }
                for (int k = 0; k < 3; ++k)
                {
                    QueuedImage frame = device.PopColorImage();
                    Assert.True(frame != null, "frame " + k);
                    Assert.Equal(16 * 8 * 3, frame.Image.Data.Length, "size");
                    Assert.Equal((byte)(k + 5), frame.Image.Data[5], "frame " + k + " in order");
                }
                Assert.True(device.PopColorImage() == null, "nothing more");
            }
        }
    }
}
