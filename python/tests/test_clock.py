"""The device clock from Python: not ready until the model has samples, then
device time stamps map to host and wall-clock time."""
import time
import unittest

import qzlib
from support import SimTestCase, sim


class Clock(SimTestCase):
    def test_not_ready_until_a_stream_feeds_the_model_then_stamps_map_to_now(self):
        device = self.open()
        with self.assertRaises(qzlib.ClockNotReadyError) as caught:
            device.to_host_time(1)
        self.assertEqual(caught.exception.code, -6)
        self.assertEqual(device.clock().usable, 0)
        device.set_clock_latency(1500000, stream="imu")
        sim("set_generation", 1, 1.0)
        try:
            device.start("imu")
            give_up = time.monotonic() + 30
            while not device.clock().usable and time.monotonic() < give_up:
                time.sleep(0.05)
            model = device.clock()
            self.assertEqual(model.usable, 1)
            self.assertEqual(model.latency_ns, 1500000)
            stamp = device.imu().timestamp_ticks
            # The newest sample was captured a few ms ago at most (its
            # latency, a stall), whatever the machine's load.
            self.assertLess(abs(device.to_host_time(stamp) - time.monotonic_ns()), 200000000)
            self.assertLess(abs(device.to_wall_time(stamp) - time.time_ns()), 200000000)
        finally:
            sim("set_generation", 0, 1.0)


class Sets(SimTestCase):
    def test_sets_pair_the_generated_frames_and_leaving_the_loop_loses_nothing(self):
        device = self.open()
        for stream in ("color", "tof", "slam", "imu"):
            device.start(stream)
        sim("set_generation", 1, 1.0)
        try:
            got = []
            for matched in device.sets(["color", "tof"], tolerance_ms=2, timeout=30):
                got.append(matched)
                if len(got) == 3:
                    break
            self.assertEqual(len(got), 3)
            first = got[0]
            self.assertEqual([f.stream for f in first.frames], ["color_camera", "tof_camera"])
            # One capture (the simulator's frames carry their pool index in
            # the low bits of the stamp).
            self.assertLess(abs(first.frames[0].device_ns - first.frames[1].device_ns), 8)
            self.assertEqual(len(first.frames[0].images[0].data), first.frames[0].images[0].width *
                             first.frames[0].images[0].height * 3)
            self.assertIsNotNone(first.pose)
            self.assertTrue(all(s.timestamp_ticks <= first.device_ns for s in first.imu))
            # Left after three: the next loop goes on with the fourth.
            again = next(iter(device.sets(["color", "tof"], tolerance_ms=2, timeout=30)))
            self.assertEqual(again.number, 4)
            self.assertEqual(device.set_stats().sets, 4)
        finally:
            sim("set_generation", 0, 1.0)
            device.disable_sets()
        self.assertEqual(device.set_stats().enabled, 0)


if __name__ == "__main__":
    unittest.main()
