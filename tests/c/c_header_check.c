/* Compiled as C11: the public header must be valid C, with its layout checks,
 * and every entry point must have the prototype a C caller expects (an
 * assignment to a pointer of the wrong type fails the build under -Werror). */
#include "qzlib.h"

/* Checks the public header from the C side, almost wholly while compiling: each function pointer
   below is initialised from an entry point, and none of those entry points is called. Table macros
   from the header drive the checks of streams, setters and readers, so a new table row is checked
   without an edit here, while the getters are listed by hand. Each helper returns a count or a sum
   of sizes, and the one external function adds them up. That total changes with the tables and
   struct sizes. */
int qz_c_header_check(void);

static int check_stream_entries(void) {
  int checked = 0;
#define QZ_CHECK_START_PLAIN(stem)          \
  {                                         \
    int (*start)(int) = qz_##stem##_init;   \
    (void)start;                            \
    ++checked;                              \
  }
#define QZ_CHECK_START_CONFIG(stem)                     \
  {                                                     \
    int (*start)(int, const char*) = qz_##stem##_init;  \
    (void)start;                                        \
    ++checked;                                          \
  }
/* QZ_START_FORM picks one of the two macro names by start_kind, and the (stem) after it then
   invokes the chosen one. The braces that follow are a separate block for the stop function, which
   takes only an int in both forms. Only the start block raises the count, so a row counts once. */
#define QZ_CHECK_STREAM(stem, ENUM, name, start_kind) \
  QZ_START_FORM(start_kind, QZ_CHECK_START_PLAIN, QZ_CHECK_START_CONFIG)(stem) {                                                  \
    int (*stop)(int) = qz_##stem##_uninit;                                             \
    (void)stop;                                                                        \
  }
  /* The macros must stay defined up to here, since the table's rows expand at this point and not
     where QZ_CHECK_STREAM is written. */
  QZ_STREAM_TABLE(QZ_CHECK_STREAM)
#undef QZ_CHECK_STREAM
#undef QZ_CHECK_START_CONFIG
#undef QZ_CHECK_START_PLAIN
  return checked;
}

static int check_setters(void) {
  int checked = 0;
/* The row's type becomes the second parameter of the expected prototype, so a table entry that
   disagrees with the declared setter stops the build. */
#define QZ_CHECK_SETTER(name, ENUM, camera, type, value) \
  {                                                               \
    int (*set)(int, type) = qz_set_##name;                        \
    (void)set;                                                    \
    ++checked;                                                    \
  }
  QZ_SETTING_TABLE(QZ_CHECK_SETTER)
#undef QZ_CHECK_SETTER
  return checked;
}

static int check_getters(void) {
  int (*pose)(int, PoseData*) = qz_get_slam_data;
  int (*query)(int, PoseData*, double) = qz_get_slam_pose;
  int (*imu)(int, ImuData*) = qz_get_imu_sensor_data;
  int (*orientation)(int, OrientationData*) = qz_get_orientation_stream_data;
  int (*event)(int, EventData*) = qz_get_event_stream_data;
  int (*clamp)(int, ClampData*) = qz_get_clamp_stream_data;
  int (*color)(int, ColorImageData*) = qz_get_color_camera_data;
  int (*depth)(int, DepthImageData*) = qz_get_tof_camera_data;
  int (*color_ref)(int, ColorImageDataRef*) = qz_get_color_camera_data_ref;
  int (*depth_ref)(int, DepthImageDataRef*) = qz_get_tof_camera_data_ref;
  int (*sizes)(int, int*, int*) = qz_get_color_image_metadata;
  int (*fisheye)(int, FisheyeImagesData*) = qz_get_fisheye_cameras_data;
  int (*eyes)(int, EyetrackingImageData*) = qz_get_eyetracking_camera_data;
  int (*fisheye_ref)(int, FisheyeImagesDataRef*) = qz_get_fisheye_cameras_data_ref;
  int (*eyes_ref)(int, EyetrackingImageDataRef*) = qz_get_eyetracking_camera_data_ref;
  int (*fisheye_sizes)(int, int*, int*) = qz_get_fisheye_metadata;
  (void)pose, (void)query, (void)imu, (void)orientation, (void)event, (void)clamp;
  (void)color, (void)depth, (void)color_ref, (void)depth_ref, (void)sizes;
  (void)fisheye, (void)eyes, (void)fisheye_ref, (void)eyes_ref, (void)fisheye_sizes;
  /* Reusing a pointer demands the very same signature: qz_get_slam_pose_at must match
     qz_get_slam_pose, and the next two must match qz_get_slam_data. */
  query = qz_get_slam_pose_at;
  pose = qz_get_external_stream_data;
  pose = qz_get_spheretrack_stream_data;
  (void)query, (void)pose;
  /* Counts the pointers declared above, not the three reassignments; kept by hand. */
  return 16;
}

static int check_readers(void) {
  int checked = 0;
/* Each reader row needs both a get and a pop function for the same Record type. */
#define QZ_CHECK_READER(getter, stem, Record, kind)                                  \
  {                                                                                  \
    int (*get)(int, Record*) = qz_get_##getter;                                      \
    int (*pop)(int, Record*, QZSampleInfo*, int, int) = qz_pop_##getter;             \
    (void)get;                                                                       \
    (void)pop;                                                                       \
    ++checked;                                                                       \
  }
  QZ_READER_TABLE(QZ_CHECK_READER)
#undef QZ_CHECK_READER
  return checked;
}

/* The object lists point at caller arrays of the element records. */
static int check_object_lists(void) {
  ObjectData objects[2];
  Det2dObjectData boxes[2];
  KeypointData keypoints[8];
  ObjectListData list;
  Det2dObjectListData boxes_list;
  QZSampleInfo info;
  /* The arrays decay to pointers, so these assignments compile only while the element types match
     the list fields. */
  list.objects = objects;
  list.keypoints = keypoints;
  boxes_list.objects = boxes;
  boxes_list.keypoints = keypoints;
  info.sequence = 0;
  objects[0].label[0] = '\0';
  boxes[0].label[0] = '\0';
  /* The lists are only measured: sizeof does not read them, so their unset fields do no harm. */
  return (int)(sizeof list + sizeof boxes_list + sizeof info) + (int)QZ_MIC_DATA_CAPACITY / 1000 +
         (int)QZ_OBJECT_LABEL_SIZE;
}

/* The result names are plain C constants with their fixed values. */
_Static_assert(QZ_OK == 0 && QZ_ERR_FAILED == -1 && QZ_ERR_NULL == -2 && QZ_ERR_TOO_LARGE == -3,
               "result code values");
/* Codes -7 and -8 are not asserted here. */
_Static_assert(QZ_ERR_STREAM_RANGE == -4 && QZ_ERR_NO_QUEUE == -5 && QZ_ERR_NOT_READY == -6 &&
                   QZ_ERR_INVALID_ID == -9,
               "result code values");

int qz_c_header_check(void) {
  PoseData pose;
  ImuData imu;
  pose.timestamp = 0.0;
  imu.timestamp_ticks = 0;
  /* These calls also keep the static helpers in use, which avoids unused-function warnings. */
  return (int)(sizeof pose + sizeof imu) + (int)QZ_SERIAL_SLOT_SIZE + check_stream_entries() + check_setters() +
         check_getters() + check_readers() + check_object_lists();
}
