// Generated from include/qz_streams.h and qzlib.h by csharp/gen/generate.cmake; do not edit.
// Regenerate with `cmake --build <build> --target csharp_sources` after changing the stream or settings tables.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>The device's streams, numbered as QZ_STREAM_* in qzlib.h (slot order).</summary>
    public enum QzStream
    {
        /// <summary>Slam (QZ_STREAM_* = 0).</summary>
        Slam = 0,
        /// <summary>Imu Sensor (QZ_STREAM_* = 1).</summary>
        ImuSensor = 1,
        /// <summary>Event Stream (QZ_STREAM_* = 2).</summary>
        EventStream = 2,
        /// <summary>Orientation Stream (QZ_STREAM_* = 3).</summary>
        OrientationStream = 3,
        /// <summary>Fisheye Cameras (QZ_STREAM_* = 4).</summary>
        FisheyeCameras = 4,
        /// <summary>Color Camera (QZ_STREAM_* = 5).</summary>
        ColorCamera = 5,
        /// <summary>Tof Camera (QZ_STREAM_* = 6).</summary>
        TofCamera = 6,
        /// <summary>Sgbm Camera (QZ_STREAM_* = 7).</summary>
        SgbmCamera = 7,
        /// <summary>EyeTracking Camera (QZ_STREAM_* = 8).</summary>
        EyetrackingCamera = 8,
        /// <summary>Gaze Stream (QZ_STREAM_* = 9).</summary>
        GazeStream = 9,
        /// <summary>Iris Stream (QZ_STREAM_* = 10).</summary>
        IrisStream = 10,
        /// <summary>Gesture Stream (QZ_STREAM_* = 11).</summary>
        GestureStream = 11,
        /// <summary>GPS Stream (QZ_STREAM_* = 12).</summary>
        GpsStream = 12,
        /// <summary>GPS Distance Stream (QZ_STREAM_* = 13).</summary>
        GpsDistanceStream = 13,
        /// <summary>Terrestrial Magnetism Stream (QZ_STREAM_* = 14).</summary>
        TerrestrialMagnetismStream = 14,
        /// <summary>External Stream (QZ_STREAM_* = 15).</summary>
        ExternalStream = 15,
        /// <summary>Mic Stream (QZ_STREAM_* = 16).</summary>
        MicStream = 16,
        /// <summary>Object Detector (QZ_STREAM_* = 17).</summary>
        ObjectDetector = 17,
        /// <summary>Object Detector RKNN3588 (QZ_STREAM_* = 18).</summary>
        ObjectDetectorRKNN3588 = 18,
        /// <summary>Device Status (QZ_STREAM_* = 19).</summary>
        DeviceStatusStream = 19,
        /// <summary>Clamp Stream (QZ_STREAM_* = 20).</summary>
        ClampStream = 20,
        /// <summary>Spheretrack Stream (QZ_STREAM_* = 21).</summary>
        SpheretrackStream = 21,
    }

    /// <summary>The library's result codes by name, as QZ_RESULT_TABLE in qzlib.h
    /// (QZ_ERR_INVALID_ID is ErrInvalidId); positive answers have no name.</summary>
    public enum QzResult
    {
        /// <summary>QZ_OK: success.</summary>
        Ok = 0,
        /// <summary>QZ_ERR_FAILED: failed on the device: no sample yet, stream or camera not running, or the SDK refused.</summary>
        ErrFailed = -1,
        /// <summary>QZ_ERR_NULL: a required pointer is NULL or a count is out of range.</summary>
        ErrNull = -2,
        /// <summary>QZ_ERR_TOO_LARGE: the image does not fit the caller's record.</summary>
        ErrTooLarge = -3,
        /// <summary>QZ_ERR_STREAM_RANGE: stream number out of range.</summary>
        ErrStreamRange = -4,
        /// <summary>QZ_ERR_NO_QUEUE: no sample queue enabled for this stream.</summary>
        ErrNoQueue = -5,
        /// <summary>QZ_ERR_NOT_READY: the device's clock model is not usable yet.</summary>
        ErrNotReady = -6,
        /// <summary>QZ_ERR_INVALID_ID: no open device has this instance id.</summary>
        ErrInvalidId = -9,
    }

    /// <summary>The camera settings, numbered as QZ_SETTING_* in qzlib.h (qz_set_camera_setting).</summary>
    public enum QzSetting
    {
        /// <summary>qz_set_color_camera_rgb_mode (QZ_SETTING_* = 0).</summary>
        ColorCameraRgbMode = 0,
        /// <summary>qz_set_color_camera_resolution (QZ_SETTING_* = 1).</summary>
        ColorCameraResolution = 1,
        /// <summary>qz_set_color_camera_framerate (QZ_SETTING_* = 2).</summary>
        ColorCameraFramerate = 2,
        /// <summary>qz_set_color_camera_brightness (QZ_SETTING_* = 3).</summary>
        ColorCameraBrightness = 3,
        /// <summary>qz_set_tof_camera_mode (QZ_SETTING_* = 4).</summary>
        TofCameraMode = 4,
        /// <summary>qz_set_tof_camera_stream_mode (QZ_SETTING_* = 5).</summary>
        TofCameraStreamMode = 5,
        /// <summary>qz_set_tof_camera_distance_mode (QZ_SETTING_* = 6).</summary>
        TofCameraDistanceMode = 6,
        /// <summary>qz_set_tof_camera_resolution (QZ_SETTING_* = 7).</summary>
        TofCameraResolution = 7,
        /// <summary>qz_set_tof_camera_framerate (QZ_SETTING_* = 8).</summary>
        TofCameraFramerate = 8,
        /// <summary>qz_set_tof_camera_brightness (QZ_SETTING_* = 9).</summary>
        TofCameraBrightness = 9,
        /// <summary>qz_set_fisheye_cameras_resolution (QZ_SETTING_* = 10).</summary>
        FisheyeCamerasResolution = 10,
        /// <summary>qz_set_fisheye_cameras_framerate (QZ_SETTING_* = 11).</summary>
        FisheyeCamerasFramerate = 11,
        /// <summary>qz_set_fisheye_cameras_brightness (QZ_SETTING_* = 12).</summary>
        FisheyeCamerasBrightness = 12,
        /// <summary>qz_set_eyetracking_camera_resolution (QZ_SETTING_* = 13).</summary>
        EyetrackingCameraResolution = 13,
        /// <summary>qz_set_eyetracking_camera_framerate (QZ_SETTING_* = 14).</summary>
        EyetrackingCameraFramerate = 14,
        /// <summary>qz_set_eyetracking_camera_brightness (QZ_SETTING_* = 15).</summary>
        EyetrackingCameraBrightness = 15,
    }

    internal static partial class Native
    {
        internal const int StreamCount = 22;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_slam_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_slam_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_imu_sensor_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_imu_sensor_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_event_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_event_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_orientation_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_orientation_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_fisheye_cameras_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_fisheye_cameras_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_color_camera_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_color_camera_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_tof_camera_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_tof_camera_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_sgbm_camera_init(int instanceId, [MarshalAs(UnmanagedType.LPStr)] string config);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_sgbm_camera_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_eyetracking_camera_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_eyetracking_camera_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gaze_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gaze_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_iris_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_iris_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gesture_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gesture_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gps_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gps_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gps_distance_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_gps_distance_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_terrestrial_magnetism_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_terrestrial_magnetism_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_external_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_external_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_mic_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_mic_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_object_detector_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_object_detector_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_object_detector_RKNN3588_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_object_detector_RKNN3588_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_device_status_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_device_status_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_clamp_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_clamp_stream_uninit(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_spheretrack_stream_init(int instanceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_spheretrack_stream_uninit(int instanceId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_color_camera_rgb_mode(int instanceId, int rgbMode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_color_camera_resolution(int instanceId, int resolution);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_color_camera_framerate(int instanceId, float framerate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_color_camera_brightness(int instanceId, int brightness);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_mode(int instanceId, int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_stream_mode(int instanceId, int streamMode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_distance_mode(int instanceId, int distanceMode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_resolution(int instanceId, int resolution);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_framerate(int instanceId, float framerate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_tof_camera_brightness(int instanceId, int brightness);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_fisheye_cameras_resolution(int instanceId, int resolution);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_fisheye_cameras_framerate(int instanceId, float framerate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_fisheye_cameras_brightness(int instanceId, int brightness);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_eyetracking_camera_resolution(int instanceId, int resolution);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_eyetracking_camera_framerate(int instanceId, float framerate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_eyetracking_camera_brightness(int instanceId, int brightness);

        /// <summary>qz_get_sgbm_camera_data(int, SgbmImageData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_sgbm_camera_data(int instanceId, IntPtr data);
        /// <summary>qz_get_sgbm_camera_data_ref(int, SgbmImageDataRef*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_sgbm_camera_data_ref(int instanceId, IntPtr data);
        /// <summary>qz_get_gaze_stream_data(int, GazeData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_gaze_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_iris_stream_data(int, IrisData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_iris_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_gesture_stream_data(int, GestureData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_gesture_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_gps_stream_data(int, ByteListData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_gps_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_gps_distance_stream_data(int, GPSDistanceData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_gps_distance_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_terrestrial_magnetism_stream_data(int, TerrestrialMagnetismData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_terrestrial_magnetism_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_mic_stream_data(int, MicData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_mic_stream_data(int instanceId, IntPtr data);
        /// <summary>qz_get_mic_stream_data_ref(int, MicDataRef*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_mic_stream_data_ref(int instanceId, IntPtr data);
        /// <summary>qz_get_object_detector_data(int, ObjectListData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_object_detector_data(int instanceId, IntPtr data);
        /// <summary>qz_get_object_detector_RKNN3588_data(int, Det2dObjectListData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_object_detector_RKNN3588_data(int instanceId, IntPtr data);
        /// <summary>qz_get_device_status_stream_data(int, ByteListData*).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_device_status_stream_data(int instanceId, IntPtr data);

        /// <summary>qz_pop_slam_data(int, PoseData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_slam_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_external_stream_data(int, PoseData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_external_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_spheretrack_stream_data(int, PoseData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_spheretrack_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_imu_sensor_data(int, ImuData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_imu_sensor_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_orientation_stream_data(int, OrientationData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_orientation_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_event_stream_data(int, EventData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_event_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_clamp_stream_data(int, ClampData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_clamp_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_color_camera_data(int, ColorImageData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_color_camera_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_tof_camera_data(int, DepthImageData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_tof_camera_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_color_camera_data_ref(int, ColorImageDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_color_camera_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_tof_camera_data_ref(int, DepthImageDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_tof_camera_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_fisheye_cameras_data(int, FisheyeImagesData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_fisheye_cameras_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_eyetracking_camera_data(int, EyetrackingImageData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_eyetracking_camera_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_fisheye_cameras_data_ref(int, FisheyeImagesDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_fisheye_cameras_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_eyetracking_camera_data_ref(int, EyetrackingImageDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_eyetracking_camera_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_sgbm_camera_data(int, SgbmImageData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_sgbm_camera_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_sgbm_camera_data_ref(int, SgbmImageDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_sgbm_camera_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_gaze_stream_data(int, GazeData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_gaze_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_iris_stream_data(int, IrisData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_iris_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_gesture_stream_data(int, GestureData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_gesture_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_gps_stream_data(int, ByteListData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_gps_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_gps_distance_stream_data(int, GPSDistanceData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_gps_distance_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_terrestrial_magnetism_stream_data(int, TerrestrialMagnetismData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_terrestrial_magnetism_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_mic_stream_data(int, MicData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_mic_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_mic_stream_data_ref(int, MicDataRef* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_mic_stream_data_ref(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_object_detector_data(int, ObjectListData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_object_detector_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_object_detector_RKNN3588_data(int, Det2dObjectListData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_object_detector_RKNN3588_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);
        /// <summary>qz_pop_device_status_stream_data(int, ByteListData* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_device_status_stream_data(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);

        internal static bool NeedsConfig(QzStream stream)
        {
            switch (stream)
            {
                case QzStream.SgbmCamera: return true;
                default: return false;
            }
        }

        internal static string DisplayName(QzStream stream)
        {
            switch (stream)
            {
                case QzStream.Slam: return "Slam";
                case QzStream.ImuSensor: return "Imu Sensor";
                case QzStream.EventStream: return "Event Stream";
                case QzStream.OrientationStream: return "Orientation Stream";
                case QzStream.FisheyeCameras: return "Fisheye Cameras";
                case QzStream.ColorCamera: return "Color Camera";
                case QzStream.TofCamera: return "Tof Camera";
                case QzStream.SgbmCamera: return "Sgbm Camera";
                case QzStream.EyetrackingCamera: return "EyeTracking Camera";
                case QzStream.GazeStream: return "Gaze Stream";
                case QzStream.IrisStream: return "Iris Stream";
                case QzStream.GestureStream: return "Gesture Stream";
                case QzStream.GpsStream: return "GPS Stream";
                case QzStream.GpsDistanceStream: return "GPS Distance Stream";
                case QzStream.TerrestrialMagnetismStream: return "Terrestrial Magnetism Stream";
                case QzStream.ExternalStream: return "External Stream";
                case QzStream.MicStream: return "Mic Stream";
                case QzStream.ObjectDetector: return "Object Detector";
                case QzStream.ObjectDetectorRKNN3588: return "Object Detector RKNN3588";
                case QzStream.DeviceStatusStream: return "Device Status";
                case QzStream.ClampStream: return "Clamp Stream";
                case QzStream.SpheretrackStream: return "Spheretrack Stream";
                default: return stream.ToString();
            }
        }

        /// <summary>The stream's stem in the C entry points (imu_sensor for qz_imu_sensor_init).</summary>
        internal static string Stem(QzStream stream)
        {
            switch (stream)
            {
                case QzStream.Slam: return "slam";
                case QzStream.ImuSensor: return "imu_sensor";
                case QzStream.EventStream: return "event_stream";
                case QzStream.OrientationStream: return "orientation_stream";
                case QzStream.FisheyeCameras: return "fisheye_cameras";
                case QzStream.ColorCamera: return "color_camera";
                case QzStream.TofCamera: return "tof_camera";
                case QzStream.SgbmCamera: return "sgbm_camera";
                case QzStream.EyetrackingCamera: return "eyetracking_camera";
                case QzStream.GazeStream: return "gaze_stream";
                case QzStream.IrisStream: return "iris_stream";
                case QzStream.GestureStream: return "gesture_stream";
                case QzStream.GpsStream: return "gps_stream";
                case QzStream.GpsDistanceStream: return "gps_distance_stream";
                case QzStream.TerrestrialMagnetismStream: return "terrestrial_magnetism_stream";
                case QzStream.ExternalStream: return "external_stream";
                case QzStream.MicStream: return "mic_stream";
                case QzStream.ObjectDetector: return "object_detector";
                case QzStream.ObjectDetectorRKNN3588: return "object_detector_RKNN3588";
                case QzStream.DeviceStatusStream: return "device_status_stream";
                case QzStream.ClampStream: return "clamp_stream";
                case QzStream.SpheretrackStream: return "spheretrack_stream";
                default: return stream.ToString();
            }
        }
    }

    public sealed partial class QzDevice
    {
        /// <summary>Camera setting qz_set_color_camera_rgb_mode; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetColorCameraRgbMode(int rgbMode) { CheckSetting("qz_set_color_camera_rgb_mode", Native.qz_set_color_camera_rgb_mode(Id, rgbMode)); }

        /// <summary>Camera setting qz_set_color_camera_resolution; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetColorCameraResolution(int resolution) { CheckSetting("qz_set_color_camera_resolution", Native.qz_set_color_camera_resolution(Id, resolution)); }

        /// <summary>Camera setting qz_set_color_camera_framerate; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetColorCameraFramerate(float framerate) { CheckSetting("qz_set_color_camera_framerate", Native.qz_set_color_camera_framerate(Id, framerate)); }

        /// <summary>Camera setting qz_set_color_camera_brightness; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetColorCameraBrightness(int brightness) { CheckSetting("qz_set_color_camera_brightness", Native.qz_set_color_camera_brightness(Id, brightness)); }

        /// <summary>Camera setting qz_set_tof_camera_mode; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraMode(int mode) { CheckSetting("qz_set_tof_camera_mode", Native.qz_set_tof_camera_mode(Id, mode)); }

        /// <summary>Camera setting qz_set_tof_camera_stream_mode; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraStreamMode(int streamMode) { CheckSetting("qz_set_tof_camera_stream_mode", Native.qz_set_tof_camera_stream_mode(Id, streamMode)); }

        /// <summary>Camera setting qz_set_tof_camera_distance_mode; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraDistanceMode(int distanceMode) { CheckSetting("qz_set_tof_camera_distance_mode", Native.qz_set_tof_camera_distance_mode(Id, distanceMode)); }

        /// <summary>Camera setting qz_set_tof_camera_resolution; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraResolution(int resolution) { CheckSetting("qz_set_tof_camera_resolution", Native.qz_set_tof_camera_resolution(Id, resolution)); }

        /// <summary>Camera setting qz_set_tof_camera_framerate; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraFramerate(float framerate) { CheckSetting("qz_set_tof_camera_framerate", Native.qz_set_tof_camera_framerate(Id, framerate)); }

        /// <summary>Camera setting qz_set_tof_camera_brightness; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetTofCameraBrightness(int brightness) { CheckSetting("qz_set_tof_camera_brightness", Native.qz_set_tof_camera_brightness(Id, brightness)); }

        /// <summary>Camera setting qz_set_fisheye_cameras_resolution; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetFisheyeCamerasResolution(int resolution) { CheckSetting("qz_set_fisheye_cameras_resolution", Native.qz_set_fisheye_cameras_resolution(Id, resolution)); }

        /// <summary>Camera setting qz_set_fisheye_cameras_framerate; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetFisheyeCamerasFramerate(float framerate) { CheckSetting("qz_set_fisheye_cameras_framerate", Native.qz_set_fisheye_cameras_framerate(Id, framerate)); }

        /// <summary>Camera setting qz_set_fisheye_cameras_brightness; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetFisheyeCamerasBrightness(int brightness) { CheckSetting("qz_set_fisheye_cameras_brightness", Native.qz_set_fisheye_cameras_brightness(Id, brightness)); }

        /// <summary>Camera setting qz_set_eyetracking_camera_resolution; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetEyetrackingCameraResolution(int resolution) { CheckSetting("qz_set_eyetracking_camera_resolution", Native.qz_set_eyetracking_camera_resolution(Id, resolution)); }

        /// <summary>Camera setting qz_set_eyetracking_camera_framerate; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetEyetrackingCameraFramerate(float framerate) { CheckSetting("qz_set_eyetracking_camera_framerate", Native.qz_set_eyetracking_camera_framerate(Id, framerate)); }

        /// <summary>Camera setting qz_set_eyetracking_camera_brightness; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetEyetrackingCameraBrightness(int brightness) { CheckSetting("qz_set_eyetracking_camera_brightness", Native.qz_set_eyetracking_camera_brightness(Id, brightness)); }

    }
}
