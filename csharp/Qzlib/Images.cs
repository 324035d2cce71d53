using System;

namespace Qzlib
{
    /// <summary>A colour or depth image copied out of the library: the bytes are the caller's.</summary>
    public sealed class Image
    {
        public int Format;
        public int Width;
        public int Height;
        /// <summary>The image bytes (empty when the cached image held none).</summary>
        public byte[] Data;
        public double Timestamp;
        public long TimestampTicks;
        /// <summary>Depth only: metres per depth unit (0 for colour).</summary>
        public double Scale;
    }

    /// <summary>One grey-scale image of a fisheye or eye-tracking set, copied.</summary>
    public sealed class GrayImage
    {
        public int Width;
        public int Height;
        public byte[] Data;
    }

    /// <summary>A fisheye or eye-tracking image set, copied.</summary>
    public sealed class ImageSet
    {
        public GrayImage[] Images;
        public double Timestamp;
        public long TimestampTicks;
        /// <summary>Fisheye only: the set's frame number (0 for eye tracking).</summary>
        public long FrameNumber;
    }

    /// <summary>A colour or depth image borrowed from the library, no copy made.
    /// <see cref="Data"/> points at the library's own bytes and stays valid until the
    /// next Borrow of the same camera on the same device (from any thread) or the
    /// device's close, whichever comes first. Hand it to APIs that take a pointer and a
    /// length (Unity: Texture2D.LoadRawTextureData(IntPtr, int)), or copy it with
    /// Marshal.Copy; keep one borrowing thread per camera.</summary>
    public struct BorrowedImage
    {
        public IntPtr Data;
        public int Size;
        public int Format;
        public int Width;
        public int Height;
        public double Timestamp;
        public long TimestampTicks;
        public double Scale;
    }

    /// <summary>One image of a borrowed set: Width * Height bytes at Data (IntPtr.Zero
    /// when the image held none), valid as <see cref="BorrowedImage"/> is.</summary>
    public struct BorrowedGrayImage
    {
        public IntPtr Data;
        public int Width;
        public int Height;
    }

    /// <summary>A borrowed fisheye or eye-tracking set; lifetime as BorrowedImage.</summary>
    public sealed class BorrowedImageSet
    {
        public BorrowedGrayImage[] Images;
        public double Timestamp;
        public long TimestampTicks;
        public long FrameNumber;
    }
}
