"""Sample queues from Python: every sample in order as the getters' named
tuples, drop counts, the iterator's ends, and Ctrl-C during a wait."""
import _thread
import ctypes
import itertools
import os
import threading
import time
import unittest

import qzlib
from support import SERIAL, SimTestCase, doubles, sim


def deliver_imu(n):
    """IMU sample number n: temperature n, stamp n ms."""
    sim("deliver_imu", SERIAL.encode(), doubles(0, 0, 9.81), doubles(0, 0, 0), (ctypes.c_uint8 * 3)(1, 1, 1),
        doubles(0, 0, 0), float(n), n / 1000.0, n * 1000000)


class Queues(SimTestCase):
    def test_read_hands_out_every_sample_in_order_with_its_sequence(self):
        device = self.open()
        device.enable_queue("imu", 100)
        device.start("imu")
        for n in range(1, 41):
            deliver_imu(n)
        first = device.read("imu", max=15)
        rest = device.read("imu", max=256, info=True)
        self.assertEqual([s.scalar for s in first], [float(n) for n in range(1, 16)])
        self.assertEqual([s.scalar for s, _info in rest], [float(n) for n in range(16, 41)])
        sequences = [info.sequence for _s, info in rest]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + 25)))
        self.assertTrue(all(info.stored_at_ns > 0 for _s, info in rest))
        self.assertIsInstance(first[0], qzlib.Imu)
        self.assertEqual(device.read("imu"), [])
        stats = device.queue_stats("imu")
        self.assertEqual((stats.capacity, stats.pushed, stats.popped, stats.dropped), (100, 40, 40, 0))

    def test_a_full_queue_keeps_the_newest_and_counts_the_rest(self):
        device = self.open()
        device.enable_queue("imu", 5)
        device.start("imu")
        for n in range(1, 13):
            deliver_imu(n)
        self.assertEqual(device.queue_stats("imu").dropped, 7)
        self.assertEqual([s.scalar for s in device.read("imu")], [8.0, 9.0, 10.0, 11.0, 12.0])

    def test_without_a_queue_reads_raise_queue_error_and_a_stopped_empty_queue_device_error(self):
        device = self.open()
        with self.assertRaises(qzlib.QueueError) as caught:
            device.read("imu")
        self.assertEqual(caught.exception.code, -5)
        device.enable_queue("imu", 4)
        with self.assertRaises(qzlib.DeviceError):
            device.read("imu")
        with self.assertRaises(ValueError):
            device.read("no_such_stream")

    def test_samples_ends_at_its_time_out_and_when_the_stream_stops(self):
        device = self.open()
        device.enable_queue("imu", 64)
        device.start("imu")
        for n in range(1, 4):
            deliver_imu(n)
        self.assertEqual([s.scalar for s in device.samples("imu", timeout=0.05)], [1.0, 2.0, 3.0])

        stopper = threading.Timer(0.2, device.stop, args=("imu",))
        stopper.start()
        started = time.monotonic()
        self.assertEqual(list(device.samples("imu")), [])  # no time-out: the stop ends it
        stopper.join()
        self.assertLess(time.monotonic() - started, 30)

    def test_leaving_the_iterator_early_loses_no_sample(self):
        # However the loop is left, the samples its pop took come next, in
        # order, and the statistics count them as queued until then.
        cases = (("break", 1, "read"), ("break", 10, "samples"), ("exception", 3, "read"),
                 ("kept alive", 5, "read"))
        device = self.open()
        device.start("imu")
        for how, taken, then in cases:
            with self.subTest(how=how, taken=taken, then=then):
                device.enable_queue("imu", 256)
                try:
                    for n in range(1, 101):
                        deliver_imu(n)
                    iterator = device.samples("imu", timeout=0.05, batch=64)
                    seen = []
                    try:
                        for sample in iterator:
                            seen.append(sample.scalar)
                            if len(seen) == taken:
                                if how == "exception":
                                    raise KeyError("left")
                                break
                    except KeyError:
                        pass
                    if how != "kept alive":
                        del iterator
                    stats = device.queue_stats("imu")
                    self.assertEqual((stats.queued, stats.popped, stats.dropped), (100 - taken, taken, 0))
                    if then == "read":
                        rest = [s.scalar for s in device.read("imu", max=1000)]
                    else:
                        rest = [s.scalar for s in device.samples("imu", timeout=0.05)]
                    self.assertEqual(seen + rest, [float(n) for n in range(1, 101)])
                    self.assertEqual(device.queue_stats("imu").popped, 100)
                finally:
                    device.disable_queue("imu")

    def test_an_interrupt_while_converting_loses_nothing(self):
        # Ctrl-C (KeyboardInterrupt) arriving while a pop's samples are turned
        # into tuples, in read() and in samples(): the next read has them all.
        entry, record, convert = qzlib._QUEUE_READERS["imu_sensor"]
        device = self.open()
        device.enable_queue("imu", 64)
        device.start("imu")
        for reader in ("read", "samples"):
            with self.subTest(reader=reader):
                for n in range(1, 11):
                    deliver_imu(n)
                calls = []

                def interrupted(r, borrow):
                    calls.append(1)
                    if len(calls) == 3:
                        raise KeyboardInterrupt
                    return convert(r, borrow)

                qzlib._QUEUE_READERS["imu_sensor"] = (entry, record, interrupted)
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        if reader == "read":
                            device.read("imu", max=64)
                        else:
                            for _sample in device.samples("imu", timeout=0.05):
                                pass
                finally:
                    qzlib._QUEUE_READERS["imu_sensor"] = (entry, record, convert)
                self.assertEqual([s.temperature for s in device.read("imu", max=64)], [float(n) for n in range(1, 11)])

    def test_samples_an_iterator_holds_go_with_the_queue(self):
        device = self.open()
        device.enable_queue("imu", 16)
        device.start("imu")
        for n in range(1, 9):
            deliver_imu(n)
        for _sample in device.samples("imu", timeout=0.05):
            break
        self.assertEqual(device.queue_stats("imu").queued, 7)
        device.disable_queue("imu")
        device.enable_queue("imu", 16)
        deliver_imu(9)
        self.assertEqual([s.scalar for s in device.read("imu")], [9.0])

    def test_ctrl_c_interrupts_a_wait_without_limit(self):
        device = self.open()
        device.enable_queue("imu", 4)
        device.start("imu")

        entered = threading.Event()
        seen = threading.Event()

        def interrupt_then_stop():
            # Only once the main thread is inside the assertion, however late
            # a loaded machine lets it get there.
            entered.wait(30)
            time.sleep(0.2)
            _thread.interrupt_main()
            # Should the interrupt not be seen, the stop ends the wait, and
            # the assertion below fails instead of the test hanging.
            if not seen.wait(30):
                device.stop("imu")

        helper = threading.Thread(target=interrupt_then_stop, daemon=True)
        helper.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                entered.set()
                for _sample in device.samples("imu"):
                    pass
        finally:
            seen.set()
            helper.join()

    def test_images_come_with_their_bytes(self):
        device = self.open(color=True)
        device.enable_queue("color", 4)
        for value in (1, 2, 3):
            pixels = bytes([value]) * 48
            sim("deliver_color", SERIAL.encode(), 0, 4, 4, (ctypes.c_uint8 * 48).from_buffer_copy(pixels), 48,
                float(value), value)
        images = device.read("color")
        self.assertEqual([(i.width, i.height, i.data) for i in images], [(4, 4, bytes([v]) * 48) for v in (1, 2, 3)])
        self.assertEqual([i.timestamp_ticks for i in images], [1, 2, 3])

    def test_the_other_streams_queue_their_readers_tuples(self):
        device = self.open()
        streams = {"gaze_stream": qzlib.Gaze, "gesture_stream": qzlib.Gesture,
                   "gps_distance_stream": qzlib.GPSDistance,
                   "terrestrial_magnetism_stream": qzlib.TerrestrialMagnetism, "mic_stream": qzlib.Audio,
                   "sgbm_camera": qzlib.Image, "iris_stream": qzlib.Iris, "object_detector": qzlib.ObjectList,
                   "object_detector_RKNN3588": qzlib.ObjectList, "gps_stream": qzlib.ByteList,
                   "device_status_stream": qzlib.ByteList}
        for stream in streams:
            device.enable_queue(stream, 1024)
            if stream == "sgbm_camera":
                device.start(stream, config="")
            else:
                device.start(stream)
        sim("set_generation", 1, 10.0)
        try:
            for stream, kind in streams.items():
                with self.subTest(stream=stream):
                    got = device.read(stream, max=4, timeout=30.0, info=True)  # returns at the first sample
                    self.assertGreater(len(got), 0)
                    self.assertIsInstance(got[0][0], kind)
                    sequences = [info.sequence for _s, info in got]
                    self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(got))))
        finally:
            sim("set_generation", 0, 1.0)

    def test_byte_lists_longer_than_the_first_buffers_come_whole(self):
        device = self.open()
        device.enable_queue("gps", 8)
        device.start("gps")
        lines = [b"$GPGGA,1*00\r\n", b"x" * 1000, b"$GPGGA,3*00\r\n"]
        for line in lines:
            self.deliver_bytes("gps_stream", line)
        got = []
        while True:  # a read stops before a sample its buffers cannot take; the next grows them
            batch = device.read("gps", max=8, info=True)
            if not batch:
                break
            got += batch
        self.assertEqual([sample.data for sample, _info in got], lines)
        self.assertEqual([sample.sequence for sample, _info in got], [info.sequence for _s, info in got])
        self.assertEqual(device.queue_stats("gps").dropped, 0)

    def test_disable_discards_the_queued_samples(self):
        device = self.open()
        device.enable_queue("imu", 4)
        device.start("imu")
        deliver_imu(1)
        device.disable_queue("imu")
        self.assertEqual(device.queue_stats("imu").capacity, 0)
        with self.assertRaises(qzlib.QueueError):
            device.read("imu")


