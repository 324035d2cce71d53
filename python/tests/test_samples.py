"""What the readers hand out: numpy forms of frames (when numpy is there, and
a clear ImportError when it is not), borrowed views that are read-only and
cannot be read once stale, short reprs, field names that agree with
qzmon's snapshot.json, and stream names taken the same way everywhere."""
import ctypes
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import qzlib
import qzlib.recording
from support import SERIAL, SimTestCase, sim
from test_recording import write_recording

HAVE_NUMPY = importlib.util.find_spec("numpy") is not None


def deliver_color(fmt, width, height, pixels, ticks=1):
    data = (ctypes.c_uint8 * len(pixels)).from_buffer_copy(pixels)
    sim("deliver_color", SERIAL.encode(), fmt, width, height, data, len(pixels), 0.5, ticks)


def deliver_depth(fmt, width, height, pixels, scale):
    data = (ctypes.c_uint8 * len(pixels)).from_buffer_copy(pixels)
    sim("deliver_depth", SERIAL.encode(), fmt, width, height, data, len(pixels), scale)


@unittest.skipUnless(HAVE_NUMPY, "numpy is not installed for this interpreter (the python_qzlib_numpy test runs "
                                 "these with one that has it)")
class Arrays(SimTestCase):
    def test_frames_become_read_only_arrays_of_their_shape_and_type(self):
        import numpy
        device = self.open(color=True)
        device.start("tof")
        rgb = bytes(range(24))
        cases = (
            ("rgb", lambda: deliver_color(qzlib.COLOR_FORMAT_RGB, 4, 2, rgb), device.color_image,
             (2, 4, 3), numpy.uint8, rgb),
            ("yuyv", lambda: deliver_color(qzlib.COLOR_FORMAT_YUYV, 4, 2, rgb[:16]), device.color_image,
             (2, 4, 2), numpy.uint8, rgb[:16]),
            ("depth16", lambda: deliver_depth(qzlib.DEPTH_FORMAT_DEPTH16, 3, 2, rgb[:12], 0.001),
             device.depth_image, (2, 3), numpy.dtype("<u2"), rgb[:12]),
            ("raw depth", lambda: deliver_depth(qzlib.DEPTH_FORMAT_RAW, 3, 2, rgb[:7], 0.001), device.depth_image,
             (7,), numpy.uint8, rgb[:7]),
        )
        for name, deliver, read, shape, dtype, raw in cases:
            for borrow in (False, True):
                with self.subTest(frame=name, borrow=borrow):
                    deliver()
                    array = read(borrow=borrow).array()
                    self.assertEqual((array.shape, array.dtype), (shape, dtype))
                    self.assertFalse(array.flags.writeable)
                    self.assertEqual(array.tobytes(), raw)
                    with self.assertRaises(ValueError):
                        array[0] = 1

    def test_a_borrowed_frames_array_is_a_copy_and_a_copied_frames_shares_its_bytes(self):
        device = self.open(color=True)
        deliver_color(qzlib.COLOR_FORMAT_RGB, 2, 1, b"\x01" * 6)
        borrowed = device.color_image(borrow=True)
        kept = borrowed.array()
        copied = device.color_image()
        owner = copied.array()
        while not isinstance(owner, bytes):  # views of views, down to what holds the memory
            owner = owner.base
        self.assertIs(owner, copied.data)
        deliver_color(qzlib.COLOR_FORMAT_RGB, 2, 1, b"\x02" * 6)
        device.color_image()
        self.assertEqual(kept.tobytes(), b"\x01" * 6)

    def test_image_sets_give_one_array_per_camera(self):
        device = self.open(fisheye=True)
        sim("deliver_fisheye", SERIAL.encode(), 2, 3, 2, 7)
        arrays = device.fisheye_images().arrays()
        self.assertEqual([(a.shape, a.tobytes()) for a in arrays], [((2, 3), b"\x07" * 6), ((2, 3), b"\x08" * 6)])

    def test_bytes_that_do_not_fill_the_image_are_refused(self):
        device = self.open(color=True)
        deliver_color(qzlib.COLOR_FORMAT_RGB, 4, 4, b"\x00" * 10)
        with self.assertRaises(ValueError):
            device.color_image().array()


class WithoutNumpy(unittest.TestCase):
    def test_the_readers_work_and_array_names_numpy(self):
        # A fresh interpreter in which numpy cannot be imported.
        probe = ("import sys; sys.modules['numpy'] = None\n"
                 "import qzlib\n"
                 "image = qzlib.Image(2, 1, qzlib.COLOR_FORMAT_RGB, b'abcdef', 6, 0.0, 0, None)\n"
                 "print(image.data)\n"
                 "try:\n"
                 "    image.array()\n"
                 "except ImportError as error:\n"
                 "    print(error)\n")
        run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(),
                         ["b'abcdef'", "Image.array() needs numpy (Debian: python3-numpy); the bytes are in .data"])


