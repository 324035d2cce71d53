/*
 * The tables of the device's streams, readers and camera settings: the
 * public face of the library, generated into the C entry points, the stream
 * enumeration, the bindings and the tools, so adding a stream is one line.
 *
 * Pure preprocessor, and only public names: usable from C, C++ and any FFI
 * generator. The SDK's side of each stream (its stream class, sample type
 * and accessor) is in qz_stream_types.h, keyed by the same stem.
 *
 * X(stem, ENUM, "Display name", start)
 *   stem   member stem: slot `stem_`, entry points `qz_stem_init/_uninit`
 *   ENUM   suffix of the stream enumerator QZ_STREAM_ENUM
 *   name   display name, the head of every message of the slot
 *   start  PLAIN: the start takes no argument; CONFIG: it takes a
 *          configuration text (the SGBM camera)
 */
#ifndef QZ_STREAMS_H
#define QZ_STREAMS_H

#define QZ_STREAM_TABLE(X)                                                                             \
  X(slam, SLAM, "Slam", PLAIN)                                                                         \
  X(imu_sensor, IMU_SENSOR, "Imu Sensor", PLAIN)                                                       \
  X(event_stream, EVENT_STREAM, "Event Stream", PLAIN)                                                 \
  X(orientation_stream, ORIENTATION_STREAM, "Orientation Stream", PLAIN)                               \
  X(fisheye_cameras, FISHEYE_CAMERAS, "Fisheye Cameras", PLAIN)                                        \
  X(color_camera, COLOR_CAMERA, "Color Camera", PLAIN)                                                 \
  X(tof_camera, TOF_CAMERA, "Tof Camera", PLAIN)                                                       \
  X(sgbm_camera, SGBM_CAMERA, "Sgbm Camera", CONFIG)                                                   \
  X(eyetracking_camera, EYETRACKING_CAMERA, "EyeTracking Camera", PLAIN)                               \
  X(gaze_stream, GAZE_STREAM, "Gaze Stream", PLAIN)                                                    \
  X(iris_stream, IRIS_STREAM, "Iris Stream", PLAIN)                                                    \
  X(gesture_stream, GESTURE_STREAM, "Gesture Stream", PLAIN)                                           \
  X(gps_stream, GPS_STREAM, "GPS Stream", PLAIN)                                                       \
  X(gps_distance_stream, GPS_DISTANCE_STREAM, "GPS Distance Stream", PLAIN)                            \
  X(terrestrial_magnetism_stream, TERRESTRIAL_MAGNETISM_STREAM, "Terrestrial Magnetism Stream", PLAIN) \
  X(external_stream, EXTERNAL_STREAM, "External Stream", PLAIN)                                        \
  X(mic_stream, MIC_STREAM, "Mic Stream", PLAIN)                                                       \
  X(object_detector, OBJECT_DETECTOR, "Object Detector", PLAIN)                                        \
  X(object_detector_RKNN3588, OBJECT_DETECTOR_RKNN3588, "Object Detector RKNN3588", PLAIN)             \
  X(device_status_stream, DEVICE_STATUS_STREAM, "Device Status", PLAIN)                                \
  X(clamp_stream, CLAMP_STREAM, "Clamp Stream", PLAIN)                                                 \
  X(spheretrack_stream, SPHERETRACK_STREAM, "Spheretrack Stream", PLAIN)

/*
 * The one place that tells the two kinds of start apart: expands to `plain`
 * or to `config` by a row's start column, e.g.
 *   #define DECLARE(stem) int qz_##stem##_init(int);
 *   #define DECLARE_CONFIG(stem) int qz_##stem##_init(int, const char*);
 *   #define ROW(stem, ENUM, name, start) QZ_START_FORM(start, DECLARE, DECLARE_CONFIG)(stem)
 */
#define QZ_START_FORM(start, plain, config) QZ_START_FORM_##start(plain, config)
#define QZ_START_FORM_PLAIN(plain, config) plain
#define QZ_START_FORM_CONFIG(plain, config) config

/*
 * The readable streams: one line per getter of a stream's cached sample,
 * `QZDevice::get_<getter>` / `qz_get_<getter>(int instance_id, Record*)`.
 * Every line also makes the pop `QZDevice::pop_<getter>` /
 * `qz_pop_<getter>`, which reads the stream's sample queue into the same
 * records, filled by the same code. The getters' C entry points, the symbol
 * test and the bindings are generated from it (a binding may write some
 * getters by hand and generate the others). A new getter is a line here.
 *
 * R(getter, stem, Record, kind)
 *   getter  the getter's name without `get_`: `<stem>_data` or `<stem>_data_ref`
 *   stem    the stream (QZ_STREAM_TABLE)
 *   Record  its record in qzlib.h
 *   kind    COPY: the record holds the whole sample;
 *           REF: it points at bytes the library keeps for the caller
 */
