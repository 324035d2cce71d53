// P/Invoke declarations of the entry points that are not generated from the
// stream and settings tables (those are in Generated/Tables.g.cs). Every
// signature mirrors qzlib.h; C's 1-byte bool is marshalled as I1, and
// constant strings the library owns come back as IntPtr (never freed here).
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    internal static partial class Native
    {
        /// <summary>Resolved by the runtime as libqzlib.so (Linux), qzlib.dll (Windows).</summary>
        internal const string Library = "qzlib";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_devices(byte[] serialNumbers, out int count, int maxCount, double timeout);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_init([MarshalAs(UnmanagedType.LPStr)] string serialNumber,
                                           [MarshalAs(UnmanagedType.I1)] bool slam,
                                           [MarshalAs(UnmanagedType.I1)] bool clampStream,
                                           [MarshalAs(UnmanagedType.I1)] bool colorCamera,
                                           [MarshalAs(UnmanagedType.I1)] bool fisheyeCameras);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_uninit(int instanceId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_sleep(int instanceId, int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_wakeup(int instanceId);

        // ---- pose and motion samples

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_slam_data(int instanceId, out PoseData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_external_stream_data(int instanceId, out PoseData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_spheretrack_stream_data(int instanceId, out PoseData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_imu_sensor_data(int instanceId, out ImuData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_orientation_stream_data(int instanceId, out OrientationData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_event_stream_data(int instanceId, out EventData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_clamp_stream_data(int instanceId, out ClampData data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_slam_pose(int instanceId, out PoseData data, double time);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_slam_pose_at(int instanceId, out PoseData data, double timestamp);

        // ---- images: the copy records are passed as unmanaged buffers of their size

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_color_camera_data(int instanceId, IntPtr data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_tof_camera_data(int instanceId, IntPtr data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_color_camera_data_ref(int instanceId, out ColorImageDataRef data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_tof_camera_data_ref(int instanceId, out DepthImageDataRef data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_color_image_metadata(int instanceId, out int width, out int height);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_fisheye_cameras_data(int instanceId, IntPtr data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_eyetracking_camera_data(int instanceId, IntPtr data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_fisheye_cameras_data_ref(int instanceId, out FisheyeImagesDataRef data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_eyetracking_camera_data_ref(int instanceId, out EyetrackingImageDataRef data);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_fisheye_metadata(int instanceId, [Out] int[] widths, [Out] int[] heights);

        // ---- streams and settings by number

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_start_stream(int instanceId, int stream, [MarshalAs(UnmanagedType.LPStr)] string config);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_stop_stream(int instanceId, int stream);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_is_stream_started(int instanceId, int stream);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_camera_setting(int instanceId, int setting, double value);

        // ---- statistics, waiting, codes, version

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_stream_stats(int instanceId, int stream, out QZStreamStats stats);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_wait_for_sample(int instanceId, int stream, ulong afterSequence, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr qz_result_to_string(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_version();
    }
}
