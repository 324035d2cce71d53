// One clock: device time stamps to host steady-clock and wall-clock time.
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>The device's clock model (see qz_get_clock_model in qzlib.h).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QZClockModel
    {
        public long device_ns;
        public long host_ns;
        public long offset_ns;
        public double drift_ppm;
        public long error_ns;
        public long latency_ns;
        public ulong samples;
        public uint resets;
        public int usable;
        public int latency_set;
        public int reference_stream;
    }

    internal static partial class Native
    {
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_device_time_to_host(int instanceId, long deviceNs, out long hostNs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_device_time_to_wall(int instanceId, long deviceNs, out long wallNs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_get_clock_model(int instanceId, out QZClockModel model);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_clock_latency(int instanceId, int stream, long latencyNs);
    }

    public sealed partial class QzDevice
    {
        /// <summary>The host steady-clock time (ns) at which device time <paramref name="deviceNs"/>
        /// was captured. Throws QzException -6 while the device's clock model is not usable yet
        /// (the first clock call begins it).</summary>
        public long ToHostTime(long deviceNs)
        {
            long host;
            QzException.Check("qz_device_time_to_host", Native.qz_device_time_to_host(Id, deviceNs, out host));
            return host;
        }

        /// <summary>The same as wall-clock time (CLOCK_REALTIME ns).</summary>
        public long ToWallTime(long deviceNs)
        {
            long wall;
            QzException.Check("qz_device_time_to_wall", Native.qz_device_time_to_wall(Id, deviceNs, out wall));
            return wall;
        }

        /// <summary>The clock model as it stands; usable == 0 until it is.</summary>
        public QZClockModel Clock()
        {
            QZClockModel model;
            QzException.Check("qz_get_clock_model", Native.qz_get_clock_model(Id, out model));
            return model;
        }

        /// <summary>The known latency from capture to the host of one stream, or of the device
        /// (stream null); the mapping subtracts it. A negative value clears it.</summary>
        public void SetClockLatency(QzStream? stream, long latencyNs)
        {
            QzException.Check("qz_set_clock_latency", Native.qz_set_clock_latency(Id, stream.HasValue ? (int)stream.Value : -1, latencyNs));
        }
    }
}
