"""The ctypes records against the layout qzlib.h asserts, read from the
header itself (not from the generated tables the package checks at import)."""
import ctypes
import os
import re
import unittest

import qzlib
from qzlib import _records


def header_layout():
    path = os.path.join(os.environ["QZLIB_INCLUDE_DIR"], "qzlib.h")
    with open(path) as header:
        text = header.read()
    sizes = {name: int(size) for name, size in re.findall(r"^QZ_CHECK_SIZE\((\w+), *(\d+)\);", text, re.M)}
    offsets = [(name, member, int(offset))
               for name, member, offset in re.findall(r"^QZ_CHECK_AT\((\w+), *([\w\[\]]+), *(\d+)\);", text, re.M)]
    return sizes, offsets


class RecordLayout(unittest.TestCase):
    def test_every_record_the_header_checks_has_its_size(self):
        sizes, _ = header_layout()
        self.assertGreaterEqual(len(sizes), 16)
        for name, size in sizes.items():
            with self.subTest(record=name):
                self.assertEqual(ctypes.sizeof(_records.RECORDS[name]), size)

    def test_every_field_the_header_checks_is_at_its_offset(self):
        _, offsets = header_layout()
        self.assertGreater(len(offsets), 60)
        for name, member, offset in offsets:
            with self.subTest(field="%s.%s" % (name, member)):
                self.assertEqual(_records.offset_of(_records.RECORDS[name], member), offset)

    def test_the_import_check_reports_a_record_of_another_layout(self):
        class ImuData(ctypes.Structure):  # what forgetting _pack_ = 1 would give
            _fields_ = _records.ImuData._fields_

        records = dict(_records.RECORDS, ImuData=ImuData)
        problems = _records.layout_mismatches(records)
        self.assertIn("ImuData: size 104, qzlib.h says 99", problems)
        self.assertIn("ImuData.vector3: offset 56, qzlib.h says 51", problems)
        self.assertEqual(_records.layout_mismatches(), [])


class Tables(unittest.TestCase):
    def test_streams_follow_the_stream_table_in_slot_order(self):
        path = os.path.join(os.environ["QZLIB_INCLUDE_DIR"], "qz_streams.h")
        with open(path) as header:
            stems = re.findall(r"^\s*X\((\w+),", header.read(), re.M)
        self.assertEqual(list(qzlib.STREAMS), stems)

    def test_every_setting_has_a_method(self):
        self.assertEqual(len(qzlib.SETTINGS), 16)
        for name in qzlib.SETTINGS:
            with self.subTest(setting=name):
                self.assertTrue(callable(getattr(qzlib.Device, "set_" + name)))

    def test_result_names_are_the_header_table_with_their_values_and_texts(self):
        path = os.path.join(os.environ["QZLIB_INCLUDE_DIR"], "qzlib.h")
        with open(path) as header:
            named = re.findall(r"X\(QZ_(\w+), (-?\d+),", header.read())
        self.assertEqual([(m.name, m.value) for m in qzlib.Result], [(n, int(v)) for n, v in named])
        for name, value in (("OK", 0), ("ERR_FAILED", -1), ("ERR_NULL", -2), ("ERR_TOO_LARGE", -3),
                            ("ERR_STREAM_RANGE", -4), ("ERR_NO_QUEUE", -5), ("ERR_NOT_READY", -6),
                            ("ERR_INVALID_ID", -9)):
            with self.subTest(name=name):
                self.assertEqual(getattr(qzlib, name), value)
                self.assertNotEqual(qzlib.result_text(value), qzlib.result_text(-7))
        error = qzlib.QZError(-9, "qz_uninit")
        self.assertIs(error.result, qzlib.Result.ERR_INVALID_ID)
        self.assertIsNone(qzlib.QZError(-7, "qz_uninit").result)

    def test_short_stream_names_resolve_to_one_stem(self):
        for short, stem in (("imu", "imu_sensor"), ("color", "color_camera"), ("fisheye", "fisheye_cameras"),
                            ("gps", "gps_stream"), ("slam", "slam"), ("clamp", "clamp_stream")):
            with self.subTest(name=short):
                self.assertEqual(qzlib.stream_number(short), qzlib.STREAMS.index(stem))
        with self.assertRaises(ValueError):
            qzlib.stream_number("camera")


if __name__ == "__main__":
    unittest.main()
