// The records of qzlib.h, field for field and byte for byte. Field names are
// the C names, so a record reads like its C declaration; the layout test
// checks every size and offset against the ones qzlib.h asserts.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>Capacities of the fixed-size records (qzlib.h).</summary>
    public static class QzLimits
    {
        public const int ColorImageCapacity = 4915200;
        public const int GrayScaleImageCapacity = 307200;
        public const int MaxImages = 4;
        public const int SerialSlotSize = 100;
        public const int MicDataCapacity = 192000;
        public const int ObjectLabelSize = 64;
    }

    /// <summary>A pose (SLAM, external stream, sphere tracking). Quaternion (w, x, y, z).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct PoseData
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] position;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public double[] quaternion;
        /// <summary>Seconds.</summary>
        public double timestamp;
        /// <summary>Nanoseconds, same clock.</summary>
        public long timestamp_ticks;
        /// <summary>The pose's confidence.</summary>
        public double scalar;
    }

    /// <summary>An IMU sample. Packed: several fields lie at odd offsets.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct ImuData
    {
        /// <summary>Accelerometer.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] vector1;
        /// <summary>Gyroscope.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] vector2;
        /// <summary>Validity of accelerometer, gyroscope, magnetometer.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] flags;
        /// <summary>Magnetometer.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] vector3;
        /// <summary>Temperature.</summary>
        public double scalar;
        public double timestamp;
        public long timestamp_ticks;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct OrientationData
    {
        /// <summary>(w, x, y, z).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public double[] quaternion;
        /// <summary>Row-major 3x3.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public double[] rotation;
        public double timestamp;
        public long timestamp_ticks;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct EventData
    {
        public double timestamp;
        public long timestamp_ticks;
        public long code;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct ClampData
    {
        public double value0;
        public double value1;
    }

    /// <summary>The colour copy record (4.9 MB). QzDevice fills it in unmanaged memory and
    /// hands out ColorImage instead; the struct states the layout.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ColorImageData
    {
        public int format;
        public int width;
        public int height;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.ColorImageCapacity)] public byte[] data;
        public uint size;
        public double timestamp;
        public long timestamp_ticks;
    }

    /// <summary>The depth copy record (4.9 MB); see ColorImageData.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct DepthImageData
    {
        public int format;
        public int width;
        public int height;
        /// <summary>Metres per depth unit.</summary>
        public double scalar;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.ColorImageCapacity)] public byte[] data;
        public uint size;
        public double timestamp;
        public long timestamp_ticks;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct ColorImageDataRef
    {
        /// <summary>The library's bytes: valid until the next reference call for this camera on this device.</summary>
        public IntPtr data;
        public uint size;
        public int format;
        public int width;
        public int height;
        public double timestamp;
        public long timestamp_ticks;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct DepthImageDataRef
    {
        public IntPtr data;
        public uint size;
        public int format;
        public int width;
        public int height;
        public double scalar;
        public double timestamp;
        public long timestamp_ticks;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct GrayScaleImageData
    {
        public int width;
        public int height;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.GrayScaleImageCapacity)] public byte[] data;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct FisheyeImagesData
    {
        public double timestamp;
        public long timestamp_ticks;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MaxImages)] public GrayScaleImageData[] images;
        /// <summary>The set's frame number.</summary>
        public long trailing_value;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct EyetrackingImageData
    {
        public double timestamp;
        public long timestamp_ticks;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MaxImages)] public GrayScaleImageData[] images;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct GrayScaleImageDataRef
    {
        public IntPtr data;
        public int width;
        public int height;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct FisheyeImagesDataRef
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MaxImages)] public GrayScaleImageDataRef[] images;
        public int image_count;
        public double timestamp;
        public long timestamp_ticks;
        public long trailing_value;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct EyetrackingImageDataRef
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MaxImages)] public GrayScaleImageDataRef[] images;
        public int image_count;
        public double timestamp;
        public long timestamp_ticks;
    }

    /// <summary>What qz_get_stream_stats reports of one stream.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZStreamStats
    {
        public int started;
        public int has_data;
        public ulong samples_since_start;
        public ulong sequence;
        public ulong dropped_while_stopped;
        /// <summary>Host steady clock (CLOCK_MONOTONIC) when the cached sample was stored, ns; 0 unknown.</summary>
        public long stored_at_ns;
    }

    /// <summary>The number and store time of a sample (see qz_get_stream_stats).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZSampleInfo
    {
        public ulong sequence;
        public long stored_at_ns;
    }

    /// <summary>What qz_get_queue_stats reports of one stream's sample queue.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZQueueStats
    {
        public int capacity;
        public int queued;
        public ulong dropped;
        public ulong pushed;
        public ulong popped;
        public int waiting;
        public int running;
    }

    /// <summary>A microphone sample: interleaved 16-bit PCM. (The SGBM camera's records are ColorImageData and ColorImageDataRef.)</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct MicData
    {
        public double timestamp;
        public long timestamp_ticks;
        public uint size;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MicDataCapacity)] public byte[] data;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct MicDataRef
    {
        public IntPtr data;
        public uint size;
        public double timestamp;
        public long timestamp_ticks;
    }

    /// <summary>The device's 728-byte eye record.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct GazeData
    {
        public double timestamp;
        public long timestamp_ticks;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] gaze_origin;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] gaze_direction;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public double[] pupil_diameter;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public double[] openness;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 632)] public byte[] reserved;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct GestureData
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 10)] public double[] values;
        public ulong sequence;
        public long stored_at_ns;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct GPSDistanceData
    {
        public double distance;
        public byte valid;
        public ulong sequence;
        public long stored_at_ns;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct TerrestrialMagnetismData
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public double[] field;
        public double heading;
        public double timestamp;
    }

    /// <summary>A byte list into the caller's buffer (GPS, device status).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ByteListData
    {
        public IntPtr data;
        public uint capacity;
        public uint size;
        public ulong sequence;
        public long stored_at_ns;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct IrisData
    {
        public IntPtr left_iris;
        public IntPtr right_iris;
        public uint left_capacity;
        public uint right_capacity;
        public uint left_size;
        public uint right_size;
        public long user_id;
        public ulong sequence;
        public long stored_at_ns;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct KeypointData
    {
        public double x;
        public double y;
        public double score;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct ObjectData
    {
        public int class_id;
        public int track_id;
        public double confidence;
        public double x;
        public double y;
        public double width;
        public double height;
        public uint keypoint_count;
        public uint label_length;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.ObjectLabelSize)] public byte[] label;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Det2dObjectData
    {
        public int class_id;
        public float confidence;
        public float x;
        public float y;
        public float width;
        public float height;
        public uint keypoint_count;
        public uint label_length;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.ObjectLabelSize)] public byte[] label;
    }

    /// <summary>The objects of one detector sample: objects and keypoints point at caller arrays.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ObjectListData
    {
        public IntPtr objects;
        public IntPtr keypoints;
        public uint object_capacity;
        public uint keypoint_capacity;
        public uint object_count;
        public uint max_keypoint_count;
        public ulong sequence;
        public long stored_at_ns;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Det2dObjectListData
    {
        public IntPtr objects;
        public IntPtr keypoints;
        public uint object_capacity;
        public uint keypoint_capacity;
        public uint object_count;
        public uint max_keypoint_count;
        public ulong sequence;
        public long stored_at_ns;
    }
}
