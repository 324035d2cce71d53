/*
 * A host that loads libqzlib.so at run time, as game engines and FFI hosts
 * do: nothing of the library is linked in, every entry point is looked up
 * with dlsym. Only qzlib.h's records and constants are used at build time.
 *
 *   example_dlopen_host [path of libqzlib.so]     (default: QZLIB_SONAME)
 *
 * Exit status 0 on success.
 */
#include <qzlib.h>

#include <dlfcn.h>
#include <stdio.h>

typedef int (*get_devices_fn)(char*, int*, int, double);
typedef int (*init_fn)(const char*, bool, bool, bool, bool);
typedef int (*id_fn)(int);
typedef int (*get_pose_fn)(int, PoseData*);
typedef int (*get_imu_fn)(int, ImuData*);
typedef const char* (*result_text_fn)(int);
typedef int (*version_fn)(void);
typedef int (*wait_fn)(int, int, uint64_t, int);

static void* library;

static void* must_find(const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) fprintf(stderr, "missing entry point %s: %s\n", name, dlerror());
  return symbol;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : QZLIB_SONAME;
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }

  /* A host binds function pointers by name; casting through a union keeps
   * ISO C quiet about object-to-function pointer conversion. */
#define BIND(var, type, name)   \
  union {                       \
    void* object;               \
    type function;              \
  } var##_u = {must_find(name)}; \
  type var = var##_u.function

  BIND(get_devices, get_devices_fn, "qz_get_devices");
  BIND(init, init_fn, "qz_init");
  BIND(uninit, id_fn, "qz_uninit");
  BIND(get_slam, get_pose_fn, "qz_get_slam_data");
  BIND(get_imu, get_imu_fn, "qz_get_imu_sensor_data");
  BIND(imu_start, id_fn, "qz_imu_sensor_init");
  BIND(imu_stop, id_fn, "qz_imu_sensor_uninit");
  BIND(result_text, result_text_fn, "qz_result_to_string");
  BIND(version, version_fn, "qz_get_version");
  BIND(wait_for_sample, wait_fn, "qz_wait_for_sample");
  if (!get_devices || !init || !uninit || !get_slam || !get_imu || !imu_start || !imu_stop || !result_text ||
      !version || !wait_for_sample)
    return 1;

  /* Every stream's start and stop is there, named after the stream table. */
  int missing = 0;
#define CHECK_STREAM(stem, ENUM, name, start)        \
  if (!dlsym(library, "qz_" #stem "_init") || !dlsym(library, "qz_" #stem "_uninit")) { \
    fprintf(stderr, "stream %s has no start/stop entry point\n", #stem);                \
    ++missing;                                                                           \
  }
  QZ_STREAM_TABLE(CHECK_STREAM)
#undef CHECK_STREAM
  if (missing) return 1;

  if (version() != QZLIB_VERSION) {
    fprintf(stderr, "library version %#x, header %#x\n", (unsigned)version(), (unsigned)QZLIB_VERSION);
    return 1;
  }

  char serials[4 * QZ_SERIAL_SLOT_SIZE];
  int count = 0;
  int rc = get_devices(serials, &count, 4, 2.0);
  if (rc != 0 || count == 0) {
    fprintf(stderr, "no device: %s\n", result_text(rc));
    return 1;
  }
  const int id = init(serials, true, false, false, false);
  if (id <= 0) {
    fprintf(stderr, "cannot open %s: %s\n", serials, result_text(id));
    return 1;
  }
  int failures = 0;
  if (imu_start(id) != 1) ++failures;

  PoseData pose;
  ImuData imu;
  /* Samples arrive on the SDK's threads: wait for the first (at most 5 s). */
  const int pose_rc = wait_for_sample(id, QZ_STREAM_SLAM, 0, 5000) == 1 ? get_slam(id, &pose) : -1;
  const int imu_rc = wait_for_sample(id, QZ_STREAM_IMU_SENSOR, 0, 5000) == 1 ? get_imu(id, &imu) : -1;
  if (pose_rc == 0)
    printf("%s pose t=%.3f x=%.3f\n", serials, pose.timestamp, pose.position[0]);
  else
    fprintf(stderr, "no pose: %s\n", result_text(pose_rc)), ++failures;
  if (imu_rc == 0)
    printf("%s imu t=%.3f temperature=%.1f\n", serials, imu.timestamp, imu.scalar);
  else
    fprintf(stderr, "no imu sample: %s\n", result_text(imu_rc)), ++failures;

  if (imu_stop(id) != 1) ++failures;
  rc = uninit(id);
  if (rc != 0) fprintf(stderr, "close: %s\n", result_text(rc)), ++failures;
  /* A closed id is unknown from now on. */
  if (uninit(id) != -9) ++failures;

  dlclose(library);
  return failures == 0 ? 0 : 1;
}
