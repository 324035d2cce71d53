// Sample queues: every sample of a stream, in order, beside the latest-sample
// getters. The pops fill an unmanaged run of records, read back into the
// caller's array.
using System;
using System.Collections.Generic;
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

    /// <summary>A queued sample with its queue entry (sequence number, store time),
    /// as the sample iterators hand them out.</summary>
    public struct Queued<T>
    {
        public T Sample;
        public QZSampleInfo Info;
    }

    public sealed partial class QzDevice
    {
        // Samples a pop of an iterator took but did not hand out before the loop
        // was left: the next pop or iterator of the stream hands them out first, so
        // none is lost, and GetQueueStats counts them as queued. Keyed by instance id
        // and pop entry point (two QzDevice objects may share an id).
        private static readonly Dictionary<KeyValuePair<int, string>, Queue<object>> held =
            new Dictionary<KeyValuePair<int, string>, Queue<object>>();

        private int TakeHeld<T>(string function, T[] records, QZSampleInfo[] infos)
        {
            lock (held)
            {
                Queue<object> queue;
                if (!held.TryGetValue(new KeyValuePair<int, string>(Id, function), out queue)) return 0;
                int count = 0;
                while (count < records.Length && queue.Count > 0)
                {
                    var sample = (Queued<T>)queue.Dequeue();
                    records[count] = sample.Sample;
                    if (infos != null) infos[count] = sample.Info;
                    ++count;
                }
                return count;
            }
        }

        private void Hold<T>(string function, T[] records, QZSampleInfo[] infos, int count)
        {
            lock (held)
            {
                var key = new KeyValuePair<int, string>(Id, function);
                Queue<object> queue;
                if (!held.TryGetValue(key, out queue)) held[key] = queue = new Queue<object>();
                for (int k = 0; k < count; ++k) queue.Enqueue(new Queued<T> { Sample = records[k], Info = infos[k] });
            }
        }

        private int HeldCount(QzStream stream)
        {
            int count = 0;
            lock (held)
            {
                foreach (var entry in held)
                    if (entry.Key.Key == Id && PopsOf(entry.Key.Value, stream)) count += entry.Value.Count;
            }
            return count;
        }

        // Drops what the iterators held for one stream of this id, or for all of them.
        private void DropHeld(QzStream? stream)
        {
            lock (held)
            {
                var gone = new List<KeyValuePair<int, string>>();
                foreach (var key in held.Keys)
                    if (key.Key == Id && (!stream.HasValue || PopsOf(key.Value, stream.Value))) gone.Add(key);
                foreach (var key in gone) held.Remove(key);
            }
        }

        // A stream's pops are qz_pop_<stem>_data and qz_pop_<stem>_data_ref.
        private static bool PopsOf(string function, QzStream stream)
        {
            string copy = "qz_pop_" + Native.Stem(stream) + "_data";
            return function == copy || function == copy + "_ref";
        }

        /// <summary>Gives the stream a queue of <paramref name="capacity"/> samples (1..2^20):
        /// from now on every sample stored while the stream runs is queued, the oldest
        /// dropped (and counted) when it is full. A new capacity keeps the newest samples.</summary>
        public void EnableQueue(QzStream stream, int capacity)
        {
            QzException.Check("qz_enable_queue", Native.qz_enable_queue(Id, (int)stream, capacity));
        }

        /// <summary>Discards the queue (with what an iterator held of it) and wakes its
        /// blocked pops (which throw with -5).</summary>
        public void DisableQueue(QzStream stream)
        {
            QzException.Check("qz_disable_queue", Native.qz_disable_queue(Id, (int)stream));
            DropHeld(stream);
        }

        /// <summary>The queue's counters. Samples an iterator took but did not hand out
        /// (see <see cref="ImuSamples"/>) count as queued, not yet popped.</summary>
        public QZQueueStats GetQueueStats(QzStream stream)
        {
            QZQueueStats stats;
            QzException.Check("qz_get_queue_stats", Native.qz_get_queue_stats(Id, (int)stream, out stats));
            int kept = HeldCount(stream);
            stats.queued += kept;
            stats.popped -= (ulong)kept;
            return stats;
        }

        private delegate int PopCall(int instanceId, IntPtr records, QZSampleInfo[] infos, int maxCount, int timeoutMs);

        // Pops up to records.Length samples, oldest first: the number popped, 0 when
        // timeoutMs passed first (0 polls, negative waits without limit). Throws
        // QzException -1 when the stream is not running (or stops while waiting) with
        // nothing queued, -5 when no queue is enabled, -9 when the device is closed.
        // Samples an iterator left behind come first (without asking the library).
        private int Pop<T>(string function, PopCall call, T[] records, QZSampleInfo[] infos, int timeoutMs) where T : struct
        {
            if (records == null) throw new ArgumentNullException(nameof(records));
            if (records.Length == 0) throw new ArgumentException("no room for a sample", nameof(records));
            if (infos != null && infos.Length < records.Length)
                throw new ArgumentException("fewer infos than records", nameof(infos));
            int kept = TakeHeld(function, records, infos);
            if (kept > 0) return kept;
            return PopFromLibrary(function, call, records, infos, timeoutMs);
        }

        private int PopFromLibrary<T>(string function, PopCall call, T[] records, QZSampleInfo[] infos, int timeoutMs) where T : struct
        {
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

        // The iterators: pop up to `batch` samples at a time and hand them out one by
        // one; what is not handed out when the loop is left (break, an exception: the
        // enumerator's Dispose) stays held for the next pop or iterator of the stream.
        private IEnumerable<Queued<T>> Iterate<T>(string function, PopCall call, int timeoutMs, int batch) where T : struct
        {
            if (batch <= 0) throw new ArgumentOutOfRangeException(nameof(batch));
            return IterateChecked<T>(function, call, timeoutMs, batch);
        }

        private IEnumerable<Queued<T>> IterateChecked<T>(string function, PopCall call, int timeoutMs, int batch) where T : struct
        {
            var one = new T[1];
            var oneInfo = new QZSampleInfo[1];
            T[] records = null;
            QZSampleInfo[] infos = null;
            while (true)
            {
                if (TakeHeld(function, one, oneInfo) == 1)
                {
                    yield return new Queued<T> { Sample = one[0], Info = oneInfo[0] };
                    continue;
                }
                if (records == null)
                {
                    records = new T[batch];
                    infos = new QZSampleInfo[batch];
                }
                int count = PopUntilEnd(ms => PopOrEnd(function, call, records, infos, ms), n => n == 0, timeoutMs);
                if (count <= 0) yield break;
                Hold(function, records, infos, count);
            }
        }

        // A pop for an iterator: 0 when the time-out passed, -1 when the stream stopped
        // with nothing left queued; either ends it.
        private int PopOrEnd<T>(string function, PopCall call, T[] records, QZSampleInfo[] infos, int timeoutMs) where T : struct
        {
            try
            {
                return PopFromLibrary(function, call, records, infos, timeoutMs);
            }
            catch (QzException e) when (e.Code == -1)
            {
                return -1;
            }
        }

        /// <summary>Every queued IMU sample in order, as it comes: ends when none came
        /// for timeoutMs (negative: never) or the stream stopped with nothing queued.
        /// Loses nothing: it pops up to <paramref name="batch"/> samples at a time, and
        /// those not handed out when the loop is left (break, an exception) stay with the
        /// device, handed out first by the stream's next pop or iterator and counted as
        /// queued by <see cref="GetQueueStats"/> meanwhile. The other streams' iterators
        /// (SlamSamples, ...) work the same way.</summary>
        public IEnumerable<Queued<ImuData>> ImuSamples(int timeoutMs = -1, int batch = 64) { return Iterate<ImuData>("qz_pop_imu_sensor_data", Native.qz_pop_imu_sensor_data, timeoutMs, batch); }

        public IEnumerable<Queued<PoseData>> SlamSamples(int timeoutMs = -1, int batch = 64) { return Iterate<PoseData>("qz_pop_slam_data", Native.qz_pop_slam_data, timeoutMs, batch); }

        public IEnumerable<Queued<PoseData>> ExternalSamples(int timeoutMs = -1, int batch = 64) { return Iterate<PoseData>("qz_pop_external_stream_data", Native.qz_pop_external_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<PoseData>> SpheretrackSamples(int timeoutMs = -1, int batch = 64) { return Iterate<PoseData>("qz_pop_spheretrack_stream_data", Native.qz_pop_spheretrack_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<OrientationData>> OrientationSamples(int timeoutMs = -1, int batch = 64) { return Iterate<OrientationData>("qz_pop_orientation_stream_data", Native.qz_pop_orientation_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<EventData>> EventSamples(int timeoutMs = -1, int batch = 64) { return Iterate<EventData>("qz_pop_event_stream_data", Native.qz_pop_event_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<ClampData>> ClampSamples(int timeoutMs = -1, int batch = 64) { return Iterate<ClampData>("qz_pop_clamp_stream_data", Native.qz_pop_clamp_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<GazeData>> GazeSamples(int timeoutMs = -1, int batch = 64) { return Iterate<GazeData>("qz_pop_gaze_stream_data", Native.qz_pop_gaze_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<GestureData>> GestureSamples(int timeoutMs = -1, int batch = 64) { return Iterate<GestureData>("qz_pop_gesture_stream_data", Native.qz_pop_gesture_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<GPSDistanceData>> GpsDistanceSamples(int timeoutMs = -1, int batch = 64) { return Iterate<GPSDistanceData>("qz_pop_gps_distance_stream_data", Native.qz_pop_gps_distance_stream_data, timeoutMs, batch); }

        public IEnumerable<Queued<TerrestrialMagnetismData>> TerrestrialMagnetismSamples(int timeoutMs = -1, int batch = 64)
        {
            return Iterate<TerrestrialMagnetismData>("qz_pop_terrestrial_magnetism_stream_data", Native.qz_pop_terrestrial_magnetism_stream_data, timeoutMs, batch);
        }

        /// <summary>Every queued colour frame in order, copied, as it comes; ends as
        /// <see cref="ImuSamples"/> does. It pops one frame at a time, so a loop left
        /// early leaves the rest queued.</summary>
        public IEnumerable<QueuedImage> ColorImages(int timeoutMs = -1) { return Images(QzStream.ColorCamera, timeoutMs); }

        /// <summary>Every queued depth frame in order, copied; as <see cref="ColorImages"/>.</summary>
        public IEnumerable<QueuedImage> DepthImages(int timeoutMs = -1) { return Images(QzStream.TofCamera, timeoutMs); }

        private IEnumerable<QueuedImage> Images(QzStream stream, int timeoutMs)
        {
            while (true)
            {
                QueuedImage image;
                try
                {
                    image = PopUntilEnd(ms => stream == QzStream.ColorCamera ? PopColorImage(ms) : PopDepthImage(ms),
                                        got => got == null, timeoutMs);
                }
                catch (QzException e) when (e.Code == -1)
                {
                    image = null;
                }
                if (image == null) yield break;
                yield return image;
            }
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
