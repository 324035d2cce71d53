using System;
using System.Runtime.InteropServices;

namespace Qzlib.Tests
{
    internal static class LayoutTests
    {
        private static Type RecordType(string name)
        {
            Type type = typeof(QzDevice).Assembly.GetType("Qzlib." + name);
            Assert.True(type != null, "qzlib.h record " + name + " has a C# struct");
            return type;
        }

        [Test]
        private static void EveryRecordHasTheHeadersSize()
        {
            Assert.True(HeaderLayout.Sizes.Length >= 16, "the header's layout checks were read");
            foreach (var size in HeaderLayout.Sizes)
                Assert.Equal(size.Bytes, Marshal.SizeOf(RecordType(size.Record)), "sizeof " + size.Record);
        }

        [Test]
        private static void EveryFieldIsAtTheHeadersOffset()
        {
            Assert.True(HeaderLayout.Offsets.Length >= 78, "the header's offset checks were read");
            foreach (var offset in HeaderLayout.Offsets)
            {
                Type type = RecordType(offset.Record);
                string field = offset.Field;
                int index = 0;
                int bracket = field.IndexOf('[');
                if (bracket >= 0)
                {
                    index = int.Parse(field.Substring(bracket + 1, field.Length - bracket - 2));
                    field = field.Substring(0, bracket);
                }
                long at = (long)Marshal.OffsetOf(type, field);
                if (index > 0)
                    at += index * Marshal.SizeOf(type.GetField(field).FieldType.GetElementType());
                Assert.Equal((long)offset.At, at, "offsetof(" + offset.Record + ", " + offset.Field + ")");
            }
        }

        [Test]
        private static void EveryDeclaredEntryPointExistsInTheLibrary()
        {
            Type native = typeof(QzDevice).Assembly.GetType("Qzlib.Native");
            int count = 0;
            foreach (var method in native.GetMethods(System.Reflection.BindingFlags.Static | System.Reflection.BindingFlags.NonPublic))
            {
                if (!method.Name.StartsWith("qz_")) continue;
                // Throws EntryPointNotFoundException for a name libqzlib.so does not export.
                Marshal.Prelink(method);
                ++count;
            }
            Assert.True(count >= 88, "entry points declared: " + count);
        }

        [Test]
        private static void StreamEnumerationFollowsTheTable()
        {
            Assert.Equal(0, (int)QzStream.Slam, "first stream");
            Assert.Equal(22, Enum.GetValues(typeof(QzStream)).Length, "stream count");
            Assert.Equal(1, (int)QzStream.ImuSensor, "QZ_STREAM_IMU_SENSOR");
            Assert.Equal(21, (int)QzStream.SpheretrackStream, "QZ_STREAM_SPHERETRACK_STREAM");
        }
    }
}