#define QZ_READER_TABLE(R)                                                                      \
  R(slam_data, slam, PoseData, COPY)                                                            \
  R(external_stream_data, external_stream, PoseData, COPY)                                      \
  R(spheretrack_stream_data, spheretrack_stream, PoseData, COPY)                                \
  R(imu_sensor_data, imu_sensor, ImuData, COPY)                                                 \
  R(orientation_stream_data, orientation_stream, OrientationData, COPY)                         \
  R(event_stream_data, event_stream, EventData, COPY)                                           \
  R(clamp_stream_data, clamp_stream, ClampData, COPY)                                           \
  R(color_camera_data, color_camera, ColorImageData, COPY)                                      \
  R(tof_camera_data, tof_camera, DepthImageData, COPY)                                          \
  R(color_camera_data_ref, color_camera, ColorImageDataRef, REF)                                \
  R(tof_camera_data_ref, tof_camera, DepthImageDataRef, REF)                                    \
  R(fisheye_cameras_data, fisheye_cameras, FisheyeImagesData, COPY)                             \
  R(eyetracking_camera_data, eyetracking_camera, EyetrackingImageData, COPY)                    \
  R(fisheye_cameras_data_ref, fisheye_cameras, FisheyeImagesDataRef, REF)                       \
  R(eyetracking_camera_data_ref, eyetracking_camera, EyetrackingImageDataRef, REF)              \
  R(sgbm_camera_data, sgbm_camera, SgbmImageData, COPY)                                         \
  R(sgbm_camera_data_ref, sgbm_camera, SgbmImageDataRef, REF)                                   \
  R(gaze_stream_data, gaze_stream, GazeData, COPY)                                              \
  R(iris_stream_data, iris_stream, IrisData, COPY)                                              \
  R(gesture_stream_data, gesture_stream, GestureData, COPY)                                     \
  R(gps_stream_data, gps_stream, ByteListData, COPY)                                            \
  R(gps_distance_stream_data, gps_distance_stream, GPSDistanceData, COPY)                       \
  R(terrestrial_magnetism_stream_data, terrestrial_magnetism_stream, TerrestrialMagnetismData,  \
    COPY)                                                                                       \
  R(mic_stream_data, mic_stream, MicData, COPY)                                                 \
  R(mic_stream_data_ref, mic_stream, MicDataRef, REF)                                           \
  R(object_detector_data, object_detector, ObjectListData, COPY)                                \
  R(object_detector_RKNN3588_data, object_detector_RKNN3588, Det2dObjectListData, COPY)         \
  R(device_status_stream_data, device_status_stream, ByteListData, COPY)

/*
 * The camera settings, one line per setter `set_<name>` / `qz_set_<name>`,
 * numbered QZ_SETTING_<ENUM> in this order (qz_set_camera_setting). The SDK
 * request each one makes is in qz_stream_types.h, keyed by the same name.
 *
 * S(name, ENUM, camera stem, value type, value name)
 */
#define QZ_SETTING_TABLE(S)                                                                            \
  S(color_camera_rgb_mode, COLOR_CAMERA_RGB_MODE, color_camera, int, rgb_mode)                         \
  S(color_camera_resolution, COLOR_CAMERA_RESOLUTION, color_camera, int, resolution)                   \
  S(color_camera_framerate, COLOR_CAMERA_FRAMERATE, color_camera, float, framerate)                    \
  S(color_camera_brightness, COLOR_CAMERA_BRIGHTNESS, color_camera, int, brightness)                   \
  S(tof_camera_mode, TOF_CAMERA_MODE, tof_camera, int, mode)                                           \
  S(tof_camera_stream_mode, TOF_CAMERA_STREAM_MODE, tof_camera, int, stream_mode)                      \
  S(tof_camera_distance_mode, TOF_CAMERA_DISTANCE_MODE, tof_camera, int, distance_mode)                \
  S(tof_camera_resolution, TOF_CAMERA_RESOLUTION, tof_camera, int, resolution)                         \
  S(tof_camera_framerate, TOF_CAMERA_FRAMERATE, tof_camera, float, framerate)                          \
  S(tof_camera_brightness, TOF_CAMERA_BRIGHTNESS, tof_camera, int, brightness)                         \
  S(fisheye_cameras_resolution, FISHEYE_CAMERAS_RESOLUTION, fisheye_cameras, int, resolution)          \
  S(fisheye_cameras_framerate, FISHEYE_CAMERAS_FRAMERATE, fisheye_cameras, float, framerate)           \
  S(fisheye_cameras_brightness, FISHEYE_CAMERAS_BRIGHTNESS, fisheye_cameras, int, brightness)          \
  S(eyetracking_camera_resolution, EYETRACKING_CAMERA_RESOLUTION, eyetracking_camera, int, resolution) \
  S(eyetracking_camera_framerate, EYETRACKING_CAMERA_FRAMERATE, eyetracking_camera, float, framerate)  \
  S(eyetracking_camera_brightness, EYETRACKING_CAMERA_BRIGHTNESS, eyetracking_camera, int, brightness)

#endif /* QZ_STREAMS_H */
