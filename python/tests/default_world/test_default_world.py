"""The binding against the simulator's default world (device QZSIM0001, every
stream, synthetic samples), as a user without hardware meets it. Runs in its
own process: any control call of the simulator would end the default world."""
import math
import unittest

import qzlib

DEFAULT_SERIAL = "QZSIM0001"
WAIT = 30.0  # seconds; only bounds a broken run


class DefaultWorld(unittest.TestCase):
    def test_the_default_device_is_listed(self):
        self.assertIn(DEFAULT_SERIAL, qzlib.devices())

    def test_open_start_read_stop_close(self):
        with qzlib.open(slam=True) as device:
            self.assertEqual(device.serial, DEFAULT_SERIAL)
            self.assertTrue(device.wait("slam", timeout=WAIT))
            pose = device.slam()
            self.assertAlmostEqual(math.sqrt(sum(q * q for q in pose.quaternion)), 1.0, places=6)

            device.start("imu")
            self.assertTrue(device.wait("imu", timeout=WAIT))
            self.assertEqual(len(device.imu().vector1), 3)
            device.stop("imu")
            with self.assertRaises(qzlib.DeviceError):
                device.imu()

    def test_a_colour_frame_holds_its_bytes(self):
        with qzlib.open(DEFAULT_SERIAL, color=True) as device:
            self.assertTrue(device.wait("color", timeout=WAIT))
            image = device.color_image()
            self.assertGreater(image.width * image.height, 0)
            self.assertEqual(len(image.data), image.size)
            self.assertGreater(image.size, 0)
            # The simulated camera sends RGB: three bytes per pixel.
            self.assertEqual(image.format, qzlib.COLOR_FORMAT_RGB)
            self.assertEqual(image.size, image.width * image.height * 3)

    def test_a_depth_frame_holds_its_bytes_and_scale(self):
        with qzlib.open(DEFAULT_SERIAL) as device:
            device.start("tof")
            self.assertTrue(device.wait("tof", timeout=WAIT))
            image = device.depth_image()
            self.assertGreater(image.size, 0)
            self.assertEqual(len(image.data), image.size)
            self.assertGreater(image.scalar, 0)
            self.assertEqual(image.format, qzlib.DEPTH_FORMAT_DEPTH16)
            self.assertEqual(image.size, image.width * image.height * 2)

    def test_image_sets_come_with_every_image_whole(self):
        with qzlib.open(DEFAULT_SERIAL) as device:
            for stream, read in (("fisheye", device.fisheye_images), ("eyetracking", device.eyetracking_images)):
                with self.subTest(stream=stream):
                    device.start(stream)
                    self.assertTrue(device.wait(stream, timeout=WAIT))
                    images = read().images
                    self.assertGreaterEqual(len(images), 1)
                    for image in images:
                        self.assertGreater(image.width * image.height, 0)
                        self.assertEqual(len(image.data), image.width * image.height)
                    for image in read(borrow=True).images:
                        self.assertIsInstance(image.data, memoryview)
                        self.assertEqual(image.data.nbytes, image.width * image.height)

    def test_every_other_stream_is_read(self):
        with qzlib.open(DEFAULT_SERIAL) as device:
            readers = (("sgbm_camera", device.sgbm_image), ("gaze_stream", device.gaze),
                       ("iris_stream", device.iris), ("gesture_stream", device.gesture), ("gps_stream", device.gps),
                       ("gps_distance_stream", device.gps_distance),
                       ("terrestrial_magnetism_stream", device.terrestrial_magnetism), ("mic_stream", device.mic),
                       ("object_detector", device.objects), ("object_detector_RKNN3588", device.objects_rknn3588),
                       ("device_status_stream", device.device_status))
            for stream, _read in readers:
                device.start(stream, config="" if stream == "sgbm_camera" else None)
            for stream, read in readers:
                with self.subTest(stream=stream):
                    self.assertTrue(device.wait(stream, timeout=WAIT))
                    sample = read()
                    self.assertIsInstance(sample, tuple)
            depth = device.sgbm_image()
            self.assertEqual((depth.width, depth.height, depth.format), (640, 400, qzlib.COLOR_FORMAT_DEPTH16))
            self.assertEqual(len(depth.data), depth.width * depth.height * 2)
            audio = device.mic()
            self.assertEqual(len(audio.data), audio.size)
            self.assertGreater(audio.size, 0)
            self.assertEqual(device.gps().data[:7], b"$GPGGA,")
            self.assertTrue(device.device_status().data.endswith(b"\r\n"))
            iris = device.iris()
            self.assertEqual(iris.left_iris, bytes([iris.user_id]) * 64)
            gesture = device.gesture()
            self.assertEqual(gesture.values, tuple(gesture.values[0] + k for k in range(10)))
            self.assertEqual(len(device.objects().objects), 3)
            self.assertEqual(len(device.objects_rknn3588().objects), 3)
            self.assertEqual(device.gps_distance().valid, 1)
            gaze = device.gaze()
            self.assertEqual(gaze.reserved, bytes([gaze.timestamp_ticks & 0xFF]) * 632)
            field = device.terrestrial_magnetism()
            self.assertAlmostEqual(math.degrees(math.atan2(field.field[1], field.field[0])), field.heading, places=9)


if __name__ == "__main__":
    unittest.main()
