// The streams a recording can hold: every stream the library can read, with
// the C record its reader fills (image streams: the reference record).
//
// R(stem, ENUM, Record)
#ifndef QZREC_STREAMS_H
#define QZREC_STREAMS_H

#define QZREC_STREAM_TABLE(R)                                        \
  R(slam, SLAM, PoseData)                                            \
  R(imu_sensor, IMU_SENSOR, ImuData)                                 \
  R(event_stream, EVENT_STREAM, EventData)                           \
  R(orientation_stream, ORIENTATION_STREAM, OrientationData)         \
  R(fisheye_cameras, FISHEYE_CAMERAS, FisheyeImagesDataRef)          \
  R(color_camera, COLOR_CAMERA, ColorImageDataRef)                   \
  R(tof_camera, TOF_CAMERA, DepthImageDataRef)                       \
  R(eyetracking_camera, EYETRACKING_CAMERA, EyetrackingImageDataRef) \
  R(external_stream, EXTERNAL_STREAM, PoseData)                      \
  R(clamp_stream, CLAMP_STREAM, ClampData)                           \
  R(spheretrack_stream, SPHERETRACK_STREAM, PoseData)

#endif  // QZREC_STREAMS_H
