"""Test support: the simulator control shim and a fixture that starts every
test from an empty simulated world and closes what the test opened."""
import ctypes
import os
import unittest

import qzlib

SERIAL = "QZSIMPY01"


def _load_shim():
    shim = ctypes.CDLL(os.environ["QZSIM_SHIM"])
    c_str, i, d, p = ctypes.c_char_p, ctypes.c_int, ctypes.c_double, ctypes.POINTER
    prototypes = {
        "qzsim_shim_reset": [],
        "qzsim_shim_attach": [c_str, p(i), i],
        "qzsim_shim_set_generation": [i, d],
        "qzsim_shim_set_setting_answer": [c_str, i, c_str, i],
        "qzsim_shim_setting_log": [c_str, i, c_str, p(ctypes.c_int32), p(ctypes.c_float)],
        "qzsim_shim_set_sleep_answer": [c_str, i],
        "qzsim_shim_running_streams": [],
        "qzsim_shim_deliver_pose": [c_str, i, p(d), p(d), d, ctypes.c_int64, d],
        "qzsim_shim_deliver_imu": [c_str, p(d), p(d), p(ctypes.c_uint8), p(d), d, d, ctypes.c_int64],
        "qzsim_shim_deliver_color": [c_str, i, ctypes.c_int64, ctypes.c_int64, p(ctypes.c_uint8), ctypes.c_uint32,
                                     d, ctypes.c_int64],
        "qzsim_shim_deliver_bytes": [c_str, i, p(ctypes.c_uint8), i],
        "qzsim_shim_deliver_iris": [c_str, p(ctypes.c_uint8), i, p(ctypes.c_uint8), i, ctypes.c_int64],
        "qzsim_shim_deliver_objects": [c_str, i, i, i, c_str],
        "qzsim_shim_deliver_depth": [c_str, i, ctypes.c_int64, ctypes.c_int64, p(ctypes.c_uint8), ctypes.c_uint32, d],
        "qzsim_shim_deliver_fisheye": [c_str, i, ctypes.c_int64, ctypes.c_int64, i],
    }
    for name, argtypes in prototypes.items():
        function = getattr(shim, name)
        function.argtypes = argtypes
        function.restype = i
    return shim


shim = _load_shim()


def doubles(*values):
    return (ctypes.c_double * len(values))(*values)


def sim(function, *args):
    """Calls a shim function; the shim answers -1 when the simulator threw."""
    result = getattr(shim, "qzsim_shim_" + function)(*args)
    if result < 0:
        raise RuntimeError("qzsim %s failed" % function)
    return result


class SimTestCase(unittest.TestCase):
    """Empty world plus one device (SERIAL) with every stream; generation off,
    so samples come only from deliver_*."""

    streams = None  # stems of the device's streams; None: all

    def setUp(self):
        sim("reset")
        if self.streams is None:
            sim("attach", SERIAL.encode(), None, -1)
        else:
            kinds = (ctypes.c_int * len(self.streams))(*[qzlib.stream_number(s) for s in self.streams])
            sim("attach", SERIAL.encode(), kinds, len(self.streams))
        self.opened = []

    def tearDown(self):
        for device in self.opened:
            device.close()

    def open(self, **streams):
        device = qzlib.open(SERIAL, **streams)
        self.opened.append(device)
        return device

    @staticmethod
    def deliver_pose(stream, position, quaternion, timestamp, ticks, confidence):
        return sim("deliver_pose", SERIAL.encode(), qzlib.stream_number(stream), doubles(*position),
                   doubles(*quaternion), timestamp, ticks, confidence)

    @staticmethod
    def deliver_bytes(stream, data):
        return sim("deliver_bytes", SERIAL.encode(), qzlib.stream_number(stream),
                   (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data.ljust(1, b"\0")), len(data))
