using System;

namespace Qzlib
{
    /// <summary>A byte-list sample (GPS: an NMEA sentence; device status), copied.</summary>
    public sealed class ByteList
    {
        public byte[] Data;
        /// <summary>The sample's number (the statistics' numbering).</summary>
        public ulong Sequence;
        /// <summary>Host steady clock when the library stored it, ns.</summary>
        public long StoredAtNs;
    }

    /// <summary>An iris sample: both iris byte lists and the user id.</summary>
    public sealed class IrisSample
    {
        public byte[] Left;
        public byte[] Right;
        public long UserId;
        public ulong Sequence;
        public long StoredAtNs;
    }

    /// <summary>Microphone audio, copied: interleaved signed 16-bit PCM.</summary>
    public sealed class AudioSample
    {
        public byte[] Data;
        public double Timestamp;
        public long TimestampTicks;
    }

    /// <summary>Microphone audio borrowed from the library: Size bytes at Data, valid until
    /// the next BorrowMic on the same device or its close (as BorrowedImage).</summary>
    public struct BorrowedAudio
    {
        public IntPtr Data;
        public int Size;
        public double Timestamp;
        public long TimestampTicks;
    }

    /// <summary>One detected object with its keypoints. The RKNN3588 detector reports no
    /// track id (TrackId 0) and single-precision values, widened here.</summary>
    public sealed class DetectedObject
    {
        public int ClassId;
        public int TrackId;
        public double Confidence;
        public double X;
        public double Y;
        public double Width;
        public double Height;
        public string Label;
        public KeypointData[] Keypoints;
    }

    /// <summary>The objects of one detector sample.</summary>
    public sealed class ObjectList
    {
        public DetectedObject[] Objects;
        public ulong Sequence;
        public long StoredAtNs;
    }
}
