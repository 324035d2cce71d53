/* Outside program in C: list the devices, open the first, read one SLAM pose, close. */
#include <qzlib.h>

#include <stdio.h>
#include <time.h>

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
  /* Samples arrive on the SDK's threads: poll, giving up after ~10 s. */
  PoseData pose;
  int rc = -1;
  for (int i = 0; i < 1000 && rc != 0; ++i) {
    rc = qz_get_slam_data(id, &pose);
    if (rc != 0) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  const int closed = qz_uninit(id);
  if (rc != 0 || closed != 0) {
    fprintf(stderr, "consume_c: pose %d, close %d\n", rc, closed);
    return 1;
  }
  printf("consume_c: %s pose at t=%.3f\n", serials, pose.timestamp);
  return 0;
}
