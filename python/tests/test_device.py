"""The Pythonic layer against a scripted simulated world: lifecycle, result
codes as exceptions, samples field by field, images, settings."""
import ctypes
import signal
import struct
import threading
import time
import unittest

import qzlib
from support import SERIAL, SimTestCase, doubles, sim


class Lifecycle(SimTestCase):
    def test_devices_lists_the_attached_serial_numbers(self):
        sim("attach", b"QZSIMPY00", None, -1)
        self.assertEqual(qzlib.devices(), ["QZSIMPY00", SERIAL])

    def test_an_unknown_serial_number_raises_with_code_minus_9(self):
        with self.assertRaises(qzlib.NoSuchDeviceError) as caught:
            qzlib.open("NO-SUCH-SERIAL")
        self.assertEqual(caught.exception.code, -9)
        self.assertEqual(caught.exception.function, "qz_init")

    def test_opening_an_open_serial_number_gives_the_same_instance(self):
        first = self.open()
        second = qzlib.open(SERIAL)
        self.assertGreater(first.id, 0)
        self.assertEqual(second.id, first.id)

    def test_the_with_block_closes_the_device_and_its_streams(self):
        with qzlib.open(SERIAL, slam=True, color=True) as device:
            device.start("imu")
            self.assertEqual(sim("running_streams"), 3)
        self.assertTrue(device.closed)
        self.assertEqual(sim("running_streams"), 0)

    def test_a_closed_device_raises_invalid_instance_and_closes_again_quietly(self):
        device = qzlib.open(SERIAL)
        device.close()
        device.close()
        with self.assertRaises(qzlib.InvalidInstanceError) as caught:
            device.imu()
        self.assertEqual(caught.exception.code, -9)
        self.assertEqual(caught.exception.function, "qz_get_imu_sensor_data")
        self.assertEqual(caught.exception.text, qzlib.result_text(-9))

    def test_version_is_the_loaded_librarys(self):
        major, minor, patch = qzlib.version()
        self.assertEqual("%d.%d.%d" % (major, minor, patch), qzlib.__version__)
        self.assertEqual(qzlib.version_string(), qzlib.__version__)


class Streams(SimTestCase):
    streams = ["slam", "imu_sensor", "sgbm_camera"]

    def test_a_stream_the_device_lacks_is_refused(self):
        device = self.open()
        with self.assertRaises(qzlib.RefusedError) as caught:
            device.start("color")
        self.assertEqual(caught.exception.code, 0)
        self.assertEqual(caught.exception.function, "qz_color_camera_init")

    def test_stopping_a_stream_never_started_is_refused(self):
        device = self.open()
        with self.assertRaises(qzlib.RefusedError):
            device.stop("imu")

    def test_the_sgbm_camera_needs_its_configuration_text(self):
        device = self.open()
        with self.assertRaises(ValueError) as caught:
            device.start("sgbm")
        self.assertIn("config=", str(caught.exception))
        with self.assertRaises(ValueError):
            device.start("imu", config="x")
        device.start("sgbm", config="preset=fast")
        self.assertTrue(device.stats("sgbm").started)

    def test_reading_before_a_sample_raises_device_error(self):
        device = self.open(slam=True)
        with self.assertRaises(qzlib.DeviceError) as caught:
            device.slam()
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.text, qzlib.result_text(-1))

    def test_stats_and_wait_follow_the_sequence_of_samples(self):
        device = self.open(slam=True)
        self.assertFalse(device.wait("slam", timeout=0))
        self.deliver_pose("slam", (1, 2, 3), (1, 0, 0, 0), 1.0, 1000000000, 0.5)
        stats = device.stats("slam")
        self.assertEqual((stats.started, stats.has_data, stats.samples_since_start), (1, 1, 1))
        self.assertTrue(device.wait("slam", after=stats.sequence - 1, timeout=0))
        self.assertFalse(device.wait("slam", after=stats.sequence, timeout=0))

    def test_a_wait_in_another_thread_sees_a_sample_delivered_meanwhile(self):
        device = self.open(slam=True)
        result = []
        # The 30 s limit only ends a broken run: the wait returns on delivery.
        waiter = threading.Thread(target=lambda: result.append(device.wait("slam", timeout=30)))
        waiter.start()
        self.deliver_pose("slam", (0, 0, 0), (1, 0, 0, 0), 1.0, 1, 1.0)
        waiter.join()
        self.assertEqual(result, [True])

    def test_ctrl_c_interrupts_a_wait_without_limit(self):
        device = self.open(slam=True)
        main = threading.get_ident()
        entered = threading.Event()
        finished = threading.Event()
        delivered = []

        def interrupt():
            # Only once the main thread is inside the assertion, however late
            # a loaded machine lets it get there.
            entered.wait(30)
            time.sleep(0.2)
            signal.pthread_kill(main, signal.SIGINT)
            # Should the interrupt not get through, a sample ends the wait
            # long after it should have ended.
            if not finished.wait(30):
                delivered.append(True)
                self.deliver_pose("slam", (0, 0, 0), (1, 0, 0, 0), 1.0, 1, 1.0)

        helper = threading.Thread(target=interrupt)
        helper.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                entered.set()
                device.wait("slam", timeout=None)
            self.assertEqual(delivered, [], "Ctrl-C was seen only once the wait ended by itself")
        finally:
            finished.set()
            helper.join()

    def test_waiting_on_a_stopped_stream_raises(self):
        device = self.open()
        with self.assertRaises(qzlib.DeviceError):
            device.wait("imu", timeout=0)