if __name__ == "__main__":
    unittest.main()


class ReplayEnd(SimTestCase):
    """samples(until_end=True) on a replay ends after its last sample; on a
    live device it waits as without it."""

    def setUp(self):
        super().setUp()
        import shutil
        import tempfile
        from test_recording import write_recording  # the three-pose fixture, serial QZPYREC
        self.dir = tempfile.mkdtemp(prefix="qzpyend-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "end.qzrec")
        write_recording(self.path)

    def test_a_replay_ends_the_iterator_after_its_last_sample(self):
        sim("attach_recording", self.path.encode(), ctypes.c_double(0.0), 0)
        with qzlib.open("QZPYREC") as device:
            device.enable_queue("slam", 64)
            device.start("slam")
            got = [s.position[0] for s in device.samples("slam", until_end=True)]  # no time-out: the end ends it
            self.assertEqual(got, [1.0, 2.0, 3.0])
            self.assertTrue(device.replay_ended())

    def test_a_looping_replay_does_not_end_it(self):
        sim("attach_recording", self.path.encode(), ctypes.c_double(0.0), 1)
        with qzlib.open("QZPYREC") as device:
            device.enable_queue("slam", 64)
            device.start("slam")
            # More samples than one pass holds: it went on. (As fast as possible
            # the queue overflows and drops the oldest, so which ones come varies.)
            got = [s.position[0] for s in itertools.islice(device.samples("slam", until_end=True), 7)]
            self.assertEqual(len(got), 7)
            self.assertEqual(set(got) - {1.0, 2.0, 3.0}, set())
            self.assertFalse(device.replay_ended())

    def test_a_live_device_never_ends_it(self):
        device = self.open()
        device.enable_queue("imu", 64)
        device.start("imu")
        deliver_imu(1)
        self.assertFalse(device.replay_ended())
        self.assertEqual([s.scalar for s in device.samples("imu", timeout=0.2, until_end=True)], [1.0])
