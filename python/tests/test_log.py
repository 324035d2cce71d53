"""The library's lines through a Python handler, the logging module, the
minimum level, and back to the standard streams."""
import ctypes
import logging
import os
import tempfile
import threading
import time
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


class InterruptsFromAHandler(SimTestCase):
    """A KeyboardInterrupt or SystemExit a handler raises reaches the program;
    other exceptions are logged and the program goes on."""

    def tearDown(self):
        super().tearDown()
        qzlib.set_log_handler(None)

    def test_on_the_calling_thread_they_come_out_of_the_call(self):
        device = self.open()  # no stream started: a read writes "... no data received yet."
        cases = [(KeyboardInterrupt, KeyboardInterrupt()), (SystemExit, SystemExit(3))]
        for kind, error in cases:
            with self.subTest(kind.__name__):
                def handler(level, line, error=error):
                    raise error
                qzlib.set_log_handler(handler)
                with self.assertRaises(kind) as caught:
                    device.imu()
                self.assertIs(caught.exception, error)
                qzlib.set_log_handler(None)
        # Anything else stays in the handler.
        qzlib.set_log_handler(lambda level, line: 1 / 0)
        with self.assertLogs("qzlib._log", logging.ERROR) as logged:
            with self.assertRaises(qzlib.DeviceError):
                device.imu()
        self.assertIn("qzlib log handler failed", logged.output[0])

    def test_from_a_thread_of_the_library_they_reach_the_main_thread(self):
        # A line written on a thread Python did not start: qz_uninit of an
        # unknown id as the start routine of a native thread.
        libc = ctypes.CDLL(None)
        start = ctypes.cast(qzlib._lib.qz_uninit, ctypes.c_void_p)
        for kind, error, check in [(KeyboardInterrupt, KeyboardInterrupt(), None),
                                   (SystemExit, SystemExit(4), lambda e: self.assertEqual(e.code, 4))]:
            with self.subTest(kind.__name__):
                def handler(level, line, error=error):
                    raise error
                qzlib.set_log_handler(handler)
                thread = ctypes.c_ulong()  # set by pthread_create, even if the exception comes at once
                try:
                    with self.assertRaises(kind) as caught:
                        libc.pthread_create(ctypes.byref(thread), None, start, ctypes.c_void_p(987654))
                        give_up = time.monotonic() + 60  # only a broken run waits this long
                        while time.monotonic() < give_up:
                            time.sleep(0.01)
                finally:
                    if thread.value:
                        libc.pthread_join(thread, None)
                self.assertTrue(thread.value)
                if check:
                    check(caught.exception)
                qzlib.set_log_handler(None)


if __name__ == "__main__":
    unittest.main()
