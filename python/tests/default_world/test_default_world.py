"""The binding against the simulator's default world (device QZSIM0001, every
stream, synthetic samples), as a user without hardware meets it. Runs in its
own process: any control call of the simulator would end the default world."""
import math
import unittest

import qzlib

DEFAULT_SERIAL = "QZSIM0001"
WAIT = 10.0  # seconds; only bounds a broken run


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

    def test_fisheye_images_come_as_a_set(self):
        with qzlib.open(DEFAULT_SERIAL, fisheye=True) as device:
            self.assertTrue(device.wait("fisheye", timeout=WAIT))
            images = device.fisheye_images()
            self.assertGreaterEqual(len(images.images), 1)
            for image in images.images:
                self.assertEqual(len(image.data), image.width * image.height)


if __name__ == "__main__":
    unittest.main()
