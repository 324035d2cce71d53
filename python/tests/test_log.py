"""The library's lines through a Python handler, the logging module, the
minimum level, and back to the standard streams."""
import logging
import os
import tempfile
import threading
import unittest

import qzlib
from support import SERIAL, SimTestCase


class CapturedFd:
    """What the library writes to a file descriptor (1 or 2) meanwhile."""

    def __init__(self, fd):
        self.fd = fd

    def __enter__(self):
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(self.fd)
        os.dup2(self.file.fileno(), self.fd)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, self.fd)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.file.close()


class LogControl(SimTestCase):
    def tearDown(self):
        super().tearDown()
        qzlib.set_log_handler(None)
        qzlib.set_log_level(qzlib.LOG_INFO)

    def produce(self):
        with self.open(slam=True) as device:
            with self.assertRaises(qzlib.DeviceError):
                device.imu()

    def test_a_handler_receives_each_line_with_its_level_instead_of_the_streams(self):
        lines = []
        qzlib.set_log_handler(lambda level, line: lines.append((level, line)))
        with CapturedFd(1) as out, CapturedFd(2) as err:
            self.produce()
        self.assertEqual(out.text, "")
        self.assertEqual(err.text, "")
        self.assertIn((qzlib.LOG_INFO, "Initializing device with serial number: " + SERIAL), lines)
        self.assertIn((qzlib.LOG_INFO, "Slam initialized."), lines)
        self.assertIn((qzlib.LOG_ERROR, "Imu Sensor not started or no data received yet."), lines)
        self.assertTrue(all(not line.endswith("\n") for _level, line in lines))

    def test_none_gives_the_lines_back_to_the_standard_streams(self):
        lines = []
        qzlib.set_log_handler(lambda level, line: lines.append(line))
        qzlib.set_log_handler(None)
        with CapturedFd(1) as out, CapturedFd(2) as err:
            self.produce()
        self.assertEqual(lines, [])
        self.assertIn("Slam initialized.\n", out.text)
        self.assertEqual(err.text, "Imu Sensor not started or no data received yet.\n")

    def test_log_to_logging_uses_the_logging_levels(self):
        qzlib.log_to_logging("qzlib.test")
        with self.assertLogs("qzlib.test", level=logging.INFO) as logged:
            self.produce()
        self.assertIn("INFO:qzlib.test:Slam initialized.", logged.output)
        self.assertIn("ERROR:qzlib.test:Imu Sensor not started or no data received yet.", logged.output)

    def test_the_minimum_level_drops_progress_lines(self):
        lines = []
        qzlib.set_log_handler(lambda level, line: lines.append(level))
        qzlib.set_log_level(qzlib.LOG_ERROR)
        self.produce()
        self.assertEqual(lines, [qzlib.LOG_ERROR])
        lines.clear()
        qzlib.set_log_level(qzlib.LOG_OFF)
        self.produce()
        self.assertEqual(lines, [])

    def test_setting_a_handler_from_inside_one_is_refused(self):
        errors = []

        def handler(level, line):
            try:
                qzlib.set_log_handler(None)
            except RuntimeError as error:
                errors.append(error)
        qzlib.set_log_handler(handler)
        self.produce()
        self.assertTrue(errors)

    def test_lines_written_on_other_threads_reach_the_handler(self):
        lines = []
        qzlib.set_log_handler(lambda level, line: lines.append(line))
        device = self.open()
        threads = [threading.Thread(target=self.assertRaises, args=(qzlib.DeviceError, device.imu))
                   for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        self.assertEqual(lines.count("Imu Sensor not started or no data received yet."), 8)


if __name__ == "__main__":
    unittest.main()
