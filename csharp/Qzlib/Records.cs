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
}
