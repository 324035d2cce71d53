// The SDK's side of the stream table (qz_streams.h): per stem, the SDK
// stream class, the sample type it delivers and the qz::Device accessor
// returning std::shared_ptr to it. C++ only: what the library's slots, the
// SDK view and the simulator are declared from. A row macro of
// QZ_STREAM_TABLE reads a column by its stem:
//   QZ_STREAM_SDK_TYPE(slam)     qz::Slam
//   QZ_STREAM_SAMPLE_TYPE(slam)  qz::Pose
//   QZ_STREAM_ACCESSOR(slam)     getSlam
#ifndef QZ_STREAM_TYPES_H
#define QZ_STREAM_TYPES_H

#include "qz_streams.h"

#define QZ_SDK_COLUMNS_slam (qz::Slam, qz::Pose, getSlam)
#define QZ_SDK_COLUMNS_imu_sensor (qz::ImuSensor, qz::Imu, getImuSensor)
#define QZ_SDK_COLUMNS_event_stream (qz::EventStream, qz::Event, getEventStream)
#define QZ_SDK_COLUMNS_orientation_stream (qz::OrientationStream, qz::Orientation, getOrientationStream)
#define QZ_SDK_COLUMNS_fisheye_cameras (qz::FisheyeCameras, qz::FisheyeImages, getFisheyeCameras)
#define QZ_SDK_COLUMNS_color_camera (qz::ColorCamera, qz::ColorImage, getColorCamera)
#define QZ_SDK_COLUMNS_tof_camera (qz::TofCamera, qz::DepthImage, getTofCamera)
#define QZ_SDK_COLUMNS_sgbm_camera (qz::SgbmCamera, qz::SgbmImage, getSgbmCamera)
#define QZ_SDK_COLUMNS_eyetracking_camera (qz::EyetrackingCamera, qz::EyetrackingImage, getEyetrackingCamera)
#define QZ_SDK_COLUMNS_gaze_stream (qz::GazeStream, qz::QZ_ET_EYE_DATA_EX, getGazeStream)
#define QZ_SDK_COLUMNS_iris_stream (qz::IrisStream, qz::QZ_IRIS_DATA, getIrisStream)
#define QZ_SDK_COLUMNS_gesture_stream (qz::GestureStream, qz::GestureData, getGestureStream)
#define QZ_SDK_COLUMNS_gps_stream (qz::GPSStream, std::vector<unsigned char>, getGPSStream)
#define QZ_SDK_COLUMNS_gps_distance_stream (qz::GPSDistanceStream, qz::GPSDistanceData, getGPSDistanceStream)
#define QZ_SDK_COLUMNS_terrestrial_magnetism_stream (qz::TerrestrialMagnetismStream, qz::TerrestrialMagnetismData, getTerrestrialMagnetismStream)
#define QZ_SDK_COLUMNS_external_stream (qz::ExternalStream, qz::Pose, getExternalStream)
#define QZ_SDK_COLUMNS_mic_stream (qz::MicStream, qz::MicData, getMicStream)
#define QZ_SDK_COLUMNS_object_detector (qz::ObjectDetector, std::vector<qz::Object>, getObjectDetector)
#define QZ_SDK_COLUMNS_object_detector_RKNN3588 (qz::ObjectDetectorRKNN3588, std::vector<qz::Det2dObject>, getObjectDetectorRKNN3588)
#define QZ_SDK_COLUMNS_device_status_stream (qz::DeviceStatusStream, std::vector<unsigned char>, getDeviceStatusStream)
#define QZ_SDK_COLUMNS_clamp_stream (qz::ClampStream, qz::ClampData, getClampStream)
#define QZ_SDK_COLUMNS_spheretrack_stream (qz::SpheretrackStream, qz::Pose, getSpheretrackStream)

#define QZ_STREAM_SDK_TYPE(stem) QZ_SDK_COLUMN_(QZ_SDK_FIRST_, QZ_SDK_COLUMNS_##stem)
#define QZ_STREAM_SAMPLE_TYPE(stem) QZ_SDK_COLUMN_(QZ_SDK_SECOND_, QZ_SDK_COLUMNS_##stem)
#define QZ_STREAM_ACCESSOR(stem) QZ_SDK_COLUMN_(QZ_SDK_THIRD_, QZ_SDK_COLUMNS_##stem)
// The columns argument is expanded before the pick is applied to it.
#define QZ_SDK_COLUMN_(pick, columns) pick columns
#define QZ_SDK_FIRST_(stream, sample, accessor) stream
#define QZ_SDK_SECOND_(stream, sample, accessor) sample
#define QZ_SDK_THIRD_(stream, sample, accessor) accessor

// The SDK's side of the settings table (QZ_SETTING_TABLE), by setting name:
// the SDK request of the camera's stream class, and how it takes its value
// (BYREF: a 4-byte value by const reference, a copy is passed; BYVAL: by
// value). QZ_SETTING_REQUEST_TEXT gives the request's name as a string.
#define QZ_SDK_SETTING_color_camera_rgb_mode (setRgbMode, BYREF)
#define QZ_SDK_SETTING_color_camera_resolution (setColorResolution, BYREF)
#define QZ_SDK_SETTING_color_camera_framerate (setFramerate, BYVAL)
#define QZ_SDK_SETTING_color_camera_brightness (setBrightness, BYVAL)
#define QZ_SDK_SETTING_tof_camera_mode (setTofMode, BYVAL)
#define QZ_SDK_SETTING_tof_camera_stream_mode (setStreamMode, BYVAL)
#define QZ_SDK_SETTING_tof_camera_distance_mode (setDistanceMode, BYVAL)
#define QZ_SDK_SETTING_tof_camera_resolution (setResolution, BYVAL)
#define QZ_SDK_SETTING_tof_camera_framerate (setFramerate, BYVAL)
#define QZ_SDK_SETTING_tof_camera_brightness (setBrightness, BYVAL)
#define QZ_SDK_SETTING_fisheye_cameras_resolution (setResolution, BYVAL)
#define QZ_SDK_SETTING_fisheye_cameras_framerate (setFramerate, BYVAL)
#define QZ_SDK_SETTING_fisheye_cameras_brightness (setBrightness, BYVAL)
#define QZ_SDK_SETTING_eyetracking_camera_resolution (setResolution, BYVAL)
#define QZ_SDK_SETTING_eyetracking_camera_framerate (setFramerate, BYVAL)
#define QZ_SDK_SETTING_eyetracking_camera_brightness (setBrightness, BYVAL)

#define QZ_SETTING_REQUEST(name) QZ_SDK_COLUMN_(QZ_SDK_FIRST2_, QZ_SDK_SETTING_##name)
#define QZ_SETTING_PASS(name) QZ_SDK_COLUMN_(QZ_SDK_SECOND2_, QZ_SDK_SETTING_##name)
#define QZ_SETTING_REQUEST_TEXT(name) QZ_SDK_TEXT_(QZ_SETTING_REQUEST(name))
#define QZ_SDK_FIRST2_(request, pass) request
#define QZ_SDK_SECOND2_(request, pass) pass
#define QZ_SDK_TEXT_(x) QZ_SDK_TEXT2_(x)
#define QZ_SDK_TEXT2_(x) #x

#endif  // QZ_STREAM_TYPES_H
