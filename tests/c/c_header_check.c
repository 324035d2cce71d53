/* Compiled as C11: the public header must be valid C, with its layout checks. */
#include "qzlib.h"

int qz_c_header_check(void);
int qz_c_header_check(void) {
  PoseData pose;
  ImuData imu;
  pose.timestamp = 0.0;
  imu.timestamp_ticks = 0;
  return (int)(sizeof pose + sizeof imu) + (int)QZ_SERIAL_SLOT_SIZE;
}