class Borrowed(SimTestCase):
    def test_a_borrowed_view_is_read_only_and_released_when_it_goes_stale(self):
        device = self.open(color=True)
        deliver_color(qzlib.COLOR_FORMAT_RGB, 2, 1, b"\x01" * 6)
        first = device.color_image(borrow=True)
        self.assertEqual(bytes(first.data), b"\x01" * 6)
        with self.assertRaises(TypeError):
            first.data[0] = 9  # the library's cache
        deliver_color(qzlib.COLOR_FORMAT_RGB, 2, 1, b"\x02" * 6)
        second = device.color_image(borrow=True)  # ends the first one's bytes
        with self.assertRaises(ValueError):
            bytes(first.data)
        self.assertEqual(bytes(second.data), b"\x02" * 6)
        self.assertIn("<released view>", repr(first))
        device.close()
        with self.assertRaises(ValueError):
            bytes(second.data)


class Reprs(SimTestCase):
    def test_every_sample_type_has_a_short_repr(self):
        big = b"\x00" * 4915200
        samples = (
            qzlib.Image(1920, 1080, qzlib.COLOR_FORMAT_RGB, big, len(big), 1.0, 1, None),
            qzlib.ImageSet(tuple(qzlib.GrayImage(640, 480, big[:307200]) for _k in range(4)), 1.0, 1, 7),
            qzlib.Audio(big[:192000], 192000, 1.0, 1),
            qzlib.ByteList(big[:5000], 1, 2),
            qzlib.Iris(big[:900], big[:900], 3, 1, 2),
            qzlib.ObjectList([qzlib.DetectedObject(1, 2, "cup", 0.5, 0, 0, 1, 1, [])] * 100, 1, 2),
            qzlib.Gaze(*([0.0] * 6 + [bytes(632)])),
            qzlib.Imu((0.0, 0.0, 9.81), (0.0, 0.0, 0.0), (1, 1, 1), (0.0, 0.0, 0.0), 25.0, 1.0, 1),
        )
        for sample in samples:
            with self.subTest(sample=type(sample).__name__):
                text = repr(sample)
                self.assertLess(len(text), 400, text)
                self.assertTrue(text.startswith(type(sample).__name__ + "("), text)
        self.assertIn("data=<4915200 bytes>", repr(samples[0]))

    def test_every_reader_has_a_docstring(self):
        readers = [name for name in dir(qzlib.Device) if not name.startswith("_")]
        self.assertGreater(len(readers), 40)
        for name in readers:
            with self.subTest(reader=name):
                self.assertTrue((getattr(qzlib.Device, name).__doc__ or "").strip())
        for name in ("open", "Recording", "samples", "settings", "duration"):
            with self.subTest(reader=name):
                thing = getattr(qzlib.recording, name, None) or getattr(qzlib.recording.Recording, name)
                self.assertTrue((thing.__doc__ or "").strip())


class Names(unittest.TestCase):
    # What snapshot.json writes beside a sample's fields: files, summaries.
    DERIVED = {"file", "raw_file", "legend_file", "near_m", "far_m", "near", "far", "legend", "rms", "text",
               "object_count", "left_size", "right_size", "size"}
    TYPES = {"slam": qzlib.Pose, "imu_sensor": qzlib.Imu, "orientation_stream": qzlib.Orientation,
             "gaze_stream": qzlib.Gaze, "iris_stream": qzlib.Iris, "gesture_stream": qzlib.Gesture,
             "gps_stream": qzlib.ByteList, "gps_distance_stream": qzlib.GPSDistance,
             "terrestrial_magnetism_stream": qzlib.TerrestrialMagnetism, "mic_stream": qzlib.Audio,
             "object_detector": qzlib.ObjectList, "object_detector_RKNN3588": qzlib.ObjectList,
             "device_status_stream": qzlib.ByteList, "color_camera": qzlib.Image, "tof_camera": qzlib.Image,
             "sgbm_camera": qzlib.Image, "fisheye_cameras": qzlib.ImageSet, "eyetracking_camera": qzlib.ImageSet}

    @unittest.skipUnless(os.environ.get("QZMON"), "qzmon is not built")
    def test_snapshot_json_names_the_fields_as_the_python_samples_do(self):
        out = tempfile.mkdtemp(prefix="qzpysnap-")
        try:
            # qzmon reads its own process's default simulated world.
            run = subprocess.run([os.environ["QZMON"], "snapshot", "--out", out], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(out, "snapshot.json")) as f:
                snapshot = json.load(f)
        finally:
            shutil.rmtree(out, ignore_errors=True)
        entries = dict(snapshot.pop("images"))
        entries.update({k: v for k, v in snapshot.items() if isinstance(v, dict)})
        self.assertIn("imu_sensor", entries)
        for stem, entry in entries.items():
            with self.subTest(stream=stem):
                fields = set(self.TYPES[stem]._fields)
                self.assertEqual(set(entry) - self.DERIVED - fields, set())

    def test_recordings_take_stream_names_as_the_device_does(self):
        directory = tempfile.mkdtemp(prefix="qzpynames-")
        try:
            path = os.path.join(directory, "a.qzrec")
            write_recording(path)
            with qzlib.recording.open(path) as rec:
                for name in ("color", "color_camera", "fisheye"):
                    with self.subTest(name=name):
                        self.assertEqual(rec.samples(name).__next__().stream, qzlib.STREAMS[qzlib.stream_number(name)])
                with self.assertRaises(KeyError):
                    next(rec.samples("imu"))  # a stream the recording does not hold
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
