// Routing the library's diagnostic lines to managed code. The native side
// calls one static trampoline (IL2CPP accepts only static reverse P/Invoke
// targets), kept alive by a static field for as long as it is installed.
using System;
using System.Runtime.InteropServices;

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    /// <summary>Unity's marker for methods native code calls back; a stand-in outside Unity.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType) { DelegateType = delegateType; }
        public Type DelegateType { get; }
    }
}
#endif

namespace Qzlib
{
    /// <summary>Levels of the library's lines (QZ_LOG_* in qzlib.h).</summary>
    public enum QzLogLevel
    {
        /// <summary>Progress: " initialized.", the device information; stdout by default.</summary>
        Info = 20,
        /// <summary>Failures and warnings; stderr by default.</summary>
        Error = 40,
        /// <summary>As a minimum level: nothing at all.</summary>
        Off = 100,
    }

    internal static partial class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void LogHandler(int level, IntPtr line, IntPtr user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_log_handler(LogHandler handler, IntPtr user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int qz_set_log_level(int minLevel);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr qz_get_version_string();
    }

    public static class QzLog
    {
        private static readonly object Gate = new object();
        private static readonly Native.LogHandler Trampoline = Deliver;
        private static volatile Action<QzLogLevel, string> handler;

        /// <summary>Sends every library line to <paramref name="lineHandler"/> (level, the line
        /// without its newline) instead of stdout/stderr; null restores the standard streams.
        /// The handler runs on the thread that writes the line, which may be an SDK thread,
        /// and on several threads at once: make it thread-safe and short, and do not call
        /// qzlib from it. An exception it throws is dropped (it cannot cross into the
        /// library). Once SetHandler returns, the previous handler is not called again.</summary>
        public static void SetHandler(Action<QzLogLevel, string> lineHandler)
        {
            lock (Gate)
            {
                int code;
                if (lineHandler == null)
                {
                    code = Native.qz_set_log_handler(null, IntPtr.Zero);
                    if (code == 0) handler = null;
                }
                else
                {
                    handler = lineHandler;
                    code = Native.qz_set_log_handler(Trampoline, IntPtr.Zero);
                }
                QzException.Check("qz_set_log_handler", code);
            }
        }

        /// <summary>Drops lines below <paramref name="minimum"/>, for the handler and the standard streams alike.</summary>
        public static void SetLevel(QzLogLevel minimum)
        {
            QzException.Check("qz_set_log_level", Native.qz_set_log_level((int)minimum));
        }

        [AOT.MonoPInvokeCallback(typeof(Native.LogHandler))]
        private static void Deliver(int level, IntPtr line, IntPtr user)
        {
            Action<QzLogLevel, string> current = handler;
            if (current == null) return;
            try
            {
                current((QzLogLevel)level, Marshal.PtrToStringAnsi(line) ?? "");
            }
            catch (Exception)
            {
                // Nothing may unwind into the library's (or the SDK's) thread.
            }
        }
    }
}
