// Sample queues: every sample of a stream, in order, beside the latest-sample
// getters. The pops fill an unmanaged run of records, read back into the
// caller's array.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    internal static partial class Native
    {
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_enable_queue(int instanceId, int stream, int capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_disable_queue(int instanceId, int stream);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_queue_stats(int instanceId, int stream, out QZQueueStats stats);
    }

    /// <summary>A popped image with its queue entry (sequence number, store time).</summary>
    public sealed class QueuedImage
    {
        public Image Image;
        public QZSampleInfo Info;
    }

    public sealed partial class QzDevice
    {
        /// <summary>Gives the stream a queue of <paramref name="capacity"/> samples (1..2^20):
        /// from now on every sample stored while the stream runs is queued, the oldest
        /// dropped (and counted) when it is full. A new capacity keeps the newest samples.</summary>
        public void EnableQueue(QzStream stream, int capacity)
        {
            QzException.Check("qz_enable_queue", Native.qz_enable_queue(Id, (int)stream, capacity));
        }

        /// <summary>Discards the queue and wakes its blocked pops (which throw with -5).</summary>
        public void DisableQueue(QzStream stream)
        {
            QzException.Check("qz_disable_queue", Native.qz_disable_queue(Id, (int)stream));
        }

        public QZQueueStats GetQueueStats(QzStream stream)
        {
            QZQueueStats stats;
            QzException.Check("qz_get_queue_stats", Native.qz_get_queue_stats(Id, (int)stream, out stats));
            return stats;
        }

        private delegate int PopCall(int instanceId, IntPtr records, QZSampleInfo[] infos, int maxCount, int timeoutMs);

        // Pops up to records.Length samples, oldest first: the number popped, 0 when
        // timeoutMs passed first (0 polls, negative waits without limit). Throws
        // QzException -1 when the stream is not running (or stops while waiting) with
        // nothing queued, -5 when no queue is enabled, -9 when the device is closed.
        private int Pop<T>(string function, PopCall call, T[] records, QZSampleInfo[] infos, int timeoutMs) where T : struct
        {
            if (records == null) throw new ArgumentNullException(nameof(records));
            if (records.Length == 0) throw new ArgumentException("no room for a sample", nameof(records));
            if (infos != null && infos.Length < records.Length)
                throw new ArgumentException("fewer infos than records", nameof(infos));
            int size = Marshal.SizeOf(typeof(T));
            IntPtr run = Marshal.AllocHGlobal(size * records.Length);
            try
            {
                int count = QzException.Check(function, call(Id, run, infos, records.Length, timeoutMs));
                for (int k = 0; k < count; ++k) records[k] = (T)Marshal.PtrToStructure(run + k * size, typeof(T));
                return count;
            }
            finally
            {
                Marshal.FreeHGlobal(run);
            }
        }

        public int PopSlam(PoseData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_slam_data", Native.qz_pop_slam_data, records, infos, timeoutMs); }

        public int PopExternal(PoseData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_external_stream_data", Native.qz_pop_external_stream_data, records, infos, timeoutMs); }

        public int PopSpheretrack(PoseData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_spheretrack_stream_data", Native.qz_pop_spheretrack_stream_data, records, infos, timeoutMs); }

        public int PopImu(ImuData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_imu_sensor_data", Native.qz_pop_imu_sensor_data, records, infos, timeoutMs); }

        public int PopOrientation(OrientationData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_orientation_stream_data", Native.qz_pop_orientation_stream_data, records, infos, timeoutMs); }

        public int PopEvent(EventData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_event_stream_data", Native.qz_pop_event_stream_data, records, infos, timeoutMs); }

        public int PopClamp(ClampData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_clamp_stream_data", Native.qz_pop_clamp_stream_data, records, infos, timeoutMs); }

        public int PopGaze(GazeData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_gaze_stream_data", Native.qz_pop_gaze_stream_data, records, infos, timeoutMs); }

        public int PopGesture(GestureData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_gesture_stream_data", Native.qz_pop_gesture_stream_data, records, infos, timeoutMs); }

        public int PopGpsDistance(GPSDistanceData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0) { return Pop("qz_pop_gps_distance_stream_data", Native.qz_pop_gps_distance_stream_data, records, infos, timeoutMs); }

        public int PopTerrestrialMagnetism(TerrestrialMagnetismData[] records, QZSampleInfo[] infos = null, int timeoutMs = 0)
        {
            return Pop("qz_pop_terrestrial_magnetism_stream_data", Native.qz_pop_terrestrial_magnetism_stream_data, records, infos, timeoutMs);
        }

        /// <summary>Pops the oldest queued colour frame, copied; null when timeoutMs passed first.</summary>
        public QueuedImage PopColorImage(int timeoutMs = 0)
        {
            return PopImage("qz_pop_color_camera_data", Native.qz_pop_color_camera_data, timeoutMs, false);
        }

        /// <summary>Pops the oldest queued depth frame, copied; null when timeoutMs passed first.</summary>
        public QueuedImage PopDepthImage(int timeoutMs = 0)
        {
            return PopImage("qz_pop_tof_camera_data", Native.qz_pop_tof_camera_data, timeoutMs, true);
        }

        private QueuedImage PopImage(string function, PopCall call, int timeoutMs, bool depth)
        {
            var infos = new QZSampleInfo[1];
            // The scratch lock is not held while waiting: a blocked pop must not stall the copy getters.
            IntPtr record = Marshal.AllocHGlobal(ScratchSize);
            try
            {
                int count = QzException.Check(function, call(Id, record, infos, 1, timeoutMs));
                if (count == 0) return null;
                Type type = depth ? typeof(DepthImageData) : typeof(ColorImageData);
                int size = Marshal.ReadInt32(record, (int)Marshal.OffsetOf(type, "size"));
                Image image = depth ? DepthRecord(record, size) : ColorRecord(record, size);
                return new QueuedImage { Image = image, Info = infos[0] };
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
        }
    }
}
