#!/usr/bin/env python3
"""Writes the seed corpus of qzfuzz (tests/fuzz/corpus): short programs that
reach every entry point family, the hostile samples, the simulator scripts
and the sample queues. Rerun after changing the harness's step encoding."""
import os

# The step encoding of qzfuzz.cpp: one byte picks the step modulo 91.
STREAMS = ["slam", "imu_sensor", "event_stream", "orientation_stream", "fisheye_cameras", "color_camera",
           "tof_camera", "sgbm_camera", "eyetracking_camera", "gaze_stream", "iris_stream", "gesture_stream",
           "gps_stream", "gps_distance_stream", "terrestrial_magnetism_stream", "external_stream", "mic_stream",
           "object_detector", "object_detector_RKNN3588", "device_status_stream", "clamp_stream",
           "spheretrack_stream"]
GET_DEVICES, INIT, UNINIT, SLEEP, WAKEUP = range(5)
GETTERS, SETTERS, SETTER_COUNT, DELIVER, CONTROL, ATTACH = 49, 68, 16, 84, 86, 87
OPEN_ID, STALE_ID, ZERO_ID, MAX_ID = 0, 3, 4, 5
VALID, NULL = 1, 0


def start(stream, config=()):
    i = STREAMS.index(stream)
    return [5 + 2 * i, OPEN_ID] + list(config)


def stop(stream):
    return [6 + 2 * STREAMS.index(stream), OPEN_ID]


def getter(k, ident=OPEN_ID, record=VALID, extra=()):
    return [GETTERS + k, ident] + list(extra) + [record]


def all_getters(ident=OPEN_ID, record=VALID):
    steps = []
    for k in range(19):
        if k in (7, 8):  # pose queries: record byte, then the argument
            steps += [GETTERS + k, ident, record, 0]
        elif k in (17, 18):  # metadata: one mode byte selects NULLs
            steps += [GETTERS + k, ident, 1 if record else 0]
        else:
            steps += getter(k, ident, record)
    return steps


def open_a(flags=0x0F):
    return [INIT, 0, flags]


def flat_image(kind, width, height, size, handle=1, extra=()):
    # deliver: kind byte; format u32 (colour, depth); depth: scale; width, height, size picks; handle; time; ticks
    return [DELIVER, kind] + list(extra) + [width, height, size, handle, 0] + [0] * 8


seeds = {
    "discovery": [GET_DEVICES, 3, 1, 0, GET_DEVICES, 0, 1, 0, GET_DEVICES, 0xFF, 1, 0, GET_DEVICES, 2, 5, 1,
                  GET_DEVICES, 2, 1, 2],
    "open_variants": [INIT, 3, 0, INIT, 4, 0, INIT, 5, 0, 4, ord("F"), ord("Z"), ord("-"), ord("A"),
                      INIT, 2, 0x0F, INIT, 1, 0, UNINIT, OPEN_ID, UNINIT, STALE_ID],
    "getters_without_data": open_a(0) + all_getters(),
    "getters_null_and_unknown": open_a(0) + all_getters(record=NULL) + all_getters(ident=ZERO_ID) +
                                all_getters(ident=MAX_ID),
    "every_stream_started_and_stopped": open_a(0) + sum((start(s, [2, 0] if s == "sgbm_camera" else [])
                                                         for s in STREAMS), []) +
                                        sum((stop(s) for s in STREAMS), []) + [UNINIT, OPEN_ID],
    "sgbm_configs": open_a(0) + start("sgbm_camera", [0]) + start("sgbm_camera", [1]) + stop("sgbm_camera") +
                    start("sgbm_camera", [2, 3, ord("a"), ord("="), ord("1")]),
    "setters_started_and_not": open_a(0) + sum(([SETTERS + k, OPEN_ID, 1, 0, 0, 0] for k in range(SETTER_COUNT)),
                                               []) +
                               start("color_camera") + start("tof_camera") + start("fisheye_cameras") +
                               start("eyetracking_camera") +
                               sum(([SETTERS + k, OPEN_ID, 2, 0, 0, 0] for k in range(SETTER_COUNT)), []),
    "power": open_a(0) + [SLEEP, OPEN_ID, 1, 0, 0, 0, WAKEUP, OPEN_ID, SLEEP, STALE_ID, 0, 0, 0, 0,
                          CONTROL, 0, 0, 0, 0, SLEEP, OPEN_ID, 2, 0, 0, 0],
    "colour_images": open_a() + flat_image(5, 4, 5, 3, extra=[0, 0, 0, 0]) + getter(9) + getter(11) +
                     flat_image(5, 2, 2, 8, extra=[0, 0, 0, 0]) + getter(9) + getter(11) +
                     flat_image(5, 8, 9, 2, handle=0, extra=[0, 0, 0, 0]) + getter(9) + getter(11) +
                     getter(17, extra=[]),
    "depth_images": open_a() + start("tof_camera") +
                    flat_image(6, 4, 5, 7, extra=[0, 0, 0, 0, 0]) + getter(10) + getter(12) +
                    flat_image(6, 10, 11, 8, extra=[1, 0, 0, 0, 2]) + getter(10) + getter(12),
    "fisheye_sets": open_a() + [DELIVER, 4, 3, 4, 5, 1, 6, 7, 1, 8, 9, 0] + [0] * 8 + all_getters() +
                    [DELIVER, 4, 15] + [4, 5, 1] * 6 + [0] * 8 + getter(13) + getter(15) + [GETTERS + 18, OPEN_ID, 1] +
                    [DELIVER, 4, 0] + [0] * 8 + getter(13) + getter(15),
    "eyetracking_sets": open_a() + start("eyetracking_camera") + [DELIVER, 8, 2, 4, 4, 1, 7, 5, 1] + getter(14) +
                        getter(16) + [DELIVER, 8, 15] + [8, 9, 1] * 6 + getter(14) + getter(16),
    "lists_and_texts": open_a(0) + sum((start(s) for s in STREAMS[9:20]), []) +
                       sum(([DELIVER, k, 7, 7, 1, 1, 0, 0] for k in range(9, 20)), []),
    "faults_and_scripts": open_a() + [CONTROL, 1, 3, 1, 5, 0, CONTROL, 1, 1, 0, 2] + start("imu_sensor") +
                          stop("clamp_stream") + [UNINIT, OPEN_ID, UNINIT, OPEN_ID],
    "attach_detach": open_a(0) + [ATTACH, 0, 3, 2, ord("m"), ord("x"), INIT, 1, 0x0F, ATTACH, 1, INIT, 1, 0,
                                  GET_DEVICES, 4, 1, 0],
}

