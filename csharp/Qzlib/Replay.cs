// The end of a replayed recording, for the iterators. The simulated SDK
// says where a replay is through its own C entry point
// (qzsim_playback_position in qzsim.h); a vendor SDK has none, and a live
// device never ends.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    public sealed partial class QzDevice
    {
        // The simulator's QzsimPlaybackPosition; its layout only grows at the end.
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        private struct PlaybackPosition
        {
            public double durationS;
            public double positionS;
            public double speed;
            public ulong loops;
            public int loop;
            public int playing;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string name;
            public int ended;
            public int paused;
        }

        [DllImport("qzsdk", EntryPoint = "qzsim_playback_position")]
        private static extern int QzsimPlaybackPosition(string serial, ref PlaybackPosition position, UIntPtr size);

        private const int EndSliceMs = 50;  // how often an iterator asks whether the replay ended

        /// <summary>When true, the sample iterators (ImuSamples, ..., ColorImages) also end
        /// once a recording the simulator replays without looping has played its last
        /// sample and everything it queued was handed out, instead of waiting for ever
        /// after it. A live device never ends them.</summary>
        public bool EndAtReplayEnd { get; set; }

        /// <summary>True when this device is a recording the simulator replays without
        /// looping and it has played its last sample; false for a live device, a looping
        /// replay and an SDK without playback.</summary>
        public bool ReplayEnded
        {
            get
            {
                try
                {
                    var position = new PlaybackPosition();
                    int answer = QzsimPlaybackPosition(Serial, ref position, (UIntPtr)Marshal.SizeOf(typeof(PlaybackPosition)));
                    return answer == 1 && position.ended != 0;
                }
                catch (Exception e) when (e is EntryPointNotFoundException || e is DllNotFoundException)
                {
                    return false;
                }
            }
        }

        // A pop for an iterator that may end at the end of a replay: in slices, and
        // once the replay has ended (asked before the pop, so that what it played is
        // queued by then) an empty pop ends the iterator.
        private T PopUntilEnd<T>(Func<int, T> pop, Func<T, bool> empty, int timeoutMs)
        {
            if (!EndAtReplayEnd) return pop(timeoutMs);
            var waited = System.Diagnostics.Stopwatch.StartNew();
            while (true)
            {
                long left = timeoutMs < 0 ? long.MaxValue : Math.Max(0, timeoutMs - waited.ElapsedMilliseconds);
                int step = (int)Math.Min(EndSliceMs, left);
                bool ended = ReplayEnded;
                T got = pop(step);
                if (!empty(got) || ended || left <= step) return got;
            }
        }
    }
}
