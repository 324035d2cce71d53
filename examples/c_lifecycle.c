/*
 * The C lifecycle: list the devices, open the first with SLAM and the colour
 * camera, read a few poses, borrow one colour frame by reference, close.
 * Built as C11 against qzlib.h alone. Exit status 0 on success.
 */
#include <qzlib.h>

#include <stdio.h>

#define MAX_DEVICES 8

/* Samples arrive on the SDK's threads: wait (at most 5 s) for one newer than
 * `seen`, then copy it. Returns the getter's code, or -1 when none came. */
static int next_pose(int id, PoseData* pose, uint64_t* seen) {
  if (qz_wait_for_sample(id, QZ_STREAM_SLAM, *seen, 5000) != 1) return -1;
  QZStreamStats stats;
  if (qz_get_stream_stats(id, QZ_STREAM_SLAM, &stats) == 0) *seen = stats.sequence;
  return qz_get_slam_data(id, pose);
}

int main(void) {
  char serials[MAX_DEVICES * QZ_SERIAL_SLOT_SIZE];
  int count = 0;
  int rc = qz_get_devices(serials, &count, MAX_DEVICES, 2.0);
  if (rc != 0 || count == 0) {
    fprintf(stderr, "no device (qz_get_devices: %d)\n", rc);
    return 1;
  }
  for (int i = 0; i < count; ++i) printf("device %d: %s\n", i, serials + i * QZ_SERIAL_SLOT_SIZE);

  const char* serial = serials; /* slot 0 */
  const int id = qz_init(serial, true, false, true, false);
  if (id <= 0) {
    fprintf(stderr, "cannot open %s: %d\n", serial, id);
    return 1;
  }

  int failures = 0;
  PoseData pose;
  uint64_t seen = 0;
  for (int n = 0; n < 3; ++n) {
    rc = next_pose(id, &pose, &seen);
    if (rc != 0) {
      fprintf(stderr, "no pose: %d\n", rc);
      ++failures;
      break;
    }
    printf("pose t=%.3f position=(%.3f, %.3f, %.3f) confidence=%.2f\n", pose.timestamp, pose.position[0],
           pose.position[1], pose.position[2], pose.scalar);
  }

  /* By reference: the bytes stay valid until the next successful _ref call
   * on this device (or its close); this program reads them at once. */
  ColorImageDataRef frame;
  rc = qz_wait_for_sample(id, QZ_STREAM_COLOR_CAMERA, 0, 5000) == 1 ? qz_get_color_camera_data_ref(id, &frame) : -1;
  if (rc > 0) {
    unsigned long sum = 0;
    for (uint32_t b = 0; b < frame.size; ++b) sum += frame.data[b];
    printf("colour frame %dx%d format %d, %u bytes, byte sum %lu\n", frame.width, frame.height, frame.format,
           frame.size, sum);
  } else {
    fprintf(stderr, "no colour frame: %d\n", rc);
    ++failures;
  }

  rc = qz_uninit(id);
  if (rc != 0) {
    fprintf(stderr, "qz_uninit: %d\n", rc);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
