// The simulator's control API, through the C shim the Python tests use too
// (the API itself is C++). Kinds are stream numbers.
using System.Runtime.InteropServices;

namespace Qzlib.Tests
{
    internal static class Sim
    {
        private const string Shim = "qzsim_shim";

        [DllImport(Shim, EntryPoint = "qzsim_shim_reset")]
        internal static extern int Reset();

        [DllImport(Shim, EntryPoint = "qzsim_shim_attach")]
        internal static extern int Attach(string serial, int[] kinds, int count);

        [DllImport(Shim, EntryPoint = "qzsim_shim_attach_recording")]
        internal static extern int AttachRecording(string path, double speed, int loop);

        [DllImport(Shim, EntryPoint = "qzsim_shim_write_events")]
        internal static extern int WriteEvents(string path, string serial, int count);

        [DllImport(Shim, EntryPoint = "qzsim_shim_set_generation")]
        internal static extern int SetGeneration(int on, double rateMultiplier);

        [DllImport(Shim, EntryPoint = "qzsim_shim_set_setting_answer")]
        internal static extern int SetSettingAnswer(string serial, int kind, string setting, int answer);

        [DllImport(Shim, EntryPoint = "qzsim_shim_setting_log")]
        internal static extern int SettingLog(string serial, int kind, string setting, out int intValue, out float floatValue);

        [DllImport(Shim, EntryPoint = "qzsim_shim_running_streams")]
        internal static extern int RunningStreams();

        [DllImport(Shim, EntryPoint = "qzsim_shim_deliver_pose")]
        internal static extern int DeliverPose(string serial, int kind, double[] position, double[] quaternion,
                                               double timestamp, long hostTimestamp, double confidence);

        [DllImport(Shim, EntryPoint = "qzsim_shim_deliver_imu")]
        internal static extern int DeliverImu(string serial, double[] accelerometer, double[] gyroscope, byte[] valid,
                                              double[] magnetometer, double temperature, double timestamp, long hostTimestamp);

        [DllImport(Shim, EntryPoint = "qzsim_shim_deliver_color")]
        internal static extern int DeliverColor(string serial, int format, long width, long height, byte[] bytes,
                                                uint size, double timestamp, long hostTimestamp);
    }
}
