// A small test runner for the binding's tests under Mono: every method marked
// [Test] runs once, in a fresh simulated world; the last line reads
// "N passed, M failed" and the exit code is 1 when anything failed.
using System;
using System.Linq;
using System.Reflection;

namespace Qzlib.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class TestAttribute : Attribute { }

    internal sealed class AssertionFailed : Exception
    {
        internal AssertionFailed(string message) : base(message) { }
    }

    internal static class Assert
    {
        internal static void True(bool condition, string what)
        {
            if (!condition) throw new AssertionFailed(what);
        }

        internal static void Equal<T>(T expected, T actual, string what)
        {
            if (!Equals(expected, actual)) throw new AssertionFailed(what + ": expected " + expected + ", got " + actual);
        }

        internal static void Sequence<T>(T[] expected, T[] actual, string what)
        {
            if (expected == null || actual == null || !expected.SequenceEqual(actual))
                throw new AssertionFailed(what + ": expected [" + Join(expected) + "], got [" + Join(actual) + "]");
        }

        internal static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try
            {
                action();
            }
            catch (TException e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new AssertionFailed(what + ": expected " + typeof(TException).Name + ", got " + e.GetType().Name + ": " + e.Message);
            }
            throw new AssertionFailed(what + ": expected " + typeof(TException).Name + ", nothing thrown");
        }

        private static string Join<T>(T[] values)
        {
            return values == null ? "null" : string.Join(", ", values.Take(16).Select(v => v.ToString()));
        }
    }

    internal static class Runner
    {
        private static int Main(string[] args)
        {
            int passed = 0, failed = 0;
            var tests = typeof(Runner).Assembly.GetTypes()
                .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public))
                .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0)
                .Where(m => args.Length == 0 || args.Any(a => m.Name.Contains(a)))
                .OrderBy(m => m.DeclaringType.Name).ThenBy(m => m.Name);
            foreach (MethodInfo test in tests)
            {
                string name = test.DeclaringType.Name + "." + test.Name;
                try
                {
                    Fixture.FreshWorld();
                    test.Invoke(null, null);
                    Console.WriteLine("PASS " + name);
                    ++passed;
                }
                catch (TargetInvocationException e)
                {
                    Console.WriteLine("FAIL " + name + ": " + e.InnerException);
                    ++failed;
                }
                catch (Exception e)
                {
                    Console.WriteLine("FAIL " + name + ": " + e);
                    ++failed;
                }
            }
            if (passed + failed == 0)
            {
                Console.WriteLine("no test matched");
                failed = 1;
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }
    }

    /// <summary>A world with one simulated device of every stream and no generation: the
    /// tests deliver each sample themselves.</summary>
    internal static class Fixture
    {
        internal const string Serial = "CSHARP0001";

        internal static void FreshWorld()
        {
            Assert.Equal(0, Sim.Reset(), "simulator reset");
            Assert.Equal(0, Sim.Attach(Serial, null, -1), "attach the test device");
        }
    }
}