class Samples(SimTestCase):
    def test_a_pose_arrives_field_for_field(self):
        device = self.open(slam=True)
        self.deliver_pose("slam", (0.5, -1.25, 2.0), (0.5, 0.5, -0.5, 0.5), 12.5, 12500000001, 0.875)
        pose = device.slam()
        self.assertEqual(pose.position, (0.5, -1.25, 2.0))
        self.assertEqual(pose.quaternion, (0.5, 0.5, -0.5, 0.5))
        self.assertEqual((pose.timestamp, pose.timestamp_ticks, pose.scalar), (12.5, 12500000001, 0.875))

    def test_the_pose_trackers_each_read_their_own_stream(self):
        device = self.open()
        for stream, read in (("external_stream", device.external), ("spheretrack_stream", device.spheretrack)):
            with self.subTest(stream=stream):
                device.start(stream)
                self.deliver_pose(stream, (7, 8, 9), (1, 0, 0, 0), 3.0, 3, 1.0)
                self.assertEqual(read().position, (7.0, 8.0, 9.0))

    def test_an_imu_sample_crosses_the_packed_record_intact(self):
        device = self.open()
        device.start("imu")
        sim("deliver_imu", SERIAL.encode(), doubles(1.5, -2.5, 9.75), doubles(0.125, 0.25, -0.5),
            (ctypes.c_uint8 * 3)(1, 0, 1), doubles(30.0, -12.0, 44.5), 36.6, 4.25, 4250000000)
        imu = device.imu()
        self.assertEqual(imu.vector1, (1.5, -2.5, 9.75))
        self.assertEqual(imu.vector2, (0.125, 0.25, -0.5))
        self.assertEqual(imu.flags, (1, 0, 1))
        self.assertEqual(imu.vector3, (30.0, -12.0, 44.5))
        self.assertEqual((imu.scalar, imu.timestamp, imu.timestamp_ticks), (36.6, 4.25, 4250000000))

    def test_a_colour_frame_comes_as_bytes_or_borrowed_view(self):
        device = self.open(color=True)
        pixels = bytes(range(256)) * 9  # 48 x 16 RGB
        sim("deliver_color", SERIAL.encode(), 0, 48, 16, (ctypes.c_uint8 * len(pixels)).from_buffer_copy(pixels),
            len(pixels), 2.0, 2000000000)
        image = device.color_image()
        self.assertEqual((image.width, image.height, image.format, image.size), (48, 16, 0, len(pixels)))
        self.assertEqual(image.data, pixels)
        self.assertEqual(device.color_image(borrow=True).data.tobytes(), pixels)
        self.assertEqual(device.color_image_size(), (48, 16))

    def test_an_image_getter_without_a_frame_raises_device_error(self):
        device = self.open(fisheye=True)
        for read in (device.color_image, device.fisheye_images, device.depth_image):
            with self.subTest(getter=read.__name__):
                with self.assertRaises(qzlib.DeviceError):
                    read()


