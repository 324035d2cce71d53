// The streams a recording can hold: the library's readable streams, one row
// per reader, R(getter, stream stem, Record, COPY|REF) as qz_streams.h lists
// them. A recording keeps each stream's reference record when there is one
// (the bytes go to the payload), otherwise the copy record.
#ifndef QZREC_STREAMS_H
#define QZREC_STREAMS_H

#include "qz_streams.h"

#ifdef QZ_READER_TABLE
#define QZREC_READER_TABLE(R) QZ_READER_TABLE(R)
#else
// The readers of this library version, for a qz_streams.h without the table.
#define QZREC_READER_TABLE(R)                                                 \
  R(slam_data, slam, PoseData, COPY)                                          \
  R(external_stream_data, external_stream, PoseData, COPY)                    \
  R(spheretrack_stream_data, spheretrack_stream, PoseData, COPY)              \
  R(imu_sensor_data, imu_sensor, ImuData, COPY)                               \
  R(orientation_stream_data, orientation_stream, OrientationData, COPY)       \
  R(event_stream_data, event_stream, EventData, COPY)                         \
  R(clamp_stream_data, clamp_stream, ClampData, COPY)                         \
  R(color_camera_data, color_camera, ColorImageData, COPY)                    \
  R(tof_camera_data, tof_camera, DepthImageData, COPY)                        \
  R(color_camera_data_ref, color_camera, ColorImageDataRef, REF)              \
  R(tof_camera_data_ref, tof_camera, DepthImageDataRef, REF)                  \
  R(fisheye_cameras_data, fisheye_cameras, FisheyeImagesData, COPY)           \
  R(eyetracking_camera_data, eyetracking_camera, EyetrackingImageData, COPY)  \
  R(fisheye_cameras_data_ref, fisheye_cameras, FisheyeImagesDataRef, REF)     \
  R(eyetracking_camera_data_ref, eyetracking_camera, EyetrackingImageDataRef, REF)
#endif

#endif  // QZREC_STREAMS_H
