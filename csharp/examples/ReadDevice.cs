// Opens a device (the first attached one, or the serial given), reads a pose,
// an IMU sample and a colour frame, and closes it.
//
//   mcs -out:ReadDevice.exe -r:Qzlib.dll ReadDevice.cs && mono ReadDevice.exe [SERIAL]
using System;
using Qzlib;

internal static class ReadDevice
{
    private static int Main(string[] args)
    {
        try
        {
            using (QzDevice device = args.Length > 0 ? QzDevice.Open(args[0], slam: true, color: true)
                                                     : QzDevice.OpenFirst(slam: true, color: true))
            {
                device.Start(QzStream.ImuSensor);
                Console.WriteLine("opened " + device.Serial + " as instance " + device.Id + " (qzlib " + Qz.LibraryVersion + ")");

                // Each stream's first sample may take a moment: wait for it, then read.
                foreach (QzStream stream in new[] { QzStream.Slam, QzStream.ImuSensor, QzStream.ColorCamera })
                {
                    if (!device.WaitForSample(stream, 0, 5000))
                    {
                        Console.Error.WriteLine("no " + stream + " sample within 5 s");
                        return 1;
                    }
                }
                PoseData pose = device.GetSlam();
                Console.WriteLine("pose     position ({0:F3}, {1:F3}, {2:F3}) confidence {3:F2}",
                                  pose.position[0], pose.position[1], pose.position[2], pose.scalar);
                ImuData imu = device.GetImu();
                Console.WriteLine("imu      accelerometer ({0:F3}, {1:F3}, {2:F3}) at {3:F3} s",
                                  imu.vector1[0], imu.vector1[1], imu.vector1[2], imu.timestamp);
                Image frame = device.GetColorImage();
                Console.WriteLine("colour   {0}x{1}, {2} bytes at {3:F3} s", frame.Width, frame.Height, frame.Data.Length, frame.Timestamp);
            }
            return 0;
        }
        catch (QzException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