# Inputs that begin with QUEUE_FORMAT also have the steps 91..98 (one byte
# picks the step modulo 99): the other streams' readers, the pops, the
# queues' enable, disable and statistics, and pops on a second thread.
QUEUE_FORMAT = [ord("Q"), ord("Z"), 2]
READ, POP, ENABLE, DISABLE, QSTATS, SPAWN, SETTLE = 91, 92, 94, 95, 96, 97, 98
# The readers in table order (QZ_READER_TABLE): (getter, stream, buffer bytes
# per record: what the harness reads to give a record its caller buffers).
READERS = [("slam_data", "slam", []), ("external_stream_data", "external_stream", []),
           ("spheretrack_stream_data", "spheretrack_stream", []), ("imu_sensor_data", "imu_sensor", []),
           ("orientation_stream_data", "orientation_stream", []), ("event_stream_data", "event_stream", []),
           ("clamp_stream_data", "clamp_stream", []), ("color_camera_data", "color_camera", []),
           ("tof_camera_data", "tof_camera", []), ("color_camera_data_ref", "color_camera", []),
           ("tof_camera_data_ref", "tof_camera", []), ("fisheye_cameras_data", "fisheye_cameras", []),
           ("eyetracking_camera_data", "eyetracking_camera", []),
           ("fisheye_cameras_data_ref", "fisheye_cameras", []),
           ("eyetracking_camera_data_ref", "eyetracking_camera", []),
           ("sgbm_camera_data", "sgbm_camera", []), ("sgbm_camera_data_ref", "sgbm_camera", []),
           ("gaze_stream_data", "gaze_stream", []), ("iris_stream_data", "iris_stream", [6, 6]),
           ("gesture_stream_data", "gesture_stream", []), ("gps_stream_data", "gps_stream", [8]),
           ("gps_distance_stream_data", "gps_distance_stream", []),
           ("terrestrial_magnetism_stream_data", "terrestrial_magnetism_stream", []),
           ("mic_stream_data", "mic_stream", []), ("mic_stream_data_ref", "mic_stream", []),
           ("object_detector_data", "object_detector", [4, 0]),
           ("object_detector_RKNN3588_data", "object_detector_RKNN3588", [4, 0]),
           ("device_status_stream_data", "device_status_stream", [8])]
OTHER_READERS = 15  # the first reader of the table's second part
ZERO = [0] * 8
# One hostile sample per stream for the deliver step (small images, short lists).
SAMPLES = {
    "slam": [0, 0, 0] + ZERO, "external_stream": [0, 0, 0] + ZERO, "spheretrack_stream": [0, 0, 0] + ZERO,
    "imu_sensor": [0, 1, 0], "event_stream": [0] + ZERO + ZERO, "orientation_stream": [0] * 9,
    "clamp_stream": [0, 0], "fisheye_cameras": [2, 3, 3, 1, 3, 3, 1] + ZERO, "eyetracking_camera": [2, 3, 3, 1, 3, 3, 1],
    "color_camera": [0, 0, 0, 0, 3, 3, 2, 1, 0] + ZERO, "tof_camera": [0, 0, 0, 0, 0, 3, 3, 2, 1, 0] + ZERO,
    "sgbm_camera": [3, 3, 2, 1, 0] + ZERO, "gaze_stream": [0x5A], "iris_stream": [3, 2] + ZERO,
    "gesture_stream": [0] * 10, "gps_stream": [5, 0x41], "gps_distance_stream": [0, 1],
    "terrestrial_magnetism_stream": [0, 0, 0], "mic_stream": [2, 1], "object_detector": [3, 0, 2],
    "object_detector_RKNN3588": [2, 3, ord("a"), ord("b"), ord("c")], "device_status_stream": [4, 0x42],
}
COUNT_1, COUNT_2, COUNT_0, COUNT_64, COUNT_INT_MAX = 0, 1, 3, 6, 12
WAIT_0, WAIT_1, WAIT_FOREVER = 0, 3, 4  # the main thread's pops never wait long; the second thread's 0 is -1
CAPACITY_4, CAPACITY_0, CAPACITY_MAX, CAPACITY_ABOVE_MAX = 3, 4, 12, 13
ALL, NO_INFOS, NO_RECORDS = 1, 9, 0


