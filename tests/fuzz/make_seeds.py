#!/usr/bin/env python3
"""Writes the seed corpus of qzfuzz (tests/fuzz/corpus): short programs that
reach every entry point family, the hostile samples and the simulator
scripts. Rerun after changing the harness's step encoding."""
import os

# The step encoding of qzfuzz.cpp: one byte picks the step modulo 88.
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

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, steps in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(bytes(b & 0xFF for b in steps))
