/*
 * Preprocessed only (never compiled): expands to one `ENTRY qz_...` per C
 * entry point of libqzlib.so, the stream and settings parts generated from
 * the tables so that the exported-symbol check follows every new line there.
 */
#include "qz_streams.h"

#define QZ_ENTRY_STREAM(stem, ENUM, name, start) \
  ENTRY qz_##stem##_init ENTRY qz_##stem##_uninit
#define QZ_ENTRY_SETTER(name, ENUM, camera, type, value) ENTRY qz_set_##name
#define QZ_ENTRY_READER(getter, stem, Record, kind) ENTRY qz_get_##getter ENTRY qz_pop_##getter

ENTRY qz_get_devices
ENTRY qz_init
ENTRY qz_uninit
ENTRY qz_sleep
ENTRY qz_wakeup
QZ_STREAM_TABLE(QZ_ENTRY_STREAM)
ENTRY qz_start_stream
ENTRY qz_stop_stream
ENTRY qz_is_stream_started
ENTRY qz_get_slam_pose
ENTRY qz_get_slam_pose_at
ENTRY qz_get_color_image_metadata
ENTRY qz_get_fisheye_metadata
QZ_READER_TABLE(QZ_ENTRY_READER)
QZ_SETTING_TABLE(QZ_ENTRY_SETTER)
ENTRY qz_set_camera_setting
ENTRY qz_get_stream_stats
ENTRY qz_wait_for_sample
ENTRY qz_result_to_string
ENTRY qz_get_version
ENTRY qz_get_version_string
ENTRY qz_set_log_handler
ENTRY qz_set_log_level
ENTRY qz_enable_queue
ENTRY qz_disable_queue
ENTRY qz_get_queue_stats
ENTRY qz_device_time_to_host
ENTRY qz_device_time_to_wall
ENTRY qz_get_clock_model
ENTRY qz_set_clock_latency
ENTRY qz_enable_sets
ENTRY qz_disable_sets
ENTRY qz_pop_set
ENTRY qz_get_set_stats
