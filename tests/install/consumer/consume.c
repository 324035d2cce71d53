/* Outside program in C: list the devices, open the first, read one SLAM pose, close. */
#include <qzlib.h>

#include <stdio.h>

int main(void) {
  char serials[4 * QZ_SERIAL_SLOT_SIZE];
  int count = 0;
  if (qz_get_devices(serials, &count, 4, 1.0) != 0 || count < 1) {
    fprintf(stderr, "consume_c: no device\n");
    return 1;
  }
  const int id = qz_init(serials, true, false, false, false);
  if (id <= 0) {
    fprintf(stderr, "consume_c: qz_init returned %d\n", id);
    return 1;
  }
  /* Samples arrive on the SDK's threads: wait for the first (at most 10 s). */
  PoseData pose;
  const int rc = qz_wait_for_sample(id, QZ_STREAM_SLAM, 0, 10000) == 1 ? qz_get_slam_data(id, &pose) : -1;
  const int closed = qz_uninit(id);
  if (rc != 0 || closed != 0) {
    fprintf(stderr, "consume_c: pose %d, close %d\n", rc, closed);
    return 1;
  }
  printf("consume_c: %s pose at t=%.3f\n", serials, pose.timestamp);
  return 0;
}
