// The streams a recording can hold: every stream the library can read, with
// the C record its reader fills (image streams: the reference record).
//
// R(stem, Record)
#ifndef QZREC_STREAMS_H
#define QZREC_STREAMS_H

#define QZREC_STREAM_TABLE(R)               \
  R(slam, PoseData)                         \
  R(imu_sensor, ImuData)                    \
  R(event_stream, EventData)                \
  R(orientation_stream, OrientationData)    \
  R(fisheye_cameras, FisheyeImagesDataRef)  \
  R(color_camera, ColorImageDataRef)        \
  R(tof_camera, DepthImageDataRef)          \
  R(eyetracking_camera, EyetrackingImageDataRef) \
  R(external_stream, PoseData)              \
  R(clamp_stream, ClampData)                \
  R(spheretrack_stream, PoseData)

#endif  // QZREC_STREAMS_H