def deliver(stream):
    return [DELIVER, STREAMS.index(stream)] + SAMPLES[stream]


def pop(k, count=COUNT_2, wait=WAIT_0, mode=ALL, ident=OPEN_ID, step=POP, buffers=None):
    records = {COUNT_1: 1, COUNT_2: 2}.get(count, 1)
    return [step, k, ident, count, wait, mode] + (READERS[k][2] * records if buffers is None else buffers)


def queue_seed(stream):
    i = STREAMS.index(stream)
    readers = [k for k, r in enumerate(READERS) if r[1] == stream]
    steps = open_a(0) + start(stream, [2, 0] if stream == "sgbm_camera" else []) + [ENABLE, OPEN_ID, i, CAPACITY_4]
    steps += deliver(stream) * 3
    for k in readers:
        steps += pop(k) + pop(k, mode=NO_INFOS) + [QSTATS, OPEN_ID, i, 1]
        if k >= OTHER_READERS:
            steps += [READ, k - OTHER_READERS, OPEN_ID, 1] + READERS[k][2]
    steps += deliver(stream) * 5 + pop(readers[0], COUNT_64 if not READERS[readers[0]][2] else COUNT_2)
    # A pop waiting on the second thread, woken by a sample; then one woken by the stop.
    steps += pop(readers[-1], COUNT_1, WAIT_0, step=SPAWN) + deliver(stream) + [SETTLE, 0, 0]
    steps += [ENABLE, OPEN_ID, i, CAPACITY_0, ENABLE, OPEN_ID, i, CAPACITY_4] + \
        pop(readers[0], COUNT_1, WAIT_0, step=SPAWN) + [SETTLE, 0, 1]
    return QUEUE_FORMAT + steps + [DISABLE, OPEN_ID, i] + pop(readers[0]) + [UNINIT, OPEN_ID]


for stream in STREAMS:
    seeds["queue_" + stream] = queue_seed(stream)

imu = STREAMS.index("imu_sensor")
seeds["queue_hostile_arguments"] = QUEUE_FORMAT + open_a(0) + start("imu_sensor") + sum(
    ([ENABLE, OPEN_ID, imu, c] for c in range(16)), []) + [ENABLE, OPEN_ID, 0x80, 1, ENABLE, OPEN_ID, 22, 1,
                                                         ENABLE, ZERO_ID, imu, 1, ENABLE, MAX_ID, imu, 1,
                                                         QSTATS, OPEN_ID, imu, 0, QSTATS, OPEN_ID, 23, 1,
                                                         DISABLE, ZERO_ID, imu, DISABLE, OPEN_ID, 0xFF] + \
    pop(3, COUNT_0) + pop(3, 4) + pop(3, 5) + pop(3, mode=NO_RECORDS) + pop(3, ident=ZERO_ID) + \
    pop(3, ident=STALE_ID) + pop(3, COUNT_INT_MAX, WAIT_FOREVER) + deliver("imu_sensor") * 3 + \
    pop(3, COUNT_INT_MAX, WAIT_FOREVER) + [ENABLE, OPEN_ID, STREAMS.index("gps_stream"), CAPACITY_4] + \
    pop(20, COUNT_2, buffers=[8, 15]) + pop(20, COUNT_1, ident=ZERO_ID, buffers=[15]) + \
    pop(18, COUNT_1, buffers=[15, 0x8F]) + pop(25, COUNT_1, buffers=[4, 1]) + pop(25, COUNT_1, buffers=[4, 2]) + \
    [READ, 5, OPEN_ID, 1, 15, READ, 3, ZERO_ID, 0, 0, 0, READ, 3, ZERO_ID, 1, 14, 15]
seeds["queue_pops_racing_closes"] = QUEUE_FORMAT + open_a(0) + start("imu_sensor") + start("color_camera") + \
    [ENABLE, OPEN_ID, imu, CAPACITY_4, ENABLE, OPEN_ID, 5, CAPACITY_4] + \
    pop(3, COUNT_64, WAIT_0, step=SPAWN) + pop(9, COUNT_1, WAIT_0, step=SPAWN) + deliver("color_camera") + \
    [SETTLE, 0, 0, SETTLE, 0, 1] + pop(3, COUNT_2, WAIT_0, step=SPAWN) + pop(7, COUNT_1, 3, step=SPAWN) + \
    [SETTLE, 1, 2, SETTLE, 0, 2]

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, steps in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(bytes(b & 0xFF for b in steps))
