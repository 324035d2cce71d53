using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>One open device, by its instance id.
    ///
    /// Threading follows the library: getters, settings, statistics and waits may run
    /// on any threads at once; one thread at a time starts and stops a given device's
    /// streams and closes it. Opening a serial number that is already open gives a
    /// second QzDevice for the same id; closing either closes the device. There is no
    /// finalizer that closes the device: call Dispose (or use `using`).</summary>
    public sealed partial class QzDevice : IDisposable
    {
        /// <summary>The library's instance id.</summary>
        public int Id { get; }
        public string Serial { get; }
        public bool IsClosed { get; private set; }

        // Unmanaged scratch for the copy records (up to 4.9 MB), made on first use;
        // copies on one device take turns on it.
        private readonly object scratchLock = new object();
        private IntPtr scratch = IntPtr.Zero;
        private static readonly int ScratchSize = Math.Max(Marshal.SizeOf(typeof(DepthImageData)),
                                                           Marshal.SizeOf(typeof(ColorImageData)));

        private QzDevice(int id, string serial)
        {
            Id = id;
            Serial = serial;
        }

        /// <summary>Opens the device with this serial number and starts the selected streams.</summary>
        /// <exception cref="QzNoDeviceException">no attached device has that serial number</exception>
        /// <exception cref="QzException">opening failed (-1)</exception>
        public static QzDevice Open(string serial, bool slam = false, bool clamp = false, bool color = false,
                                    bool fisheye = false)
        {
            if (serial == null) throw new ArgumentNullException(nameof(serial));
            int code = Native.qz_init(serial, slam, clamp, color, fisheye);
            if (code == -9) throw new QzNoDeviceException(serial);
            QzException.Check("qz_init", code);
            return new QzDevice(code, serial);
        }

        /// <summary>Opens the first attached device.</summary>
        public static QzDevice OpenFirst(bool slam = false, bool clamp = false, bool color = false, bool fisheye = false)
        {
            string[] serials = Qz.Devices();
            if (serials.Length == 0) throw new QzNoDeviceException("(any)");
            return Open(serials[0], slam, clamp, color, fisheye);
        }

        /// <summary>Stops every stream and closes the device. A second close does nothing.</summary>
        public void Close()
        {
            if (IsClosed) return;
            int code = Native.qz_uninit(Id);
            IsClosed = true;
            FreeScratch();
            DropHeld(null);
            // -9: somebody else closed this id already; the device is gone either way.
            if (code != 0 && code != -9) throw new QzException(code, "qz_uninit");
        }

        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        ~QzDevice() { FreeScratch(); }

        private void FreeScratch()
        {
            lock (scratchLock)
            {
                if (scratch != IntPtr.Zero) Marshal.FreeHGlobal(scratch);
                scratch = IntPtr.Zero;
            }
        }

        // ---- streams

        /// <summary>Starts a stream; the SGBM camera needs its configuration text.</summary>
        /// <exception cref="QzRefusedException">the stream did not start</exception>
        public void Start(QzStream stream, string config = null)
        {
            bool needsConfig = Native.NeedsConfig(stream);
            if (needsConfig && config == null)
                throw new ArgumentException(Native.DisplayName(stream) + " needs a configuration text", nameof(config));
            if (!needsConfig && config != null)
                throw new ArgumentException(Native.DisplayName(stream) + " takes no configuration", nameof(config));
            if (Native.qz_start_stream(Id, (int)stream, config) != 1)
                throw new QzRefusedException("start " + stream, Native.DisplayName(stream) + " did not start");
        }

        /// <exception cref="QzRefusedException">the stream did not stop</exception>
        public void Stop(QzStream stream)
        {
            if (Native.qz_stop_stream(Id, (int)stream) != 1)
                throw new QzRefusedException("stop " + stream, Native.DisplayName(stream) + " did not stop");
        }

        /// <summary>Whether the stream is started (qz_is_stream_started).</summary>
        public bool IsStarted(QzStream stream)
        {
            return QzException.Check("qz_is_stream_started", Native.qz_is_stream_started(Id, (int)stream)) == 1;
        }

        /// <summary>A camera setting by number (qz_set_camera_setting): the frame rates take the value as a
        /// float, the others as an int (a value that is not a whole number throws QzException, -2).
        /// Throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>
        public void SetCameraSetting(QzSetting setting, double value)
        {
            CheckSetting("qz_set_camera_setting", Native.qz_set_camera_setting(Id, (int)setting, value));
        }

        public QZStreamStats GetStreamStats(QzStream stream)
        {
            QZStreamStats stats;
            QzException.Check("qz_get_stream_stats", Native.qz_get_stream_stats(Id, (int)stream, out stats));
            return stats;
        }

        /// <summary>Blocks until the stream caches a sample numbered above <paramref name="afterSequence"/>
        /// (see QZStreamStats.sequence): true; false when <paramref name="timeoutMs"/> passed first
        /// (negative: no limit). Throws QzException (-1) when the stream is not started or stops meanwhile.</summary>
        public bool WaitForSample(QzStream stream, ulong afterSequence = 0, int timeoutMs = -1)
        {
            return QzException.Check("qz_wait_for_sample",
                                     Native.qz_wait_for_sample(Id, (int)stream, afterSequence, timeoutMs)) == 1;
        }

        // ---- power

        public void Sleep(int level = 0) { QzException.Check("qz_sleep", Native.qz_sleep(Id, level)); }

        public void Wakeup() { QzException.Check("qz_wakeup", Native.qz_wakeup(Id)); }

        // ---- pose and motion samples (QzException -1 until a sample came)

        public PoseData GetSlam() { PoseData d; QzException.Check("qz_get_slam_data", Native.qz_get_slam_data(Id, out d)); return d; }

        public PoseData GetExternal() { PoseData d; QzException.Check("qz_get_external_stream_data", Native.qz_get_external_stream_data(Id, out d)); return d; }

        public PoseData GetSpheretrack() { PoseData d; QzException.Check("qz_get_spheretrack_stream_data", Native.qz_get_spheretrack_stream_data(Id, out d)); return d; }

        public ImuData GetImu() { ImuData d; QzException.Check("qz_get_imu_sensor_data", Native.qz_get_imu_sensor_data(Id, out d)); return d; }

        public OrientationData GetOrientation() { OrientationData d; QzException.Check("qz_get_orientation_stream_data", Native.qz_get_orientation_stream_data(Id, out d)); return d; }

        public EventData GetEvent() { EventData d; QzException.Check("qz_get_event_stream_data", Native.qz_get_event_stream_data(Id, out d)); return d; }

        public ClampData GetClamp() { ClampData d; QzException.Check("qz_get_clamp_stream_data", Native.qz_get_clamp_stream_data(Id, out d)); return d; }

        /// <summary>The SDK's pose prediction <paramref name="time"/> seconds ahead.</summary>
        public PoseData GetSlamPose(double time = 0.0) { PoseData d; QzException.Check("qz_get_slam_pose", Native.qz_get_slam_pose(Id, out d, time)); return d; }

        public PoseData GetSlamPoseAt(double timestamp) { PoseData d; QzException.Check("qz_get_slam_pose_at", Native.qz_get_slam_pose_at(Id, out d, timestamp)); return d; }

        // ---- images, copied (safe from any number of threads)

        private static readonly int ColorFormatAt = Offset(typeof(ColorImageData), "format");
        private static readonly int ColorWidthAt = Offset(typeof(ColorImageData), "width");
        private static readonly int ColorHeightAt = Offset(typeof(ColorImageData), "height");
        private static readonly int ColorDataAt = Offset(typeof(ColorImageData), "data");
        private static readonly int ColorTimestampAt = Offset(typeof(ColorImageData), "timestamp");
        private static readonly int ColorTicksAt = Offset(typeof(ColorImageData), "timestamp_ticks");
        private static readonly int DepthFormatAt = Offset(typeof(DepthImageData), "format");
        private static readonly int DepthWidthAt = Offset(typeof(DepthImageData), "width");
        private static readonly int DepthHeightAt = Offset(typeof(DepthImageData), "height");
        private static readonly int DepthScaleAt = Offset(typeof(DepthImageData), "scalar");
        private static readonly int DepthDataAt = Offset(typeof(DepthImageData), "data");
        private static readonly int DepthTimestampAt = Offset(typeof(DepthImageData), "timestamp");
        private static readonly int DepthTicksAt = Offset(typeof(DepthImageData), "timestamp_ticks");
        private static readonly int SetImagesAt = Offset(typeof(FisheyeImagesData), "images");
        private static readonly int SetTicksAt = Offset(typeof(FisheyeImagesData), "timestamp_ticks");
        private static readonly int FisheyeFrameAt = Offset(typeof(FisheyeImagesData), "trailing_value");
        private static readonly int GrayDataAt = Offset(typeof(GrayScaleImageData), "data");
        private static readonly int GraySize = Marshal.SizeOf(typeof(GrayScaleImageData));

        private static int Offset(Type record, string field) { return (int)Marshal.OffsetOf(record, field); }

        private delegate int CopyCall(int id, IntPtr record);

        private T WithScratch<T>(Func<IntPtr, T> use)
        {
            lock (scratchLock)
            {
                if (IsClosed) throw new QzException(-9, "copy");
                if (scratch == IntPtr.Zero) scratch = Marshal.AllocHGlobal(ScratchSize);
                return use(scratch);
            }
        }

        private static byte[] CopyBytes(IntPtr from, int count)
        {
            var bytes = new byte[Math.Max(count, 0)];
            if (count > 0) Marshal.Copy(from, bytes, 0, count);
            return bytes;
        }

        /// <summary>The latest colour frame, copied. QzException -1 until a frame came, -3 when it
        /// exceeds the copy record.</summary>
        public Image GetColorImage()
        {
            return WithScratch(record => ColorRecord(record, QzException.Check("qz_get_color_camera_data", Native.qz_get_color_camera_data(Id, record))));
        }

        /// <summary>The latest depth frame, copied; see GetColorImage.</summary>
        public Image GetDepthImage()
        {
            return WithScratch(record => DepthRecord(record, QzException.Check("qz_get_tof_camera_data", Native.qz_get_tof_camera_data(Id, record))));
        }

        // A filled colour (or SGBM) copy record holding `size` bytes. The time stamps are
        // written only with bytes, so without them they read 0 rather than stale memory.
        private static Image ColorRecord(IntPtr record, int size)
        {
            return new Image
            {
                Format = Marshal.ReadInt32(record, ColorFormatAt),
                Width = Marshal.ReadInt32(record, ColorWidthAt),
                Height = Marshal.ReadInt32(record, ColorHeightAt),
                Data = CopyBytes(record + ColorDataAt, size),
                Timestamp = size > 0 ? ReadDouble(record, ColorTimestampAt) : 0,
                TimestampTicks = size > 0 ? Marshal.ReadInt64(record, ColorTicksAt) : 0,
            };
        }

        private static Image DepthRecord(IntPtr record, int size)
        {
            return new Image
            {
                Format = Marshal.ReadInt32(record, DepthFormatAt),
                Width = Marshal.ReadInt32(record, DepthWidthAt),
                Height = Marshal.ReadInt32(record, DepthHeightAt),
                Scale = ReadDouble(record, DepthScaleAt),
                Data = CopyBytes(record + DepthDataAt, size),
                Timestamp = size > 0 ? ReadDouble(record, DepthTimestampAt) : 0,
                TimestampTicks = size > 0 ? Marshal.ReadInt64(record, DepthTicksAt) : 0,
            };
        }

        public ImageSet GetFisheyeImages() { return CopySet("qz_get_fisheye_cameras_data", Native.qz_get_fisheye_cameras_data, true); }

        public ImageSet GetEyetrackingImages() { return CopySet("qz_get_eyetracking_camera_data", Native.qz_get_eyetracking_camera_data, false); }

        private ImageSet CopySet(string function, CopyCall call, bool fisheye)
        {
            return WithScratch(record =>
            {
                // Entries the library does not fill keep what they held: clear the sizes so
                // that the images it copied are exactly those with a size.
                for (int k = 0; k < QzLimits.MaxImages; ++k)
                {
                    Marshal.WriteInt64(record, SetImagesAt + k * GraySize, 0);
                }
                QzException.Check(function, call(Id, record));
                // Positions are kept: an image without bytes in the middle of a set stays an empty entry.
                int count = 0;
                for (int k = 0; k < QzLimits.MaxImages; ++k)
                    if (Marshal.ReadInt32(record + SetImagesAt + k * GraySize, 0) > 0) count = k + 1;
                var images = new GrayImage[count];
                for (int k = 0; k < count; ++k)
                {
                    IntPtr entry = record + SetImagesAt + k * GraySize;
                    int width = Marshal.ReadInt32(entry, 0), height = Marshal.ReadInt32(entry, 4);
                    int bytes = width > 0 && height > 0 ? width * height : 0;
                    images[k] = new GrayImage { Width = width, Height = height, Data = CopyBytes(entry + GrayDataAt, bytes) };
                }
                return new ImageSet
                {
                    Images = images,
                    Timestamp = ReadDouble(record, 0),
                    TimestampTicks = Marshal.ReadInt64(record, SetTicksAt),
                    FrameNumber = fisheye ? Marshal.ReadInt64(record, FisheyeFrameAt) : 0,
                };
            });
        }

        private static double ReadDouble(IntPtr at, int offset)
        {
            return BitConverter.Int64BitsToDouble(Marshal.ReadInt64(at, offset));
        }

        // ---- images, borrowed (no copy; see BorrowedImage for the lifetime)

        public BorrowedImage BorrowColorImage()
        {
            ColorImageDataRef r;
            int size = QzException.Check("qz_get_color_camera_data_ref", Native.qz_get_color_camera_data_ref(Id, out r));
            return new BorrowedImage
            {
                Data = size > 0 ? r.data : IntPtr.Zero, Size = size, Format = r.format, Width = r.width,
                Height = r.height, Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks,
            };
        }

        public BorrowedImage BorrowDepthImage()
        {
            DepthImageDataRef r;
            int size = QzException.Check("qz_get_tof_camera_data_ref", Native.qz_get_tof_camera_data_ref(Id, out r));
            return new BorrowedImage
            {
                Data = size > 0 ? r.data : IntPtr.Zero, Size = size, Format = r.format, Width = r.width,
                Height = r.height, Scale = r.scalar, Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks,
            };
        }

        public BorrowedImageSet BorrowFisheyeImages()
        {
            FisheyeImagesDataRef r;
            int count = QzException.Check("qz_get_fisheye_cameras_data_ref", Native.qz_get_fisheye_cameras_data_ref(Id, out r));
            return new BorrowedImageSet
            {
                Images = Borrowed(r.images, count), Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks,
                FrameNumber = r.trailing_value,
            };
        }

        public BorrowedImageSet BorrowEyetrackingImages()
        {
            EyetrackingImageDataRef r;
            int count = QzException.Check("qz_get_eyetracking_camera_data_ref", Native.qz_get_eyetracking_camera_data_ref(Id, out r));
            return new BorrowedImageSet { Images = Borrowed(r.images, count), Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks };
        }

        private static BorrowedGrayImage[] Borrowed(GrayScaleImageDataRef[] entries, int count)
        {
            var images = new BorrowedGrayImage[count];
            for (int k = 0; k < count; ++k)
                images[k] = new BorrowedGrayImage { Data = entries[k].data, Width = entries[k].width, Height = entries[k].height };
            return images;
        }

        /// <summary>Width and height of the latest colour frame.</summary>
        public void GetColorImageSize(out int width, out int height)
        {
            QzException.Check("qz_get_color_image_metadata", Native.qz_get_color_image_metadata(Id, out width, out height));
        }

        /// <summary>(width, height) of each fisheye image; zeros past the last one.</summary>
        public int[][] GetFisheyeImageSizes()
        {
            var widths = new int[QzLimits.MaxImages];
            var heights = new int[QzLimits.MaxImages];
            QzException.Check("qz_get_fisheye_metadata", Native.qz_get_fisheye_metadata(Id, widths, heights));
            var sizes = new int[QzLimits.MaxImages][];
            for (int k = 0; k < QzLimits.MaxImages; ++k) sizes[k] = new[] { widths[k], heights[k] };
            return sizes;
        }

        // ---- camera settings (the setters themselves are generated from the settings table)

        private static void CheckSetting(string function, int code)
        {
            if (code == 0) throw new QzRefusedException(function, "the camera refused the setting");
            QzException.Check(function, code);
        }
    }
}
