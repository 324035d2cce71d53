// The streams a recording can hold: the library's readers, one row per
// reader, R(getter, stream stem, Record, COPY|REF): getter qz_get_<getter>
// (and the sample queue's qz_pop_<getter>) fills Record of qzlib.h. A
// recording keeps each stream's reference record when there is one (the
// bytes go to the payload), otherwise the copy record.
#ifndef QZREC_STREAMS_H
#define QZREC_STREAMS_H

#define QZREC_READER_TABLE(R)                                                      \
  R(slam_data, slam, PoseData, COPY)                                               \
  R(external_stream_data, external_stream, PoseData, COPY)                         \
  R(spheretrack_stream_data, spheretrack_stream, PoseData, COPY)                   \
  R(imu_sensor_data, imu_sensor, ImuData, COPY)                                    \
  R(orientation_stream_data, orientation_stream, OrientationData, COPY)            \
  R(event_stream_data, event_stream, EventData, COPY)                              \
  R(clamp_stream_data, clamp_stream, ClampData, COPY)                              \
  R(color_camera_data, color_camera, ColorImageData, COPY)                         \
  R(tof_camera_data, tof_camera, DepthImageData, COPY)                             \
  R(color_camera_data_ref, color_camera, ColorImageDataRef, REF)                   \
  R(tof_camera_data_ref, tof_camera, DepthImageDataRef, REF)                       \
  R(fisheye_cameras_data, fisheye_cameras, FisheyeImagesData, COPY)                \
  R(eyetracking_camera_data, eyetracking_camera, EyetrackingImageData, COPY)       \
  R(fisheye_cameras_data_ref, fisheye_cameras, FisheyeImagesDataRef, REF)          \
  R(eyetracking_camera_data_ref, eyetracking_camera, EyetrackingImageDataRef, REF) \
  R(sgbm_camera_data, sgbm_camera, SgbmImageData, COPY)                            \
  R(sgbm_camera_data_ref, sgbm_camera, SgbmImageDataRef, REF)                      \
  R(gaze_stream_data, gaze_stream, GazeData, COPY)                                 \
  R(gesture_stream_data, gesture_stream, GestureData, COPY)                        \
  R(gps_distance_stream_data, gps_distance_stream, GPSDistanceData, COPY)          \
  R(terrestrial_magnetism_stream_data, terrestrial_magnetism_stream, TerrestrialMagnetismData, COPY) \
  R(mic_stream_data, mic_stream, MicData, COPY)                                    \
  R(mic_stream_data_ref, mic_stream, MicDataRef, REF)                              \
  R(iris_stream_data, iris_stream, IrisData, COPY)                                 \
  R(gps_stream_data, gps_stream, ByteListData, COPY)                               \
  R(object_detector_data, object_detector, ObjectListData, COPY)                   \
  R(object_detector_RKNN3588_data, object_detector_RKNN3588, Det2dObjectListData, COPY) \
  R(device_status_stream_data, device_status_stream, ByteListData, COPY)

#endif  // QZREC_STREAMS_H
