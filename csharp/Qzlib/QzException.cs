using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>A call into libqzlib failed. <see cref="Code"/> is its result code
    /// (<see cref="QzResult"/>: -1 ErrFailed on the device, -2 ErrNull, -3 ErrTooLarge,
    /// -4 ErrStreamRange, -5 ErrNoQueue, -9 ErrInvalidId), <see cref="Function"/>
    /// the entry point, and the message carries qz_result_to_string's text.</summary>
    public class QzException : Exception
    {
        public int Code { get; }
        /// <summary>The code by name; null for a code without one (0 from a refused call).</summary>
        public QzResult? Result { get { return Enum.IsDefined(typeof(QzResult), Code) && Code != 0 ? (QzResult?)Code : null; } }
        public string Function { get; }
        public string ResultText { get; }

        public QzException(int code, string function)
            : this(code, function, Qz.ResultText(code)) { }

        public QzException(int code, string function, string text)
            : base(function + " returned " + code + ": " + text)
        {
            Code = code;
            Function = function;
            ResultText = text;
        }

        /// <summary>Returns a non-negative result, throws for a negative one.</summary>
        internal static int Check(string function, int code)
        {
            if (code < 0) throw new QzException(code, function);
            return code;
        }
    }

    /// <summary>A call answering a truth value said no (0): a stream did not start or
    /// stop, or a camera refused a setting.</summary>
    public class QzRefusedException : QzException
    {
        public QzRefusedException(string function, string text) : base(0, function, text) { }
    }

    /// <summary>qz_init found no attached device with that serial number (-9).</summary>
    public class QzNoDeviceException : QzException
    {
        public QzNoDeviceException(string serial) : base(-9, "qz_init", "no device with serial number " + serial) { }
    }

    /// <summary>Module-level calls: discovery, version, result texts.</summary>
    public static class Qz
    {
        /// <summary>The stream a name names, as the Python binding and qzmon --streams take
        /// it: its stem ("imu_sensor"), or the stem without its _sensor, _stream, _camera or
        /// _cameras where that names one stream ("imu", "color", "fisheye").</summary>
        /// <exception cref="ArgumentException">no stream, or several, have that name</exception>
        public static QzStream StreamByName(string name)
        {
            if (name == null) throw new ArgumentNullException(nameof(name));
            QzStream? found = null;
            foreach (QzStream stream in Enum.GetValues(typeof(QzStream)))
            {
                string stem = Native.Stem(stream);
                if (stem == name) return stream;
                foreach (string suffix in new[] { "_sensor", "_stream", "_camera", "_cameras" })
                {
                    if (stem != name + suffix) continue;
                    if (found.HasValue) throw new ArgumentException("stream name '" + name + "' names more than one stream", nameof(name));
                    found = stream;
                }
            }
            if (!found.HasValue) throw new ArgumentException("unknown stream '" + name + "'", nameof(name));
            return found.Value;
        }

        /// <summary>The library's constant English text for a result code.</summary>
        public static string ResultText(int code)
        {
            return Marshal.PtrToStringAnsi(Native.qz_result_to_string(code)) ?? "";
        }

        /// <summary>Version of the loaded libqzlib (major.minor.patch).</summary>
        public static Version LibraryVersion
        {
            get
            {
                int packed = Native.qz_get_version();
                return new Version((packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF);
            }
        }

        /// <summary>The loaded library's version as text, e.g. "2.0.0".</summary>
        public static string LibraryVersionString
        {
            get { return Marshal.PtrToStringAnsi(Native.qz_get_version_string()) ?? ""; }
        }

        /// <summary>Serial numbers of the attached devices, ascending; empty when none.</summary>
        public static string[] Devices(double timeoutSeconds = 1.0, int maxCount = 16)
        {
            if (maxCount <= 0) throw new ArgumentOutOfRangeException(nameof(maxCount));
            var buffer = new byte[maxCount * QzLimits.SerialSlotSize];
            int count;
            QzException.Check("qz_get_devices", Native.qz_get_devices(buffer, out count, maxCount, timeoutSeconds));
            var serials = new string[count];
            for (int i = 0; i < count; ++i)
            {
                int start = i * QzLimits.SerialSlotSize;
                int end = start;
                while (end < start + QzLimits.SerialSlotSize && buffer[end] != 0) ++end;
                serials[i] = System.Text.Encoding.UTF8.GetString(buffer, start, end - start);
            }
            return serials;
        }
    }
}