class OtherStreams(SimTestCase):
    def test_every_new_reader_without_a_sample_raises_device_error(self):
        device = self.open()
        readers = (("sgbm_camera", device.sgbm_image), ("gaze_stream", device.gaze), ("iris_stream", device.iris),
                   ("gesture_stream", device.gesture), ("gps_stream", device.gps),
                   ("gps_distance_stream", device.gps_distance),
                   ("terrestrial_magnetism_stream", device.terrestrial_magnetism), ("mic_stream", device.mic),
                   ("object_detector", device.objects), ("object_detector_RKNN3588", device.objects_rknn3588),
                   ("device_status_stream", device.device_status))
        for stream, read in readers:
            with self.subTest(stream=stream):
                device.start(stream, config="" if stream == "sgbm_camera" else None)
                with self.assertRaises(qzlib.DeviceError) as caught:
                    read()
                self.assertEqual(caught.exception.code, -1)

    def test_byte_lists_come_whole_as_bytes_however_long(self):
        device = self.open()
        for stream, read in (("gps_stream", device.gps), ("device_status_stream", device.device_status)):
            for data in (b"", b"$GPGGA,1*00\r\n", bytes(range(256)) * 3):
                with self.subTest(stream=stream, size=len(data)):
                    device.start(stream)
                    self.deliver_bytes(stream, data)
                    sample = read()
                    self.assertEqual(sample.data, data)
                    self.assertEqual(sample.sequence, device.stats(stream).sequence)
                    self.assertGreater(sample.stored_at_ns, 0)

    def test_iris_lists_and_user_id(self):
        device = self.open()
        device.start("iris_stream")
        left, right = bytes(range(64)), bytes(range(100, 400 % 256)) * 5
        sim("deliver_iris", SERIAL.encode(), (ctypes.c_uint8 * len(left)).from_buffer_copy(left), len(left),
            (ctypes.c_uint8 * len(right)).from_buffer_copy(right), len(right), 7)
        iris = device.iris()
        self.assertEqual((iris.left_iris, iris.right_iris, iris.user_id), (left, right, 7))

    def test_objects_come_with_every_keypoint_however_many(self):
        device = self.open()
        for stream, read in (("object_detector", device.objects),
                             ("object_detector_RKNN3588", device.objects_rknn3588)):
            with self.subTest(stream=stream):
                device.start(stream)
                sim("deliver_objects", SERIAL.encode(), qzlib.stream_number(stream), 20, 11, b"person")
                found = read()
                self.assertEqual(len(found.objects), 20)
                for i, obj in enumerate(found.objects):
                    self.assertEqual((obj.class_id, obj.label, obj.x, obj.y, obj.width, obj.height),
                                     (i, "person", i, 2 * i, 10, 20))
                    self.assertEqual(obj.keypoints, [qzlib.Keypoint(i, k, 0.25) for k in range(11)])
                    if stream == "object_detector":
                        self.assertEqual(obj.track_id, i + 100)
                sim("deliver_objects", SERIAL.encode(), qzlib.stream_number(stream), 0, 0, b"")
                self.assertEqual(read().objects, [])


class Settings(SimTestCase):
    def test_a_setting_on_a_stopped_camera_raises_device_error(self):
        device = self.open()
        with self.assertRaises(qzlib.DeviceError) as caught:
            device.set_tof_camera_mode(2)
        self.assertEqual(caught.exception.function, "qz_set_tof_camera_mode")

    def test_an_accepted_framerate_reaches_the_sdk_bit_for_bit(self):
        device = self.open(color=True)
        device.set_color_camera_framerate(29.97)
        int_value, float_value = ctypes.c_int32(), ctypes.c_float()
        count = sim("setting_log", SERIAL.encode(), qzlib.stream_number("color"), b"framerate",
                    ctypes.byref(int_value), ctypes.byref(float_value))
        self.assertEqual(count, 1)
        self.assertEqual(struct.pack("f", float_value.value), struct.pack("f", 29.97))

    def test_a_refused_setting_raises_refused(self):
        device = self.open(fisheye=True)
        sim("set_setting_answer", SERIAL.encode(), qzlib.stream_number("fisheye"), b"brightness", 0)
        with self.assertRaises(qzlib.RefusedError) as caught:
            device.set_fisheye_cameras_brightness(40)
        self.assertEqual(caught.exception.code, 0)

    def test_a_refused_sleep_raises_device_error(self):
        device = self.open()
        device.sleep(1)
        sim("set_sleep_answer", SERIAL.encode(), 0)
        with self.assertRaises(qzlib.DeviceError):
            device.sleep(1)


if __name__ == "__main__":
    unittest.main()
