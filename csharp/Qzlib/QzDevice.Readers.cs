// Readers of the streams whose records carry caller buffers (byte lists,
// iris, object lists) or are large (SGBM, microphone), and of the small
// fixed records that came with them. The records are laid out in unmanaged
// memory, so nothing here needs unsafe code.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Qzlib
{
    public sealed partial class QzDevice
    {
        // A sample may grow between the call that reported its size and the next:
        // try a few times, then report -3 like the library.
        private const int SizeAttempts = 4;
        // First guesses of the caller buffers; a larger sample costs one more call.
        private const int InitialListCapacity = 64;
        private const int InitialObjectCapacity = 2;

        private delegate int RecordCall(int instanceId, IntPtr record);

        private static T ReadFixed<T>(string function, RecordCall call, int id) where T : struct
        {
            IntPtr record = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(T)));
            try
            {
                QzException.Check(function, call(id, record));
                return (T)Marshal.PtrToStructure(record, typeof(T));
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
        }

        public GazeData GetGaze() { return ReadFixed<GazeData>("qz_get_gaze_stream_data", Native.qz_get_gaze_stream_data, Id); }

        public GestureData GetGesture() { return ReadFixed<GestureData>("qz_get_gesture_stream_data", Native.qz_get_gesture_stream_data, Id); }

        public GPSDistanceData GetGpsDistance() { return ReadFixed<GPSDistanceData>("qz_get_gps_distance_stream_data", Native.qz_get_gps_distance_stream_data, Id); }

        public TerrestrialMagnetismData GetTerrestrialMagnetism()
        {
            return ReadFixed<TerrestrialMagnetismData>("qz_get_terrestrial_magnetism_stream_data", Native.qz_get_terrestrial_magnetism_stream_data, Id);
        }

        // ---- byte lists

        /// <summary>The latest GPS sample (an NMEA sentence), copied.</summary>
        public ByteList GetGps() { return ReadByteList("qz_get_gps_stream_data", Native.qz_get_gps_stream_data); }

        /// <summary>The latest device status sample, copied.</summary>
        public ByteList GetDeviceStatus() { return ReadByteList("qz_get_device_status_stream_data", Native.qz_get_device_status_stream_data); }

        private ByteList ReadByteList(string function, RecordCall call)
        {
            int recordSize = Marshal.SizeOf(typeof(ByteListData));
            IntPtr record = Marshal.AllocHGlobal(recordSize);
            try
            {
                int capacity = InitialListCapacity;
                for (int attempt = 0; ; ++attempt)
                {
                    var buffer = new byte[capacity];
                    GCHandle pin = GCHandle.Alloc(buffer, GCHandleType.Pinned);
                    try
                    {
                        var list = new ByteListData { data = pin.AddrOfPinnedObject(), capacity = (uint)capacity };
                        Marshal.StructureToPtr(list, record, false);
                        int code = call(Id, record);
                        list = (ByteListData)Marshal.PtrToStructure(record, typeof(ByteListData));
                        if (code == -3 && attempt + 1 < SizeAttempts)
                        {
                            capacity = (int)Math.Min(list.size, int.MaxValue);
                            continue;
                        }
                        QzException.Check(function, code);
                        var data = new byte[list.size];
                        Array.Copy(buffer, data, (int)list.size);
                        return new ByteList { Data = data, Sequence = list.sequence, StoredAtNs = list.stored_at_ns };
                    }
                    finally
                    {
                        pin.Free();
                    }
                }
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
        }

        // ---- iris

        public IrisSample GetIris()
        {
            IntPtr record = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(IrisData)));
            try
            {
                int left = InitialListCapacity, right = InitialListCapacity;
                for (int attempt = 0; ; ++attempt)
                {
                    var leftBuffer = new byte[left];
                    var rightBuffer = new byte[right];
                    GCHandle leftPin = GCHandle.Alloc(leftBuffer, GCHandleType.Pinned);
                    GCHandle rightPin = GCHandle.Alloc(rightBuffer, GCHandleType.Pinned);
                    try
                    {
                        var iris = new IrisData
                        {
                            left_iris = leftPin.AddrOfPinnedObject(), right_iris = rightPin.AddrOfPinnedObject(),
                            left_capacity = (uint)left, right_capacity = (uint)right,
                        };
                        Marshal.StructureToPtr(iris, record, false);
                        int code = Native.qz_get_iris_stream_data(Id, record);
                        iris = (IrisData)Marshal.PtrToStructure(record, typeof(IrisData));
                        if (code == -3 && attempt + 1 < SizeAttempts)
                        {
                            left = (int)Math.Max(iris.left_size, (uint)left);
                            right = (int)Math.Max(iris.right_size, (uint)right);
                            continue;
                        }
                        QzException.Check("qz_get_iris_stream_data", code);
                        var sample = new IrisSample
                        {
                            Left = new byte[iris.left_size], Right = new byte[iris.right_size], UserId = iris.user_id,
                            Sequence = iris.sequence, StoredAtNs = iris.stored_at_ns,
                        };
                        Array.Copy(leftBuffer, sample.Left, sample.Left.Length);
                        Array.Copy(rightBuffer, sample.Right, sample.Right.Length);
                        return sample;
                    }
                    finally
                    {
                        leftPin.Free();
                        rightPin.Free();
                    }
                }
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
        }

        // ---- object detectors

        /// <summary>The latest sample of the object detector.</summary>
        public ObjectList GetObjects() { return ReadObjects<ObjectListData, ObjectData>("qz_get_object_detector_data", Native.qz_get_object_detector_data); }

        /// <summary>The latest sample of the RKNN3588 object detector.</summary>
        public ObjectList GetObjectsRknn3588()
        {
            return ReadObjects<Det2dObjectListData, Det2dObjectData>("qz_get_object_detector_RKNN3588_data", Native.qz_get_object_detector_RKNN3588_data);
        }

        // Both list records share one layout (objects, keypoints, capacities, counts,
        // sequence, store time); only the object entries differ.
        private ObjectList ReadObjects<TList, TObject>(string function, RecordCall call)
        {
            int recordSize = Marshal.SizeOf(typeof(TList));
            int objectSize = Marshal.SizeOf(typeof(TObject));
            int keypointSize = Marshal.SizeOf(typeof(KeypointData));
            int objectsAt = (int)Marshal.OffsetOf(typeof(TList), "objects");
            int keypointsAt = (int)Marshal.OffsetOf(typeof(TList), "keypoints");
            int objectCapacityAt = (int)Marshal.OffsetOf(typeof(TList), "object_capacity");
            int keypointCapacityAt = (int)Marshal.OffsetOf(typeof(TList), "keypoint_capacity");
            int objectCountAt = (int)Marshal.OffsetOf(typeof(TList), "object_count");
            int maxKeypointsAt = (int)Marshal.OffsetOf(typeof(TList), "max_keypoint_count");
            int sequenceAt = (int)Marshal.OffsetOf(typeof(TList), "sequence");
            int storedAt = (int)Marshal.OffsetOf(typeof(TList), "stored_at_ns");

            int objects = InitialObjectCapacity, keypoints = InitialObjectCapacity;
            for (int attempt = 0; ; ++attempt)
            {
                IntPtr record = Marshal.AllocHGlobal(recordSize);
                IntPtr objectBuffer = Marshal.AllocHGlobal(Math.Max(1, objects * objectSize));
                IntPtr keypointBuffer = Marshal.AllocHGlobal(Math.Max(1, objects * keypoints * keypointSize));
                try
                {
                    for (int b = 0; b < recordSize; ++b) Marshal.WriteByte(record, b, 0);
                    Marshal.WriteIntPtr(record, objectsAt, objectBuffer);
                    Marshal.WriteIntPtr(record, keypointsAt, keypointBuffer);
                    Marshal.WriteInt32(record, objectCapacityAt, objects);
                    Marshal.WriteInt32(record, keypointCapacityAt, keypoints);
                    int code = call(Id, record);
                    int count = Marshal.ReadInt32(record, objectCountAt);
                    int most = Marshal.ReadInt32(record, maxKeypointsAt);
                    if (code == -3 && attempt + 1 < SizeAttempts)
                    {
                        objects = Math.Max(objects, count);
                        keypoints = Math.Max(keypoints, most);
                        continue;
                    }
                    QzException.Check(function, code);
                    var list = new ObjectList
                    {
                        Objects = new DetectedObject[count],
                        Sequence = (ulong)Marshal.ReadInt64(record, sequenceAt),
                        StoredAtNs = Marshal.ReadInt64(record, storedAt),
                    };
                    for (int k = 0; k < count; ++k)
                    {
                        object entry = Marshal.PtrToStructure(objectBuffer + k * objectSize, typeof(TObject));
                        DetectedObject found = ToObject(entry);
                        int n = Math.Min(found.Keypoints.Length, keypoints);
                        found.Keypoints = new KeypointData[n];
                        for (int p = 0; p < n; ++p)
                            found.Keypoints[p] = (KeypointData)Marshal.PtrToStructure(
                                keypointBuffer + (k * keypoints + p) * keypointSize, typeof(KeypointData));
                        list.Objects[k] = found;
                    }
                    return list;
                }
                finally
                {
                    Marshal.FreeHGlobal(keypointBuffer);
                    Marshal.FreeHGlobal(objectBuffer);
                    Marshal.FreeHGlobal(record);
                }
            }
        }

        private static string Label(byte[] label)
        {
            int end = Array.IndexOf(label, (byte)0);
            return Encoding.UTF8.GetString(label, 0, end < 0 ? label.Length : end);
        }

        // Keypoints carry only their count here; ReadObjects fills them.
        private static DetectedObject ToObject(object entry)
        {
            if (entry is ObjectData)
            {
                var o = (ObjectData)entry;
                return new DetectedObject
                {
                    ClassId = o.class_id, TrackId = o.track_id, Confidence = o.confidence, X = o.x, Y = o.y,
                    Width = o.width, Height = o.height, Label = Label(o.label), Keypoints = new KeypointData[o.keypoint_count],
                };
            }
            var d = (Det2dObjectData)entry;
            return new DetectedObject
            {
                ClassId = d.class_id, Confidence = d.confidence, X = d.x, Y = d.y, Width = d.width, Height = d.height,
                Label = Label(d.label), Keypoints = new KeypointData[d.keypoint_count],
            };
        }

        // ---- SGBM depth and microphone

        private static readonly int MicDataAt = (int)Marshal.OffsetOf(typeof(MicData), "data");
        private static readonly int MicTicksAt = (int)Marshal.OffsetOf(typeof(MicData), "timestamp_ticks");

        /// <summary>The latest SGBM depth image, copied (laid out as a colour image).</summary>
        public Image GetSgbmImage()
        {
            return WithScratch(record => ColorRecord(record, QzException.Check("qz_get_sgbm_camera_data", Native.qz_get_sgbm_camera_data(Id, record))));
        }

        /// <summary>The latest SGBM depth image, borrowed; lifetime as BorrowedImage.</summary>
        public BorrowedImage BorrowSgbmImage()
        {
            return WithScratch(record =>
            {
                int size = QzException.Check("qz_get_sgbm_camera_data_ref", Native.qz_get_sgbm_camera_data_ref(Id, record));
                var r = (ColorImageDataRef)Marshal.PtrToStructure(record, typeof(ColorImageDataRef));
                return new BorrowedImage
                {
                    Data = size > 0 ? r.data : IntPtr.Zero, Size = size, Format = r.format, Width = r.width,
                    Height = r.height, Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks,
                };
            });
        }

        /// <summary>The latest microphone sample, copied (interleaved signed 16-bit PCM).</summary>
        public AudioSample GetMic()
        {
            return WithScratch(record =>
            {
                int size = QzException.Check("qz_get_mic_stream_data", Native.qz_get_mic_stream_data(Id, record));
                return new AudioSample
                {
                    Data = CopyBytes(record + MicDataAt, size),
                    Timestamp = size > 0 ? ReadDouble(record, 0) : 0,
                    TimestampTicks = size > 0 ? Marshal.ReadInt64(record, MicTicksAt) : 0,
                };
            });
        }

        /// <summary>The latest microphone sample, borrowed.</summary>
        public BorrowedAudio BorrowMic()
        {
            return WithScratch(record =>
            {
                int size = QzException.Check("qz_get_mic_stream_data_ref", Native.qz_get_mic_stream_data_ref(Id, record));
                var r = (MicDataRef)Marshal.PtrToStructure(record, typeof(MicDataRef));
                return new BorrowedAudio { Data = size > 0 ? r.data : IntPtr.Zero, Size = size, Timestamp = r.timestamp, TimestampTicks = r.timestamp_ticks };
            });
        }
    }
}
