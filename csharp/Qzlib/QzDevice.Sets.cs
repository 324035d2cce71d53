// Matched sets: frames of several streams captured within a tolerance, with
// the pose at their time and the IMU samples between sets.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>One image of a set's frame; Data points into bytes valid until the next PopSet.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZSetImage
    {
        public IntPtr data;
        public uint size;
        public int width;
        public int height;
        public int format;
    }

    /// <summary>One frame of a matched set (see qz_pop_set).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZSetFrame
    {
        public int stream;
        public int image_count;
        public ulong sequence;
        public long stored_at_ns;
        public long device_ns;
        public long host_ns;
        public double scalar;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = QzLimits.MaxImages)] public QZSetImage[] images;
    }

    /// <summary>A matched set (see qz_pop_set); imu points at imu_count ImuData records.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZMatchedSet
    {
        public ulong number;
        public long device_ns;
        public long host_ns;
        public int frame_count;
        public int pose_valid;
        public PoseData pose;
        public IntPtr imu;
        public IntPtr imu_infos;
        public int imu_count;
        public int reserved;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public QZSetFrame[] frames;
    }

    /// <summary>What qz_get_set_stats reports.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZSetStats
    {
        public ulong sets;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = Native.StreamCount)] public ulong[] unmatched;
        public ulong imu_samples;
        public ulong imu_dropped;
        public ulong frames_dropped;
        public ulong poses_queried;
        public int enabled;
        public int pending;
    }

    internal static partial class Native
    {
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_enable_sets(int instanceId, int[] streams, int count, long toleranceNs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_disable_sets(int instanceId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_pop_set(int instanceId, IntPtr set, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_set_stats(int instanceId, out QZSetStats stats);
    }

    public sealed partial class QzDevice
    {
        /// <summary>Matched sets of these frame streams, captured within toleranceNs of one another;
        /// takes over those streams' queues and SLAM's and the IMU's.</summary>
        public void EnableSets(QzStream[] streams, long toleranceNs)
        {
            if (streams == null) throw new ArgumentNullException(nameof(streams));
            var numbers = new int[streams.Length];
            for (int i = 0; i < streams.Length; ++i) numbers[i] = (int)streams[i];
            QzException.Check("qz_enable_sets", Native.qz_enable_sets(Id, numbers, numbers.Length, toleranceNs));
        }

        public void DisableSets()
        {
            QzException.Check("qz_disable_sets", Native.qz_disable_sets(Id));
        }

        /// <summary>The next set, or false when timeoutMs passed first (0 polls, negative waits
        /// without limit). Its image pointers and IMU slice stay valid until the next PopSet.
        /// Throws QzException -1 when a named stream is not running, -5 when sets are off.</summary>
        public bool PopSet(out QZMatchedSet set, int timeoutMs)
        {
            IntPtr room = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(QZMatchedSet)));
            try
            {
                int r = QzException.Check("qz_pop_set", Native.qz_pop_set(Id, room, timeoutMs));
                set = r == 1 ? (QZMatchedSet)Marshal.PtrToStructure(room, typeof(QZMatchedSet)) : default(QZMatchedSet);
                return r == 1;
            }
            finally
            {
                Marshal.FreeHGlobal(room);
            }
        }

        public QZSetStats GetSetStats()
        {
            QZSetStats stats;
            QzException.Check("qz_get_set_stats", Native.qz_get_set_stats(Id, out stats));
            return stats;
        }
    }
}
