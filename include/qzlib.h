/*
 * qzlib: the C interface of the multi-sensor tracking device library.
 *
 * Valid C11 and C++17. Under C++ the records live in namespace jb_qz and the
 * functions have C linkage.
 *
 * Lifecycle: qz_get_devices lists serial numbers; qz_init opens a device by
 * serial number and returns its instance id (1, 2, 3, ... never reused);
 * qz_<stream>_init / qz_<stream>_uninit start and stop single streams; the
 * getters copy the latest sample of a running stream into a caller's record
 * (or hand out a pointer to image bytes); sample queues keep every sample
 * for the pops; qz_uninit stops every stream and closes the device.
 *
 * Result codes (every function returns int; QZ_RESULT_TABLE below names
 * them, and the values never change):
 *     0   QZ_OK: success (image getters: also "the cached image holds no
 *         bytes"; qz_wait_for_sample and the pops: the time-out passed)
 *    -1   QZ_ERR_FAILED: the operation failed on an open device: no sample
 *         cached (never started, stopped, or nothing arrived since the
 *         start), the stream or camera is not running, the SDK refused a
 *         pose query, sleep or wake-up, the device is being closed; also
 *         when the SDK threw or memory ran out (one line on stderr, below)
 *    -2   QZ_ERR_NULL: a required pointer argument is NULL, a count is out
 *         of range (qz_get_devices, the pops: max_count <= 0;
 *         qz_enable_queue: the capacity), or a caller buffer is NULL with a
 *         capacity above 0; also an argument the call cannot take
 *         (qz_start_stream: a configuration text for a stream whose start
 *         takes none; qz_set_camera_setting: a value the setting's type
 *         cannot hold); nothing is done, nothing printed
 *    -3   QZ_ERR_TOO_LARGE: the sample does not fit the caller's record: an
 *         image too large for a copy record (one line on stderr), a list or
 *         byte string too long for the caller's buffers (silent; the sizes
 *         needed are written)
 *    -4   QZ_ERR_STREAM_RANGE: a stream number out of range
 *         (qz_get_stream_stats, qz_wait_for_sample, the queue functions,
 *         qz_start_stream, qz_stop_stream, qz_is_stream_started), or a
 *         setting number (qz_set_camera_setting)
 *    -5   QZ_ERR_NO_QUEUE: no sample queue is enabled for this stream
 *         (qz_pop_*)
 *    -6   QZ_ERR_NOT_READY: the device's clock model is not usable yet
 *         (qz_device_time_to_host, qz_device_time_to_wall)
 *    -9   QZ_ERR_INVALID_ID: no open device has this instance id (qz_init:
 *         no open or attached device has this serial number)
 *    > 0  qz_init: the instance id; qz_wait_for_sample: 1; qz_pop_*: samples
 *         popped; image and audio copy getters, byte-list and iris getters:
 *         bytes copied; image and audio reference getters: byte count
 *         (colour, depth, SGBM, audio) or images handed out (fisheye, eye
 *         tracking); object detectors: objects
 *   1 / 0 stream start/stop functions return a truth value instead: 1 the
 *         stream runs (start) or is stopped (stop) afterwards, 0 otherwise
 *         (an unknown id too); camera setters: 1 accepted, 0 refused.
 *
 * Rules every function follows:
 *   - Argument checks (-2, -4) come before the instance id is looked up and
 *     print nothing; only qz_enable_queue checks its capacity after the id.
 *   - An unknown id answers -9 (0 for the start/stop functions) and writes
 *     "Invalid instance_id: <id>" to stderr.
 *   - No exception leaves a function: an exception from the SDK or the
 *     standard library (out of memory) becomes one line "<function> failed:
 *     <reason>" on stderr and the function's failure value: -1, or 0 for the
 *     start/stop functions and the setters.
 *
 * Diagnostics are single lines on stdout (progress, "Slam initialized.") and
 * stderr (failures, "Invalid instance_id: 7"), each written whole with one
 * write(2) and flushed, so lines of several threads never interleave;
 * qz_set_log_handler sends them to the program instead. The library's texts
 * never change.
 *
 * Guarantees
 *
 * Threading. Any function may be called from any thread, at any time, for
 *   any device: getters, pops, statistics, setters and sample delivery run
 *   concurrently. Starts and stops of one stream from several threads run
 *   one after the other (one SDK start and one callback registration per
 *   start); different streams start and stop in parallel. A close
 *   (qz_uninit) may race starts, stops, waits, pops and getters of the same
 *   device on other threads, and the device stays consistent: a start or
 *   stop already under way finishes first and the close then stops the
 *   stream; starts that come later answer 0 ("Device not initialized.", or
 *   "Invalid instance_id: " once the device is gone); when qz_uninit
 *   answers 0, no stream of the device runs and no callback of it is
 *   registered. Every call holds its device alive until it returns.
 *
 * Blocking. Only these wait: qz_get_devices and qz_init (the SDK's
 *   discovery, which may take its time-out: qz_init passes 5 s), the
 *   start/stop functions, qz_uninit, qz_sleep and qz_wakeup (the SDK's
 *   requests), the setters and the SLAM pose queries (the SDK's answer),
 *   qz_wait_for_sample and the pops with timeout_ms != 0 (until a sample,
 *   the time-out, a stop or the close), and qz_set_log_handler (until calls
 *   of the handler it replaces have returned). The getters, statistics and the
 *   queue functions return without waiting for the SDK: at most the
 *   stream's lock is taken for one copy, and the small fixed samples (pose,
 *   IMU, orientation, event, clamp, gaze, gesture, GPS distance,
 *   magnetometer) are read without any lock.
 *
 * Stop and close. A stream's stop (qz_<stream>_uninit, and qz_uninit for
 *   every stream) unregisters the library's callback and returns only once
 *   the SDK's unregister did, which waits for callbacks in flight; from then
 *   on no sample of the stream reaches the library (one that still arrived
 *   would be ignored). qz_uninit also waits for the calls still running on
 *   the device (getters and the like return within one copy), so the device
 *   is destroyed before qz_uninit returns, unless a blocking call on it
 *   (woken by the close) or a C++ caller still holds it. The getters of the
 *   small fixed samples (read without a lock, see Blocking) are not waited
 *   for: they read no SDK buffer, and the close releases everything the
 *   device holds of the SDK before it returns all the same; the device's
 *   memory goes once they have returned (the library frees it on a thread of
 *   its own, started at the first close and run only when a core is idle).
 *
 * Callbacks, on the SDK's threads, take the stream's lock (and, for samples
 *   with bytes or lists, its queue's, when enabled) only to store the sample;
 *   fixed-size samples enter their queue without any lock a pop takes. They
 *   never call the SDK or the program, print nothing and never copy image
 *   bytes (the SDK's buffers are shared).
 *   They allocate nothing for the fixed-size samples (pose, IMU,
 *   orientation, event, clamp, gaze, gesture, GPS distance, magnetometer)
 *   and single images and audio (colour, depth, SGBM, microphone): not when
 *   storing the latest sample, not when queuing it (a full queue overwrites
 *   its oldest entry), not when waking a blocked wait or pop. Samples made
 *   of lists (fisheye and eye-tracking image sets, GPS and device-status
 *   bytes, iris lists, object lists) are copied before the lock into room
 *   the stream kept from its samples before (room that holds none of the
 *   SDK's buffers), so they allocate nothing either once the stream has
 *   stored two samples at least as large since its start, and a queue's
 *   entry once it has held one (pops exchange entries with room of their
 *   own, which fills the same way). A larger sample allocates its room once;
 *   a sample delivered while another thread is storing one of the same
 *   stream is copied into fresh memory. Getters and pops allocate nothing
 *   (a diagnostic line allocates only beyond 4 KiB).
 *
 * Lifetime of what the library hands out:
 *   - reference getters (qz_get_*_ref): the bytes stay valid and unchanged
 *     until the next call of the same getter on the same device that returns
 *     > 0 (image sets: entry k until a later call fills entry k again with
 *     bytes), from whichever thread, or until the device is destroyed by
 *     qz_uninit. New samples, stops, restarts and the queues do not affect
 *     them. One pointer per camera and device: a second thread asking the
 *     same camera ends the first one's bytes as well.
 *   - reference pops (qz_pop_*_ref): until the next reference pop of the same
 *     stream that hands out a sample, that queue's qz_disable_queue, or
 *     qz_uninit.
 *   - the line passed to a log handler: during that call only.
 *   - qz_result_to_string and qz_get_version_string: constant texts.
 *   Records the caller passes are used during the call only.
 *
 * Waiters. A stop wakes every qz_wait_for_sample and pop blocked on that
 *   stream at once: they answer -1 (samples queued before the stop are still
 *   handed out by later pops). qz_disable_queue wakes the stream's blocked
 *   pops with -5. qz_uninit wakes every blocked wait and pop of the device
 *   with -1 before it stops anything (waits begun during the close answer -1,
 *   pops too once nothing is queued), then discards the queues; calls with
 *   its id answer -9 once it is closed.
 */
#ifndef QZLIB_H
#define QZLIB_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "qz_streams.h"
#include "qzlib_export.h"

/*
 * The result codes, one line each: X(NAME, value, "text"). The enumeration
 * QZResult, qz_result_to_string and the Python and C# bindings' names are
 * made from this one list. A C or C++ caller compares against the names
 * (rc == QZ_ERR_INVALID_ID); the functions still return int, and positive
 * answers (ids, counts, 1 for done) have no name.
 */
#define QZ_RESULT_TABLE(X)                                                                              \
  X(QZ_OK, 0, "success")                                                                                \
  X(QZ_ERR_FAILED, -1,                                                                                  \
    "failed on the device: no sample yet, stream or camera not running, or the SDK refused")            \
  X(QZ_ERR_NULL, -2, "a required pointer is NULL or a count is out of range")                           \
  X(QZ_ERR_TOO_LARGE, -3, "the image does not fit the caller's record")                                 \
  X(QZ_ERR_STREAM_RANGE, -4, "stream number out of range")                                              \
  X(QZ_ERR_NO_QUEUE, -5, "no sample queue enabled for this stream")                                     \
  X(QZ_ERR_NOT_READY, -6, "the device's clock model is not usable yet")                                 \
  X(QZ_ERR_INVALID_ID, -9, "no open device has this instance id")

/* The result codes by name: global in C++ as well (not in jb_qz), so C and
 * C++ callers write the same QZ_ERR_NULL. */
typedef enum QZResult {
#define QZ_RESULT_ENUMERATOR(name, value, text) name = value,
  QZ_RESULT_TABLE(QZ_RESULT_ENUMERATOR)
#undef QZ_RESULT_ENUMERATOR
} QZResult;

#ifdef __cplusplus
#define QZ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QZ_REC(name) jb_qz::name
namespace jb_qz {
#else
#define QZ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QZ_REC(name) name
#endif

/*
 * Version of this header (semantic versioning: the major number changes with
 * any incompatible change of the C or C++ interface, and names the SONAME
 * libqzlib.so.<major>). QZLIB_VERSION packs it into one int, 0x00MMmmpp;
 * qz_get_version() returns the loaded library's, and the QZLIB_VERSION_*_OF
 * macros take either apart.
 */
#define QZLIB_VERSION_MAJOR 2
#define QZLIB_VERSION_MINOR 0
#define QZLIB_VERSION_PATCH 0
#define QZLIB_VERSION ((QZLIB_VERSION_MAJOR << 16) | (QZLIB_VERSION_MINOR << 8) | QZLIB_VERSION_PATCH)
#define QZLIB_VERSION_MAJOR_OF(v) (((v) >> 16) & 0xFF)
#define QZLIB_VERSION_MINOR_OF(v) (((v) >> 8) & 0xFF)
#define QZLIB_VERSION_PATCH_OF(v) ((v)&0xFF)
#define QZLIB_VERSION_STRING_OF_(a, b, c) #a "." #b "." #c
#define QZLIB_VERSION_STRING_OF(a, b, c) QZLIB_VERSION_STRING_OF_(a, b, c)
/* "2.0.0": the header's version as text. */
#define QZLIB_VERSION_STRING QZLIB_VERSION_STRING_OF(QZLIB_VERSION_MAJOR, QZLIB_VERSION_MINOR, QZLIB_VERSION_PATCH)
#define QZLIB_SONAME_OF_(major) "libqzlib.so." #major
#define QZLIB_SONAME_OF(major) QZLIB_SONAME_OF_(major)
/* "libqzlib.so.2": the file name for dlopen of a library this header fits. */
#define QZLIB_SONAME QZLIB_SONAME_OF(QZLIB_VERSION_MAJOR)

/* Levels of the library's diagnostic lines (the numbers of Python's logging
 * levels). A minimum level of QZ_LOG_OFF drops every line. */
#define QZ_LOG_INFO 20  /* progress: " initialized.", the device information; stdout by default */
#define QZ_LOG_ERROR 40 /* failures and warnings; stderr by default */
#define QZ_LOG_OFF 100

/* The streams, numbered in slot order: QZ_STREAM_SLAM = 0 ... */
typedef enum QZStreamId {
#define QZ_STREAM_ENUMERATOR(stem, ENUM, name, start) QZ_STREAM_##ENUM,
  QZ_STREAM_TABLE(QZ_STREAM_ENUMERATOR)
#undef QZ_STREAM_ENUMERATOR
  QZ_STREAM_COUNT
} QZStreamId;

/* The camera settings, numbered in the order of QZ_SETTING_TABLE:
 * QZ_SETTING_COLOR_CAMERA_RGB_MODE = 0 ... (qz_set_camera_setting). */
typedef enum QZSettingId {
#define QZ_SETTING_ENUMERATOR(name, ENUM, camera, type, value) QZ_SETTING_##ENUM,
  QZ_SETTING_TABLE(QZ_SETTING_ENUMERATOR)
#undef QZ_SETTING_ENUMERATOR
  QZ_SETTING_COUNT
} QZSettingId;

/* Capacity of the image copy records. */
#define QZ_COLOR_IMAGE_CAPACITY 4915200
#define QZ_GRAYSCALE_IMAGE_CAPACITY 307200
#define QZ_MAX_IMAGES 4
#define QZ_SERIAL_SLOT_SIZE 100
/* Capacity of the microphone copy record: one second of 48 kHz stereo
 * 16-bit PCM. */
#define QZ_MIC_DATA_CAPACITY 192000
/* Bytes of a detected object's label field, the terminating NUL included. */
#define QZ_OBJECT_LABEL_SIZE 64

/* Image formats: the `format` field of the colour and SGBM records
 * (ColorImageData, ColorImageDataRef, SgbmImageData...) holds a colour format
 * code, that of the depth records (DepthImageData, DepthImageDataRef) a depth
 * format code, as the SDK reports them. Pixels are stored row by row. */
#define QZ_COLOR_FORMAT_RGB 0     /* 3 bytes per pixel: red, green, blue */
#define QZ_COLOR_FORMAT_BGR 1     /* 3 bytes per pixel: blue, green, red */
#define QZ_COLOR_FORMAT_YUYV 2    /* YUV 4:2:2, 4 bytes per 2 pixels: Y0 U Y1 V */
#define QZ_COLOR_FORMAT_DEPTH16 3 /* 2 bytes per pixel, a depth in device units (the SGBM camera) */
#define QZ_DEPTH_FORMAT_RAW 0     /* the sensor's own raw layout, not interpreted here */
#define QZ_DEPTH_FORMAT_DEPTH16 1 /* 2 bytes per pixel; times the record's scalar: metres */

/* Sample queues: the largest capacity qz_enable_queue accepts, and the most
 * samples one pop of a stream with bytes or lists (images, image sets)
 * returns. */
#define QZ_QUEUE_MAX_CAPACITY (1 << 20)
#define QZ_QUEUE_MAX_STAGED 64

/* ---- records (byte layouts fixed; asserted below) ------------------------ */

/* A pose: SLAM, external stream, sphere tracking. Quaternion (w, x, y, z). */
typedef struct PoseData {
  double position[3];
  double quaternion[4];
  double timestamp;        /* seconds */
  int64_t timestamp_ticks; /* nanoseconds, same clock */
  double scalar;           /* the pose's confidence */
} PoseData;

#pragma pack(push, 1)
/* An IMU sample; packed (several fields lie at odd offsets). */
typedef struct ImuData {
  double vector1[3]; /* accelerometer */
  double vector2[3]; /* gyroscope */
  uint8_t flags[3];  /* validity of the three groups */
  double vector3[3]; /* magnetometer */
  double scalar;     /* temperature */
  double timestamp;
  int64_t timestamp_ticks;
} ImuData;
#pragma pack(pop)

typedef struct OrientationData {
  double quaternion[4]; /* (w, x, y, z) */
  double rotation[9];   /* row-major 3x3 */
  double timestamp;
  int64_t timestamp_ticks;
} OrientationData;

typedef struct EventData {
  double timestamp;
  int64_t timestamp_ticks;
  int64_t code;
} EventData;

typedef struct ClampData {
  double value0;
  double value1;
} ClampData;

typedef struct ColorImageData {
  int32_t format; /* QZ_COLOR_FORMAT_* */
  int32_t width;
  int32_t height;
  uint8_t data[QZ_COLOR_IMAGE_CAPACITY]; /* first `size` bytes written */
  uint32_t size;
  double timestamp;
  int64_t timestamp_ticks;
} ColorImageData;

typedef struct DepthImageData {
  int32_t format; /* QZ_DEPTH_FORMAT_* */
  int32_t width;
  int32_t height;
  double scalar; /* metres per depth unit */
  uint8_t data[QZ_COLOR_IMAGE_CAPACITY];
  uint32_t size;
  double timestamp;
  int64_t timestamp_ticks;
} DepthImageData;

typedef struct ColorImageDataRef {
  const uint8_t* data; /* valid until the next successful _ref call for this camera */
  uint32_t size;
  int32_t format;
  int32_t width;
  int32_t height;
  double timestamp;
  int64_t timestamp_ticks;
} ColorImageDataRef;

typedef struct DepthImageDataRef {
  const uint8_t* data;
  uint32_t size;
  int32_t format;
  int32_t width;
  int32_t height;
  double scalar;
  double timestamp;
  int64_t timestamp_ticks;
} DepthImageDataRef;

typedef struct GrayScaleImageData {
  int32_t width;
  int32_t height;
  uint8_t data[QZ_GRAYSCALE_IMAGE_CAPACITY]; /* width * height bytes written */
} GrayScaleImageData;

typedef struct FisheyeImagesData {
  double timestamp;
  int64_t timestamp_ticks;
  GrayScaleImageData images[QZ_MAX_IMAGES]; /* entries past the last copied keep their contents */
  int64_t trailing_value;                   /* the set's frame number */
} FisheyeImagesData;

typedef struct EyetrackingImageData {
  double timestamp;
  int64_t timestamp_ticks;
  GrayScaleImageData images[QZ_MAX_IMAGES];
} EyetrackingImageData;

typedef struct GrayScaleImageDataRef {
  const uint8_t* data; /* width * height bytes, valid until a later _ref call refills this entry */
  int32_t width;
  int32_t height;
} GrayScaleImageDataRef;

typedef struct FisheyeImagesDataRef {
  GrayScaleImageDataRef images[QZ_MAX_IMAGES];
  int32_t image_count;
  double timestamp;
  int64_t timestamp_ticks;
  int64_t trailing_value;
} FisheyeImagesDataRef;

typedef struct EyetrackingImageDataRef {
  GrayScaleImageDataRef images[QZ_MAX_IMAGES];
  int32_t image_count;
  double timestamp;
  int64_t timestamp_ticks;
} EyetrackingImageDataRef;

/* What qz_get_stream_stats reports of one stream. */
typedef struct QZStreamStats {
  int32_t started;                /* 1 while the stream runs */
  int32_t has_data;               /* 1 when a sample is cached since the last start */
  uint64_t samples_since_start;   /* samples stored since the stream was last started */
  uint64_t sequence;              /* number of the cached sample: samples stored since the
                                     device was opened, never reset (0: none yet) */
  uint64_t dropped_while_stopped; /* samples the SDK delivered while the stream was stopped */
  int64_t stored_at_ns;           /* host steady clock (CLOCK_MONOTONIC) when the cached sample
                                     was stored, ns; 0 when unknown (see qz_get_stream_stats) */
} QZStreamStats;


/* ---- the other streams' records ------------------------------------------
 *
 * Samples that carry no device time stamp (gesture, GPS, GPS distance, iris,
 * device status, both object detectors) are told apart by `sequence` and
 * `stored_at_ns`: the same values qz_get_stream_stats reports for the sample
 * (the sample's number since the device was opened, and the host steady
 * clock when the library stored it, ns). These streams' store times are
 * always recorded.
 *
 * Records with caller buffers (ByteListData, IrisData, the object lists):
 * the caller sets the pointers and capacities ("in"), the getter writes the
 * rest ("out"). A buffer pointer may be NULL only when its capacity is 0;
 * capacity 0 asks for the sizes alone. When the sample does not fit, the
 * getter answers -3 silently, writes the sizes it needs (see each record)
 * and the caller may retry with larger buffers (a newer sample may then need
 * more still).
 */

/* The number and store time of a sample (see qz_get_stream_stats). */
typedef struct QZSampleInfo {
  uint64_t sequence;
  int64_t stored_at_ns;
} QZSampleInfo;

/* The SGBM camera's depth image: the colour records' layout and rules
 * (qz_get_color_camera_data). `format` is the SDK's colour format code,
 * QZ_COLOR_FORMAT_DEPTH16: two bytes per pixel, row by row (the simulator: 640 x 400,
 * little-endian millimetres). */
typedef ColorImageData SgbmImageData;
typedef ColorImageDataRef SgbmImageDataRef;

/* A microphone sample: `size` bytes of interleaved 16-bit PCM, as the SDK
 * delivers it (one 16-bit value per channel for each instant, then the next
 * instant). The channel count and rate are the device's; the simulator sends
 * signed little-endian stereo at 48 kHz, 3840 bytes every 20 ms. */
typedef struct MicData {
  double timestamp;                   /* seconds, device clock */
  int64_t timestamp_ticks;            /* nanoseconds, same clock */
  uint32_t size;                      /* bytes of audio in the sample */
  uint8_t data[QZ_MIC_DATA_CAPACITY]; /* the first `size` bytes written */
} MicData;

typedef struct MicDataRef {
  const uint8_t* data; /* `size` bytes, valid until the next successful _ref call for the microphone */
  uint32_t size;
  double timestamp;
  int64_t timestamp_ticks;
} MicDataRef;

/* The device's 728-byte eye record, every field, as the SDK gives it (eyes
 * in the SDK's order; the simulator sends unit gaze directions, pupil
 * diameters in millimetres and openness from 0 to 1). */
typedef struct GazeData {
  double timestamp;
  int64_t timestamp_ticks;
  double gaze_origin[3];
  double gaze_direction[3];
  double pupil_diameter[2];
  double openness[2];
  uint8_t reserved[632]; /* the rest of the record, unchanged */
} GazeData;

/* A gesture sample: the SDK's ten values, unchanged. */
typedef struct GestureData {
  double values[10];
  uint64_t sequence;
  int64_t stored_at_ns;
} GestureData;

/* Distance reported by the GPS receiver (the simulator: metres travelled). */
typedef struct GPSDistanceData {
  double distance;
  uint8_t valid; /* the SDK's validity flag (the simulator: 1); a 7-byte gap follows, never written */
  uint64_t sequence;
  int64_t stored_at_ns;
} GPSDistanceData;

/* The magnetometer's field vector and heading (the simulator: microtesla in
 * the body frame, heading = atan2(field[1], field[0]) in degrees). */
typedef struct TerrestrialMagnetismData {
  double field[3];
  double heading;
  double timestamp; /* seconds, device clock */
} TerrestrialMagnetismData;

/* A byte list into the caller's buffer: the GPS stream's NMEA sentence
 * ("$GPGGA,...*HH\r\n", no NUL added) and the device status bytes (the
 * simulator: one "$QZSTS,...*HH\r\n" line).
 * -3: `size`, `sequence`, `stored_at_ns` written, the buffer untouched. */
typedef struct ByteListData {
  uint8_t* data;     /* in: buffer of `capacity` bytes */
  uint32_t capacity; /* in */
  uint32_t size;     /* out: bytes in the sample */
  uint64_t sequence;
  int64_t stored_at_ns;
} ByteListData;

/* Both iris byte lists and the user id.
 * -3 (either list too long): both sizes, user_id, sequence, stored_at_ns
 * written, neither buffer. */
typedef struct IrisData {
  uint8_t* left_iris;      /* in: buffer of left_capacity bytes */
  uint8_t* right_iris;     /* in: buffer of right_capacity bytes */
  uint32_t left_capacity;  /* in */
  uint32_t right_capacity; /* in */
  uint32_t left_size;      /* out: bytes of the left list */
  uint32_t right_size;     /* out: bytes of the right list */
  int64_t user_id;
  uint64_t sequence;
  int64_t stored_at_ns;
} IrisData;

/* A keypoint of a detected object (both detectors). */
typedef struct KeypointData {
  double x;
  double y;
  double score;
} KeypointData;

/* An object of the object detector (image coordinates of the SDK). */
typedef struct ObjectData {
  int32_t class_id;
  int32_t track_id;
  double confidence;
  double x; /* the box: corner (x, y), width, height */
  double y;
  double width;
  double height;
  uint32_t keypoint_count;          /* keypoints the object has (see ObjectListData) */
  uint32_t label_length;            /* bytes of the SDK's label */
  char label[QZ_OBJECT_LABEL_SIZE]; /* NUL-terminated, cut to 63 bytes */
} ObjectData;

/* An object of the RKNN3588 detector: no track id, single precision. */
typedef struct Det2dObjectData {
  int32_t class_id;
  float confidence;
  float x;
  float y;
  float width;
  float height;
  uint32_t keypoint_count;
  uint32_t label_length;
  char label[QZ_OBJECT_LABEL_SIZE];
} Det2dObjectData;

/* The objects of one detector sample with their keypoints. Object i's
 * keypoints go to keypoints[i * keypoint_capacity] onwards.
 * Success answers object_count. -3 when object_count > object_capacity or
 * max_keypoint_count > keypoint_capacity: what fits is written as on
 * success (the first object_capacity objects, each with its first
 * keypoint_capacity keypoints), every count is the sample's full count, so
 * a retry with object_capacity >= object_count and keypoint_capacity >=
 * max_keypoint_count reads the same sample whole. */
typedef struct ObjectListData {
  ObjectData* objects;     /* in: object_capacity entries */
  KeypointData* keypoints; /* in: object_capacity * keypoint_capacity entries */
  uint32_t object_capacity;         /* in */
  uint32_t keypoint_capacity;       /* in: per object */
  uint32_t object_count;            /* out: objects in the sample */
  uint32_t max_keypoint_count;      /* out: most keypoints of any object in the sample */
  uint64_t sequence;
  int64_t stored_at_ns;
} ObjectListData;

typedef struct Det2dObjectListData {
  Det2dObjectData* objects;
  KeypointData* keypoints;
  uint32_t object_capacity;
  uint32_t keypoint_capacity;
  uint32_t object_count;
  uint32_t max_keypoint_count;
  uint64_t sequence;
  int64_t stored_at_ns;
} Det2dObjectListData;

/* What qz_get_queue_stats reports of one stream's sample queue. The counts
 * run from the last enable (a disable leaves them readable); while enabled,
 * pushed == popped + dropped + queued. */
typedef struct QZQueueStats {
  int32_t capacity; /* samples the queue holds; 0 while no queue is enabled */
  int32_t queued;   /* samples waiting to be popped */
  uint64_t dropped; /* oldest samples discarded because the queue was full (or shrunk) */
  uint64_t pushed;  /* samples that entered the queue */
  uint64_t popped;  /* samples handed out by pops */
  int32_t waiting;  /* pops blocked on the queue right now */
  int32_t running;  /* 1 while the stream is started */
} QZQueueStats;

/* The device's clock model: what qz_get_clock_model reports (see there). */
typedef struct QZClockModel {
  int64_t device_ns;        /* device time of the model's newest bucket */
  int64_t host_ns;          /* the host steady-clock (CLOCK_MONOTONIC) time it maps to */
  int64_t offset_ns;        /* host_ns - device_ns */
  double drift_ppm;         /* the device clock's rate error against the host's; > 0: it runs fast */
  int64_t error_ns;         /* estimated error of the mapping near device_ns, beyond the unseen latency */
  int64_t latency_ns;       /* the latency the mapping subtracts (qz_set_clock_latency), else 0 */
  uint64_t samples;         /* (device time, store time) pairs in the window behind the model */
  uint32_t resets;          /* device clock resets or jumps seen since the model began */
  int32_t usable;           /* 1 once conversions answer 0 */
  int32_t latency_set;      /* 1 when latency_ns was set by the caller */
  int32_t reference_stream; /* QZ_STREAM_* whose envelope leads the model; -1 none yet */
} QZClockModel;

/* Matched sets (see qz_enable_sets). */
#define QZ_SET_MAX_STREAMS 5 /* frame streams one set can name */
#define QZ_SET_MAX_IMU 4096  /* IMU samples waiting for their set; more are dropped and counted */

/* One image of a frame in a set: `size` bytes at `data`, valid until the next
 * qz_pop_set of the device, qz_disable_sets or qz_uninit. */
typedef struct QZSetImage {
  const uint8_t* data;
  uint32_t size;
  int32_t width;
  int32_t height;
  int32_t format; /* the frame's format code (colour, depth formats); 0 for the grey image sets */
} QZSetImage;

/* One frame of a set, of the stream `stream`. */
typedef struct QZSetFrame {
  int32_t stream;      /* QZ_STREAM_* */
  int32_t image_count; /* 1 for colour, ToF and SGBM; the set's images for fisheye and eye tracking (<= QZ_MAX_IMAGES) */
  uint64_t sequence;   /* as QZSampleInfo */
  int64_t stored_at_ns;
  int64_t device_ns;   /* its time stamp (timestamp_ticks): the capture on the device clock */
  int64_t host_ns;     /* the capture on the host steady clock; 0 while the clock model is not usable */
  double scalar;       /* a ToF frame's depth scale (metres per unit); 0 otherwise */
  QZSetImage images[QZ_MAX_IMAGES];
} QZSetFrame;

/* What qz_pop_set hands out. */
typedef struct QZMatchedSet {
  uint64_t number;     /* sets handed out since the enable, from 1 */
  int64_t device_ns;   /* the set's time: the capture of its first stream's frame */
  int64_t host_ns;     /* the same on the host steady clock; 0 while the clock model is not usable */
  int32_t frame_count; /* the streams named at the enable, in that order, in frames[] */
  int32_t pose_valid;  /* 1: pose is the SLAM pose at device_ns */
  PoseData pose;
  const ImuData* imu;  /* imu_count IMU samples: every one stored since the previous set up to device_ns */
  const QZSampleInfo* imu_infos;
  int32_t imu_count;
  int32_t reserved;
  QZSetFrame frames[QZ_SET_MAX_STREAMS];
} QZMatchedSet;

/* What qz_get_set_stats reports; counts run from the enable. */
typedef struct QZSetStats {
  uint64_t sets;                       /* sets handed out */
  uint64_t unmatched[QZ_STREAM_COUNT]; /* frames dropped without partners within the tolerance, per stream */
  uint64_t imu_samples;                /* IMU samples handed out in sets */
  uint64_t imu_dropped;                /* IMU samples dropped: the sets were not popped fast enough */
  uint64_t frames_dropped;             /* frames the named streams' queues dropped: the same */
  uint64_t poses_queried;              /* set poses that came from the SDK's pose query, no SLAM samples around */
  int32_t enabled;                     /* 1 while sets are enabled */
  int32_t pending;                     /* frames waiting for partners now */
} QZSetStats;

#ifdef __cplusplus
} /* namespace jb_qz */
#endif

/* Layout checks: no compiler may build against a different layout. */
#define QZ_CHECK_SIZE(T, n) QZ_STATIC_ASSERT(sizeof(QZ_REC(T)) == (n), #T " size")
#define QZ_CHECK_AT(T, f, n) QZ_STATIC_ASSERT(offsetof(QZ_REC(T), f) == (n), #T "." #f " offset")
QZ_CHECK_SIZE(PoseData, 80);
QZ_CHECK_AT(PoseData, position, 0);
QZ_CHECK_AT(PoseData, quaternion, 24);
QZ_CHECK_AT(PoseData, timestamp, 56);
QZ_CHECK_AT(PoseData, timestamp_ticks, 64);
QZ_CHECK_AT(PoseData, scalar, 72);
QZ_CHECK_SIZE(ImuData, 99);
QZ_CHECK_AT(ImuData, vector1, 0);
QZ_CHECK_AT(ImuData, vector2, 24);
QZ_CHECK_AT(ImuData, flags, 48);
QZ_CHECK_AT(ImuData, vector3, 51);
QZ_CHECK_AT(ImuData, scalar, 75);
QZ_CHECK_AT(ImuData, timestamp, 83);
QZ_CHECK_AT(ImuData, timestamp_ticks, 91);
QZ_CHECK_SIZE(OrientationData, 120);
QZ_CHECK_AT(OrientationData, quaternion, 0);
QZ_CHECK_AT(OrientationData, rotation, 32);
QZ_CHECK_AT(OrientationData, timestamp, 104);
QZ_CHECK_AT(OrientationData, timestamp_ticks, 112);
QZ_CHECK_SIZE(EventData, 24);
QZ_CHECK_AT(EventData, timestamp, 0);
QZ_CHECK_AT(EventData, timestamp_ticks, 8);
QZ_CHECK_AT(EventData, code, 16);
QZ_CHECK_SIZE(ClampData, 16);
QZ_CHECK_AT(ClampData, value0, 0);
QZ_CHECK_AT(ClampData, value1, 8);
QZ_CHECK_SIZE(ColorImageData, 4915232);
QZ_CHECK_AT(ColorImageData, format, 0);
QZ_CHECK_AT(ColorImageData, width, 4);
QZ_CHECK_AT(ColorImageData, height, 8);
QZ_CHECK_AT(ColorImageData, data, 12);
QZ_CHECK_AT(ColorImageData, size, 4915212);
QZ_CHECK_AT(ColorImageData, timestamp, 4915216);
QZ_CHECK_AT(ColorImageData, timestamp_ticks, 4915224);
QZ_CHECK_SIZE(DepthImageData, 4915248);
QZ_CHECK_AT(DepthImageData, format, 0);
QZ_CHECK_AT(DepthImageData, width, 4);
QZ_CHECK_AT(DepthImageData, height, 8);
QZ_CHECK_AT(DepthImageData, scalar, 16);
QZ_CHECK_AT(DepthImageData, data, 24);
QZ_CHECK_AT(DepthImageData, size, 4915224);
QZ_CHECK_AT(DepthImageData, timestamp, 4915232);
QZ_CHECK_AT(DepthImageData, timestamp_ticks, 4915240);
QZ_CHECK_SIZE(ColorImageDataRef, 40);
QZ_CHECK_AT(ColorImageDataRef, data, 0);
QZ_CHECK_AT(ColorImageDataRef, size, 8);
QZ_CHECK_AT(ColorImageDataRef, format, 12);
QZ_CHECK_AT(ColorImageDataRef, width, 16);
QZ_CHECK_AT(ColorImageDataRef, height, 20);
QZ_CHECK_AT(ColorImageDataRef, timestamp, 24);
QZ_CHECK_AT(ColorImageDataRef, timestamp_ticks, 32);
QZ_CHECK_SIZE(DepthImageDataRef, 48);
QZ_CHECK_AT(DepthImageDataRef, data, 0);
QZ_CHECK_AT(DepthImageDataRef, size, 8);
QZ_CHECK_AT(DepthImageDataRef, format, 12);
QZ_CHECK_AT(DepthImageDataRef, width, 16);
QZ_CHECK_AT(DepthImageDataRef, height, 20);
QZ_CHECK_AT(DepthImageDataRef, scalar, 24);
QZ_CHECK_AT(DepthImageDataRef, timestamp, 32);
QZ_CHECK_AT(DepthImageDataRef, timestamp_ticks, 40);
QZ_CHECK_SIZE(GrayScaleImageData, 307208);
QZ_CHECK_AT(GrayScaleImageData, width, 0);
QZ_CHECK_AT(GrayScaleImageData, height, 4);
QZ_CHECK_AT(GrayScaleImageData, data, 8);
QZ_CHECK_SIZE(FisheyeImagesData, 1228856);
QZ_CHECK_AT(FisheyeImagesData, timestamp, 0);
QZ_CHECK_AT(FisheyeImagesData, timestamp_ticks, 8);
QZ_CHECK_AT(FisheyeImagesData, images, 16);
QZ_CHECK_AT(FisheyeImagesData, images[1], 307224);
QZ_CHECK_AT(FisheyeImagesData, images[2], 614432);
QZ_CHECK_AT(FisheyeImagesData, images[3], 921640);
QZ_CHECK_AT(FisheyeImagesData, trailing_value, 1228848);
QZ_CHECK_SIZE(EyetrackingImageData, 1228848);
QZ_CHECK_AT(EyetrackingImageData, timestamp, 0);
QZ_CHECK_AT(EyetrackingImageData, timestamp_ticks, 8);
QZ_CHECK_AT(EyetrackingImageData, images, 16);
QZ_CHECK_SIZE(GrayScaleImageDataRef, 16);
QZ_CHECK_AT(GrayScaleImageDataRef, data, 0);
QZ_CHECK_AT(GrayScaleImageDataRef, width, 8);
QZ_CHECK_AT(GrayScaleImageDataRef, height, 12);
QZ_CHECK_SIZE(FisheyeImagesDataRef, 96);
QZ_CHECK_AT(FisheyeImagesDataRef, images, 0);
QZ_CHECK_AT(FisheyeImagesDataRef, image_count, 64);
QZ_CHECK_AT(FisheyeImagesDataRef, timestamp, 72);
QZ_CHECK_AT(FisheyeImagesDataRef, timestamp_ticks, 80);
QZ_CHECK_AT(FisheyeImagesDataRef, trailing_value, 88);
QZ_CHECK_SIZE(EyetrackingImageDataRef, 88);
QZ_CHECK_AT(EyetrackingImageDataRef, images, 0);
QZ_CHECK_AT(EyetrackingImageDataRef, image_count, 64);
QZ_CHECK_AT(EyetrackingImageDataRef, timestamp, 72);
QZ_CHECK_AT(EyetrackingImageDataRef, timestamp_ticks, 80);
QZ_CHECK_SIZE(QZStreamStats, 40);
QZ_CHECK_AT(QZStreamStats, samples_since_start, 8);
QZ_CHECK_AT(QZStreamStats, stored_at_ns, 32);
QZ_CHECK_SIZE(QZSampleInfo, 16);
QZ_CHECK_AT(QZSampleInfo, sequence, 0);
QZ_CHECK_AT(QZSampleInfo, stored_at_ns, 8);
QZ_CHECK_SIZE(MicData, 192024);
QZ_CHECK_AT(MicData, timestamp, 0);
QZ_CHECK_AT(MicData, timestamp_ticks, 8);
QZ_CHECK_AT(MicData, size, 16);
QZ_CHECK_AT(MicData, data, 20);
QZ_CHECK_SIZE(MicDataRef, 32);
QZ_CHECK_AT(MicDataRef, data, 0);
QZ_CHECK_AT(MicDataRef, size, 8);
QZ_CHECK_AT(MicDataRef, timestamp, 16);
QZ_CHECK_AT(MicDataRef, timestamp_ticks, 24);
QZ_CHECK_SIZE(GazeData, 728);
QZ_CHECK_AT(GazeData, timestamp, 0);
QZ_CHECK_AT(GazeData, timestamp_ticks, 8);
QZ_CHECK_AT(GazeData, gaze_origin, 16);
QZ_CHECK_AT(GazeData, gaze_direction, 40);
QZ_CHECK_AT(GazeData, pupil_diameter, 64);
QZ_CHECK_AT(GazeData, openness, 80);
QZ_CHECK_AT(GazeData, reserved, 96);
QZ_CHECK_SIZE(GestureData, 96);
QZ_CHECK_AT(GestureData, values, 0);
QZ_CHECK_AT(GestureData, sequence, 80);
QZ_CHECK_AT(GestureData, stored_at_ns, 88);
QZ_CHECK_SIZE(GPSDistanceData, 32);
QZ_CHECK_AT(GPSDistanceData, distance, 0);
QZ_CHECK_AT(GPSDistanceData, valid, 8);
QZ_CHECK_AT(GPSDistanceData, sequence, 16);
QZ_CHECK_AT(GPSDistanceData, stored_at_ns, 24);
QZ_CHECK_SIZE(TerrestrialMagnetismData, 40);
QZ_CHECK_AT(TerrestrialMagnetismData, field, 0);
QZ_CHECK_AT(TerrestrialMagnetismData, heading, 24);
QZ_CHECK_AT(TerrestrialMagnetismData, timestamp, 32);
QZ_CHECK_SIZE(ByteListData, 32);
QZ_CHECK_AT(ByteListData, data, 0);
QZ_CHECK_AT(ByteListData, capacity, 8);
QZ_CHECK_AT(ByteListData, size, 12);
QZ_CHECK_AT(ByteListData, sequence, 16);
QZ_CHECK_AT(ByteListData, stored_at_ns, 24);
QZ_CHECK_SIZE(IrisData, 56);
QZ_CHECK_AT(IrisData, left_iris, 0);
QZ_CHECK_AT(IrisData, right_iris, 8);
QZ_CHECK_AT(IrisData, left_capacity, 16);
QZ_CHECK_AT(IrisData, right_capacity, 20);
QZ_CHECK_AT(IrisData, left_size, 24);
QZ_CHECK_AT(IrisData, right_size, 28);
QZ_CHECK_AT(IrisData, user_id, 32);
QZ_CHECK_AT(IrisData, sequence, 40);
QZ_CHECK_AT(IrisData, stored_at_ns, 48);
QZ_CHECK_SIZE(KeypointData, 24);
QZ_CHECK_AT(KeypointData, x, 0);
QZ_CHECK_AT(KeypointData, y, 8);
QZ_CHECK_AT(KeypointData, score, 16);
QZ_CHECK_SIZE(ObjectData, 120);
QZ_CHECK_AT(ObjectData, class_id, 0);
QZ_CHECK_AT(ObjectData, track_id, 4);
QZ_CHECK_AT(ObjectData, confidence, 8);
QZ_CHECK_AT(ObjectData, x, 16);
QZ_CHECK_AT(ObjectData, y, 24);
QZ_CHECK_AT(ObjectData, width, 32);
QZ_CHECK_AT(ObjectData, height, 40);
QZ_CHECK_AT(ObjectData, keypoint_count, 48);
QZ_CHECK_AT(ObjectData, label_length, 52);
QZ_CHECK_AT(ObjectData, label, 56);
QZ_CHECK_SIZE(Det2dObjectData, 96);
QZ_CHECK_AT(Det2dObjectData, class_id, 0);
QZ_CHECK_AT(Det2dObjectData, confidence, 4);
QZ_CHECK_AT(Det2dObjectData, x, 8);
QZ_CHECK_AT(Det2dObjectData, y, 12);
QZ_CHECK_AT(Det2dObjectData, width, 16);
QZ_CHECK_AT(Det2dObjectData, height, 20);
QZ_CHECK_AT(Det2dObjectData, keypoint_count, 24);
QZ_CHECK_AT(Det2dObjectData, label_length, 28);
QZ_CHECK_AT(Det2dObjectData, label, 32);
QZ_CHECK_SIZE(ObjectListData, 48);
QZ_CHECK_AT(ObjectListData, objects, 0);
QZ_CHECK_AT(ObjectListData, keypoints, 8);
QZ_CHECK_AT(ObjectListData, object_capacity, 16);
QZ_CHECK_AT(ObjectListData, keypoint_capacity, 20);
QZ_CHECK_AT(ObjectListData, object_count, 24);
QZ_CHECK_AT(ObjectListData, max_keypoint_count, 28);
QZ_CHECK_AT(ObjectListData, sequence, 32);
QZ_CHECK_AT(ObjectListData, stored_at_ns, 40);
QZ_CHECK_SIZE(Det2dObjectListData, 48);
QZ_CHECK_AT(Det2dObjectListData, objects, 0);
QZ_CHECK_AT(Det2dObjectListData, keypoints, 8);
QZ_CHECK_AT(Det2dObjectListData, object_capacity, 16);
QZ_CHECK_AT(Det2dObjectListData, keypoint_capacity, 20);
QZ_CHECK_AT(Det2dObjectListData, object_count, 24);
QZ_CHECK_AT(Det2dObjectListData, max_keypoint_count, 28);
QZ_CHECK_AT(Det2dObjectListData, sequence, 32);
QZ_CHECK_AT(Det2dObjectListData, stored_at_ns, 40);
QZ_CHECK_SIZE(QZQueueStats, 40);
QZ_CHECK_AT(QZQueueStats, capacity, 0);
QZ_CHECK_AT(QZQueueStats, queued, 4);
QZ_CHECK_AT(QZQueueStats, dropped, 8);
QZ_CHECK_AT(QZQueueStats, pushed, 16);
QZ_CHECK_AT(QZQueueStats, popped, 24);
QZ_CHECK_AT(QZQueueStats, waiting, 32);
QZ_CHECK_AT(QZQueueStats, running, 36);
QZ_CHECK_SIZE(QZSetImage, 24);
QZ_CHECK_SIZE(QZSetFrame, 144);
QZ_CHECK_AT(QZSetFrame, images, 48);
QZ_CHECK_SIZE(QZMatchedSet, 856);
QZ_CHECK_AT(QZMatchedSet, pose, 32);
QZ_CHECK_AT(QZMatchedSet, imu, 112);
QZ_CHECK_AT(QZMatchedSet, frames, 136);
QZ_CHECK_SIZE(QZSetStats, 224);
QZ_CHECK_AT(QZSetStats, imu_samples, 184);
QZ_CHECK_AT(QZSetStats, enabled, 216);
QZ_CHECK_SIZE(QZClockModel, 72);
QZ_CHECK_AT(QZClockModel, drift_ppm, 24);
QZ_CHECK_AT(QZClockModel, samples, 48);
QZ_CHECK_AT(QZClockModel, resets, 56);
QZ_CHECK_AT(QZClockModel, reference_stream, 68);
#undef QZ_CHECK_SIZE
#undef QZ_CHECK_AT

#ifdef __cplusplus
extern "C" {
#endif

/* ---- discovery ------------------------------------------------------------ */

/*
 * qz_get_devices: list the attached devices' serial numbers.
 *   serial_numbers  max_count slots of QZ_SERIAL_SLOT_SIZE (100) bytes; slot i
 *                   at byte 100*i receives a NUL-terminated serial number,
 *                   cut to 99 characters. Slots past *count are untouched.
 *   count           out: slots written
 *   max_count       slots in the buffer, >= 1
 *   timeout         passed to the SDK's discovery unchanged
 * Returns 0 (also when no device is attached: *count = 0 and the line
 * "No devices detected." on stderr), -2 for a NULL pointer or max_count <= 0
 * (nothing written or printed), -1 if discovery threw ("qz_get_devices
 * failed: <reason>" on stderr, nothing written). Serial numbers in ascending
 * byte order. Blocks for the SDK's discovery.
 * Thread-safe; touches no library state (open devices are unaffected).
 */
QZLIB_EXPORT int qz_get_devices(char* serial_numbers, int* count, int max_count, double timeout);

/* ---- devices -------------------------------------------------------------- */

/*
 * qz_init: open the device with this serial number (or find it open) and
 * start the selected streams, in the order SLAM, clamp, colour, fisheye.
 * Returns the instance id (> 0); for a serial number already open, its id,
 * starting nothing and ignoring the flags. -2 NULL serial; -9 no such device
 * (nothing printed); -1 if the SDK threw ("qz_init failed: <reason>" on
 * stderr): the device is then closed again before the call returns (-1
 * always means nothing was opened; should the SDK refuse to stop what was
 * started, the device stays open and its id is returned, with the line
 * "Device <serial> stays open: ..."). A stream that fails to start
 * without an exception does not fail the call: the selected streams are then
 * all stopped again (see the stream's lines).
 * Ids are never reused and never wrap: once the id INT_MAX has been handed
 * out, opening a device that is not open answers -1 with the line "No
 * instance id left: no further device can be opened."
 * A serial whose last device still holds its SDK streams (a device kept in
 * memory while the SDK holds its callbacks, see qz_uninit, or one that a C++
 * caller's handle keeps running) is not opened again until that device lets
 * go, since the new one would share those streams: -1 with the line "Device
 * <serial> not opened: device <id> still holds its streams." A kept device is
 * asked to let go once more first, and the open goes ahead once it has. A
 * device closed by qz_uninit holds nothing, so its serial opens at once.
 * An open writes "Initializing device with serial number: <serial>" and
 * the device-information block (one "* <key> : <value>" line per entry
 * between two lines of asterisks) to stdout, then each started stream's
 * line. Blocks for the SDK's discovery (time-out 5 s) and the starts; a
 * serial number already open answers at once.
 * Thread-safe; concurrent opens of one serial yield one device. A stream
 * that two threads start at once (an open with its flag and a
 * qz_<stream>_init, say) is started and registered once.
 */
QZLIB_EXPORT int qz_init(const char* serial_number, bool slam, bool clamp_stream, bool color_camera,
                         bool fisheye_cameras);

/*
 * qz_uninit: stop every running stream of the device and close it.
 * 0, or -9 (with "Invalid instance_id: <id>" on stderr), -1 if the SDK threw
 * ("qz_uninit failed: <reason>" on stderr; the device stays open and usable:
 * every stream that could be stopped is stopped, and the next qz_uninit
 * repeats what failed). First it wakes every wait and pop blocked on the
 * device (-1) and refuses new starts; then it stops each running stream
 * ("<Name> uninitialized." on stdout each), discards the queues, and writes
 * "qzdevice destroy with id <id>" to stdout. It blocks for the SDK's stop
 * requests, for a start or stop of the device already under way, and for
 * the calls still running on the device but getters of small fixed samples
 * (see "Stop and close" above); the device, and with it every image byte
 * handed out by reference, is destroyed before it returns unless a blocking
 * call on the device (woken by the close) or a C++ caller still holds it,
 * and then as soon as that lets go (only its memory may stay a little
 * longer, until the fixed-sample getters still inside have returned).
 * Starts, stops, waits, pops and getters of the same device may run on other
 * threads meanwhile (see Guarantees above). Two closes of one id at once
 * close it once: one answers 0, the other -9. A close from inside a log
 * handler, during a call on the same device, destroys the device when that
 * call ends.
 * A stop of one of its streams that another thread is making meanwhile is
 * waited for: if it leaves the stream running, the answer is -1.
 * Should the SDK keep refusing to unregister a callback when the device
 * object goes, the object is kept in memory (one "QZDevice teardown failed:"
 * line on stderr) so that late samples land in it, and is released at a
 * later qz_init or qz_uninit once the SDK lets go.
 */
QZLIB_EXPORT int qz_uninit(int instance_id);

/*
 * qz_sleep / qz_wakeup: forward a power request (the level is the SDK's).
 * 0 the SDK agreed; -1 it refused, or threw ("qz_sleep failed: <reason>"),
 * or the device is being closed ("Device not initialized."); -9 unknown id.
 * Streams keep their state. Blocks for the SDK's answer without delaying a
 * close. Thread-safe.
 */
QZLIB_EXPORT int qz_sleep(int instance_id, int level);
QZLIB_EXPORT int qz_wakeup(int instance_id);

/* ---- streams ---------------------------------------------------------------
 *
 * For every stream `stem` of the stream table (qz_streams.h):
 *   int qz_<stem>_init(int instance_id);
 *   int qz_<stem>_uninit(int instance_id);
 * and for the SGBM camera the start takes a configuration text:
 *   int qz_sgbm_camera_init(int instance_id, const char* config);
 * The stems: slam, imu_sensor, event_stream, orientation_stream,
 * fisheye_cameras, color_camera, tof_camera, sgbm_camera, eyetracking_camera,
 * gaze_stream, iris_stream, gesture_stream, gps_stream, gps_distance_stream,
 * terrestrial_magnetism_stream, external_stream, mic_stream, object_detector,
 * object_detector_RKNN3588, device_status_stream, clamp_stream,
 * spheretrack_stream.
 *
 * Return 1 when the stream is running (init) or not running (uninit)
 * afterwards, 0 otherwise: unknown id ("Invalid instance_id: <id>" on
 * stderr), a device being closed ("Device not initialized." on stderr), a
 * device without that stream ("<Name> not available." on stdout), a stop of
 * a stream never started ("<Name> not initialized." on stderr), a NULL
 * config (0, nothing printed), or an exception from the SDK
 * ("qz_<stem>_init failed: <reason>" or "qz_<stem>_uninit failed: <reason>"
 * on stderr). <Name> is the stream's
 * display name in the stream table ("Slam", "Imu Sensor", "Color Camera",
 * ...). Progress lines "<Name> initialized." and "<Name> uninitialized." go
 * to stdout. Starting a running stream or stopping a stopped one returns 1
 * silently (the SGBM camera keeps the configuration it was started with).
 * A stop takes the stream's cached sample away (getters answer -1), wakes
 * its blocked waits and pops (-1), and returns once the SDK's unregister
 * returned, which waits for callbacks in flight.
 * Blocking: for the SDK's requests, and for a start or stop of the same
 * stream under way on another thread; never for getters. Thread-safe:
 * starts and stops of one stream from several threads run one after the
 * other (one start request and one registration per start); different
 * streams start and stop in parallel. A start that comes while the device
 * is being closed answers 0; a stop racing the close answers 1, or 0 with
 * "Device not initialized.", and either way the stream ends stopped.
 * A stop whose SDK stop request throws answers 0, but the stream is stopped
 * for the library at once (no sample, waiters answer -1); the next stop (or
 * qz_uninit) repeats the SDK request and, once it succeeds, answers 1 and
 * writes the "<Name> uninitialized." line. A start whose register request
 * throws answers 0 and stops the SDK stream again; if that stop throws too,
 * the next stop or qz_uninit makes it.
 *
 * The SGBM configuration text: a NUL-terminated text handed to the SDK's
 * SGBM start (SgbmCamera::startWithConfig) unchanged and unread by this
 * library. Its form belongs to the device's SDK: the SDK view defines only
 * that it is one text (std::string), no keys or syntax. The simulator
 * accepts any text, the empty one too, records it (qzsim::stream_log(...)
 * .configs) and delivers the same frames whatever it says: pass "" there.
 * For a real device, pass the text its SDK's documentation gives.
 */
#define QZ_DECLARE_START_PLAIN(stem) QZLIB_EXPORT int qz_##stem##_init(int instance_id);
#define QZ_DECLARE_START_CONFIG(stem) QZLIB_EXPORT int qz_##stem##_init(int instance_id, const char* config);
#define QZ_DECLARE_STREAM_ENTRIES(stem, ENUM, name, start) \
  QZ_START_FORM(start, QZ_DECLARE_START_PLAIN, QZ_DECLARE_START_CONFIG)(stem) QZLIB_EXPORT int qz_##stem##_uninit(int instance_id);
QZ_STREAM_TABLE(QZ_DECLARE_STREAM_ENTRIES)
#undef QZ_DECLARE_STREAM_ENTRIES
#undef QZ_DECLARE_START_CONFIG
#undef QZ_DECLARE_START_PLAIN

/* ---- streams by number --------------------------------------------------------
 *
 * The same start, stop and state for the stream numbered `stream`
 * (a QZ_STREAM_* value), for callers that walk the streams or take them
 * from a user: each does what the stream's own qz_<stem>_init /
 * qz_<stem>_uninit does, with the same lines and results.
 *
 * int qz_start_stream(int instance_id, int stream, const char* config)
 *   Starts the stream. `config`: the configuration text of a stream whose
 *   start takes one (the SGBM camera, QZ_STREAM_SGBM_CAMERA; see above),
 *   handed to the SDK unchanged; NULL starts it with the empty text. Every
 *   other stream takes none: NULL only.
 *   1 the stream runs afterwards (started now, or already running); 0 it
 *   does not (the device has no such stream: "<Name> not available." on
 *   stdout; no device bound: "Device not initialized."; an unknown id:
 *   "Invalid instance_id: <id>"; an exception: "qz_<stem>_init failed:
 *   <reason>", naming the stream's own entry point); -4 `stream` out of range and -2 a non-NULL `config` for a
 *   stream that takes none, both before the id is looked up, nothing done,
 *   nothing printed.
 *
 * int qz_stop_stream(int instance_id, int stream)
 *   Stops the stream: 1 it is stopped afterwards, 0 otherwise (never
 *   started: "<Name> not initialized."; an unknown id; an exception:
 *   "qz_<stem>_uninit failed: <reason>"); -4
 *   `stream` out of range (before the id, nothing printed).
 *
 * int qz_is_stream_started(int instance_id, int stream)
 *   1 the stream is started (its callback registered), 0 it is not; -4
 *   `stream` out of range (before the id); -9 unknown id. Prints nothing
 *   but the unknown id's line. A stream a stop could not unregister counts
 *   as started, as it still receives samples.
 *
 * Thread safety: as for the named functions; qz_is_stream_started may run
 * on any thread at any time (it reads one atomic flag).
 */
QZLIB_EXPORT int qz_start_stream(int instance_id, int stream, const char* config);
QZLIB_EXPORT int qz_stop_stream(int instance_id, int stream);
QZLIB_EXPORT int qz_is_stream_started(int instance_id, int stream);

/* ---- pose and motion samples -----------------------------------------------
 *
 * Copy the latest sample of a running stream into the caller's record.
 * 0 copied; -1 no sample since the stream was (re)started, with
 * "<Stream> not started or no data received yet." on stderr, record
 * untouched; -2 NULL record (checked before the id); -9 unknown id. The
 * <Stream> of these lines: "SLAM", "External Stream", "SphereTrack Stream",
 * "Imu Sensor", "Orientation Stream", "Event Stream", "Clamp Stream".
 * Thread-safe and lock-free: the record receives one whole sample, never
 * parts of two (a copy that overlapped a new sample is retried), and the SDK
 * thread never waits for a reader. No allocation, no blocking.
 */
QZLIB_EXPORT int qz_get_slam_data(int instance_id, QZ_REC(PoseData) * data);
QZLIB_EXPORT int qz_get_external_stream_data(int instance_id, QZ_REC(PoseData) * data);
QZLIB_EXPORT int qz_get_spheretrack_stream_data(int instance_id, QZ_REC(PoseData) * data);
QZLIB_EXPORT int qz_get_imu_sensor_data(int instance_id, QZ_REC(ImuData) * data);
QZLIB_EXPORT int qz_get_orientation_stream_data(int instance_id, QZ_REC(OrientationData) * data);
QZLIB_EXPORT int qz_get_event_stream_data(int instance_id, QZ_REC(EventData) * data);
QZLIB_EXPORT int qz_get_clamp_stream_data(int instance_id, QZ_REC(ClampData) * data);

/*
 * qz_get_slam_pose: ask the SDK for the pose `time` seconds ahead;
 * qz_get_slam_pose_at: for the device time stamp `timestamp`.
 * Works once the SLAM stream has been started at least once (also after it
 * was stopped). 0 the SDK answered true; -1 it answered false (the record
 * then holds the pose as the SDK left it), or SLAM was never started
 * ("SLAM not initialized." on stderr, record untouched), or the SDK threw
 * ("qz_get_slam_pose failed: <reason>"); -2 NULL; -9 unknown id.
 * Thread-safe; two queries on one device run one after the other. The query
 * holds the SLAM stream's lock while the SDK answers, so the SDK's next
 * SLAM sample waits for it (getters and other streams do not), and so does
 * a close of the device.
 */
QZLIB_EXPORT int qz_get_slam_pose(int instance_id, QZ_REC(PoseData) * data, double time);
QZLIB_EXPORT int qz_get_slam_pose_at(int instance_id, QZ_REC(PoseData) * data, double timestamp);

/* ---- colour and depth images -------------------------------------------------
 *
 * qz_get_color_camera_data / qz_get_tof_camera_data: copy the latest image.
 *   > 0 bytes copied; 0 the image holds no bytes (record untouched);
 *   -1 no image cached ("Color Camera not started or no data received
 *   yet." / "Tof Camera ..." on stderr); -3 larger than
 *   QZ_COLOR_IMAGE_CAPACITY ("Color image size N exceeds buffer capacity
 *   4915200" / "Depth image size ..." on stderr; format, width, height
 *   (depth: scalar) written, the rest untouched); -2 NULL; -9 unknown id.
 *   The image is taken under the stream's lock and copied without it, so
 *   the SDK thread never waits for a copy. Records are ~4.7 MiB: allocate
 *   them on the heap.
 *
 * qz_get_color_camera_data_ref / qz_get_tof_camera_data_ref: hand out a
 *   pointer to the SDK's bytes, no copy. Returns the byte count (> 0), 0 for
 *   an image of no bytes, -1, -2, -9 as above, and -3 (with the size line,
 *   nothing handed out) for a size the int result cannot carry (> INT_MAX).
 *   The bytes stay valid and
 *   unchanged until the next call of the same function on the same device
 *   that returns > 0 (from any thread), or until the device is closed and
 *   destroyed; new images, stops and restarts do not affect them. Finish
 *   with one pointer before asking again. Takes the stream's lock for a few
 *   stores, copies no bytes.
 *
 * qz_get_color_image_metadata: width and height of the latest colour image;
 *   0, -1 ("Color camera not started or no data received yet."), -2 if
 *   either pointer is NULL, -9.
 */
QZLIB_EXPORT int qz_get_color_camera_data(int instance_id, QZ_REC(ColorImageData) * data);
QZLIB_EXPORT int qz_get_tof_camera_data(int instance_id, QZ_REC(DepthImageData) * data);
QZLIB_EXPORT int qz_get_color_camera_data_ref(int instance_id, QZ_REC(ColorImageDataRef) * data);
QZLIB_EXPORT int qz_get_tof_camera_data_ref(int instance_id, QZ_REC(DepthImageDataRef) * data);
QZLIB_EXPORT int qz_get_color_image_metadata(int instance_id, int* width, int* height);

/* ---- fisheye and eye-tracking image sets -------------------------------------
 *
 * Copy: up to QZ_MAX_IMAGES images of at most QZ_GRAYSCALE_IMAGE_CAPACITY
 *   bytes each. Returns the total bytes copied (0 for an empty set: only the
 *   time stamps written), -1 no set cached ("Fisheye cameras not started or
 *   no data received yet." / "Eye Tracking not started or no data received
 *   yet." on stderr), -3 an image too large ("Fisheye image size N exceeds
 *   buffer capacity 307200" / "Eyetracking image size ..."; earlier entries
 *   complete, that entry's width and height written, time stamps
 *   untouched), -2, -9. A set of more than four images is cut to four with
 *   the line "Warning: SDK returned N fisheye images, only 4 supported."
 *   ("eyetracking images") on stderr, by the reference getter too. Entries past the last copied keep their contents.
 *   An image whose bytes the SDK did not deliver (an empty byte handle) has
 *   none, whatever its size says, as for colour and depth: its entry keeps its
 *   place in the set with width and height 0 and no bytes written or counted,
 *   and in the reference its data is NULL (counted in image_count).
 *
 * Reference: fills image_count (0..4) entries with pointers to the SDK's
 *   bytes; returns image_count, or -1 (the line above), -2, -9. Entry k's
 *   bytes stay valid until a later reference call on the same camera (from
 *   any thread) fills entry k again with bytes, or the device is destroyed.
 *
 * qz_get_fisheye_metadata: widths and heights (4 ints each) of the first
 *   four images; both arrays are zeroed first, also when it answers -1 (they
 *   are untouched for -2 and -9). 0, -1 (the line above), -2, -9.
 *
 * Thread-safe; the stream's lock is held for the whole copy (at most 1.2 MB),
 * so the SDK's next image set may wait for it.
 */
QZLIB_EXPORT int qz_get_fisheye_cameras_data(int instance_id, QZ_REC(FisheyeImagesData) * data);
QZLIB_EXPORT int qz_get_eyetracking_camera_data(int instance_id, QZ_REC(EyetrackingImageData) * data);
QZLIB_EXPORT int qz_get_fisheye_cameras_data_ref(int instance_id, QZ_REC(FisheyeImagesDataRef) * data);
QZLIB_EXPORT int qz_get_eyetracking_camera_data_ref(int instance_id, QZ_REC(EyetrackingImageDataRef) * data);
QZLIB_EXPORT int qz_get_fisheye_metadata(int instance_id, int* widths, int* heights);

/* ---- the other streams --------------------------------------------------------
 *
 * One getter per line of the readers table (QZ_READER_TABLE in
 * qz_streams.h) after the ones above, each
 *   int qz_get_<getter>(int instance_id, Record* data);
 * copying the stream's latest sample as the record above says:
 *
 *   qz_get_sgbm_camera_data(id, SgbmImageData*)        bytes copied, as
 *   qz_get_sgbm_camera_data_ref(id, SgbmImageDataRef*)  the colour getters
 *   qz_get_gaze_stream_data(id, GazeData*)                      0
 *   qz_get_iris_stream_data(id, IrisData*)           bytes copied (both lists)
 *   qz_get_gesture_stream_data(id, GestureData*)                0
 *   qz_get_gps_stream_data(id, ByteListData*)                bytes copied
 *   qz_get_gps_distance_stream_data(id, GPSDistanceData*)       0
 *   qz_get_terrestrial_magnetism_stream_data(id, TerrestrialMagnetismData*) 0
 *   qz_get_mic_stream_data(id, MicData*)                     bytes copied
 *   qz_get_mic_stream_data_ref(id, MicDataRef*)              byte count
 *   qz_get_object_detector_data(id, ObjectListData*)         objects
 *   qz_get_object_detector_RKNN3588_data(id, Det2dObjectListData*) objects
 *   qz_get_device_status_stream_data(id, ByteListData*)      bytes copied
 *
 * As for every getter: -1 no sample since the stream was (re)started, with
 * "<Stream> not started or no data received yet." on stderr (the stream's
 * display name: "Sgbm Camera", "Gaze Stream", "Iris Stream", "Gesture
 * Stream", "GPS Stream", "GPS Distance Stream", "Terrestrial Magnetism
 * Stream", "Mic Stream", "Object Detector", "Object Detector RKNN3588",
 * "Device Status"); -2 NULL record, or a NULL buffer with a capacity above
 * 0 (checked before the id, nothing printed); -9 unknown id. The record is
 * untouched for -1, -2 and -9. -3: the sample does not fit (see the record;
 * the caller-buffer getters print nothing for it, the fixed-capacity copy
 * getters one line: "Sgbm image size N exceeds buffer capacity 4915200",
 * "Mic data size N exceeds buffer capacity 192000").
 *
 * The microphone copy and reference follow the colour camera's rules: 0
 * for a sample of no bytes (record untouched); the copy runs without holding
 * the stream's lock; the reference's bytes stay valid until the next
 * qz_get_mic_stream_data_ref on the device that returns > 0, or until the
 * device is closed and destroyed. On -3 the copy writes `size` and the time
 * stamps, no audio.
 *
 * Thread-safe; each getter reads one whole sample: the fixed-size ones
 * (gaze, gesture, GPS distance, terrestrial magnetism) without any lock, as
 * the pose getters do; the caller-buffer ones under the stream's lock; the
 * SGBM and microphone copies take the sample under the lock and copy the
 * bytes without it. None allocates or blocks.
 */
/* Every line of the table: the getters above are declared once more, alike. */
#define QZ_DECLARE_READER(getter, stem, Record, kind) \
  QZLIB_EXPORT int qz_get_##getter(int instance_id, QZ_REC(Record) * data);
QZ_READER_TABLE(QZ_DECLARE_READER)
#undef QZ_DECLARE_READER

/* ---- camera settings ---------------------------------------------------------
 *
 * For every line of the settings table (qz_streams.h):
 *   int qz_set_<name>(int instance_id, <int or float> value);
 * namely qz_set_color_camera_{rgb_mode,resolution,framerate,brightness},
 * qz_set_tof_camera_{mode,stream_mode,distance_mode,resolution,framerate,
 * brightness}, qz_set_fisheye_cameras_{resolution,framerate,brightness},
 * qz_set_eyetracking_camera_{resolution,framerate,brightness}; the framerate
 * setters take a float, the others an int. The value reaches the SDK bit for
 * bit. 1 accepted, 0 refused (or the SDK threw: "qz_set_<name> failed:
 * <reason>" on stderr), -1 the camera is not running ("<Camera> not
 * started" on stderr, no full stop, e.g. "Color Camera not started"; no SDK
 * request), -9 unknown id.
 * Thread-safe; takes no lock of the library and waits only for the SDK's
 * answer (a close of the device waits for a request under way).
 *
 * What the arguments mean: the library defines no ranges, codes or units and
 * converts nothing; which values a camera accepts is the SDK's and the
 * device's affair (a refused value answers 0). As far as the SDK defines them:
 *   resolution     an SDK resolution code of that camera (the colour camera:
 *                  its own colour-resolution request, not the common one)
 *   framerate      frames per second (float)
 *   brightness     an SDK brightness level
 *   rgb_mode       the colour camera's RGB mode code
 *   mode           the ToF camera's operating mode code
 *   stream_mode    the ToF camera's stream mode code
 *   distance_mode  the ToF camera's distance (range) mode code
 * The image format a camera delivers is reported in each record's `format`
 * (QZ_COLOR_FORMAT_*, QZ_DEPTH_FORMAT_*), whatever mode set it.
 */
#define QZ_DECLARE_SETTER(name, ENUM, camera, type, value) \
  QZLIB_EXPORT int qz_set_##name(int instance_id, type value);
QZ_SETTING_TABLE(QZ_DECLARE_SETTER)
#undef QZ_DECLARE_SETTER

/*
 * int qz_set_camera_setting(int instance_id, int setting, double value)
 *
 * The camera setting numbered `setting` (a QZ_SETTING_* value), with the
 * same request, lines and results as its own qz_set_<name>: 1 accepted, 0
 * refused (or an exception: "qz_set_<name> failed: <reason>"), -1
 * the camera is not started, -9 unknown id. `value` is converted to the
 * setting's type: the frame rates take it as a float; the other settings
 * take an int, and a value that is not a whole number in the range of int
 * (or not a number) answers -2. -4 `setting` out of range. Both -2 and -4
 * come before the id is looked up; nothing is done or printed. Thread-safe,
 * no lock, as the named setters.
 */
QZLIB_EXPORT int qz_set_camera_setting(int instance_id, int setting, double value);

/* ---- statistics, waiting, codes, version -------------------------------------
 *
 * qz_get_stream_stats: a snapshot of one stream's counters (stream: a
 *   QZ_STREAM_* value). 0; -2 NULL stats; -4 stream out of range; -9 unknown
 *   id. `sequence` tells a new sample from one already read. Store times are
 *   recorded from the first statistics, wait or qz_enable_queue call on a
 *   stream on (reading the clock costs more than storing a sample), so
 *   `stored_at_ns` is 0 for a sample stored before. Thread-safe.
 *
 * qz_wait_for_sample: block until the stream's cached sample has a sequence
 *   number greater than after_sequence (at once if it already has), then read
 *   it with the usual getter. 1 such a sample is cached; 0 the time-out passed
 *   first (timeout_ms 0 polls; a negative value waits without limit); -1 the
 *   stream is not running, or was stopped or its device closed meanwhile (a
 *   stop and qz_uninit wake every waiter at once); -4 (before the id); -9.
 *   Prints nothing of its own. Also turns on store times for the stream.
 *   Thread-safe; any number of threads may wait on one stream. A wait with a
 *   time-out holds its device without delaying a close.
 */
QZLIB_EXPORT int qz_get_stream_stats(int instance_id, int stream, QZ_REC(QZStreamStats) * stats);
QZLIB_EXPORT int qz_wait_for_sample(int instance_id, int stream, uint64_t after_sequence, int timeout_ms);

/* ---- sample queues -------------------------------------------------------------
 *
 * The getters answer the latest sample only. A sample queue keeps every
 * sample of one stream, in the order the SDK delivered them, until a pop
 * hands it out. Queues are off until enabled; while off, nothing of the
 * sample path changes.
 *
 * qz_enable_queue: give the stream (a QZ_STREAM_* value) a queue of
 *   `capacity` samples (1..QZ_QUEUE_MAX_CAPACITY); its storage is made now
 *   (on the calling thread),
 *   so queuing a sample allocates nothing afterwards. A queue may be enabled
 *   before or after the stream is started; every sample stored from then on
 *   while the stream runs also enters the queue. Enabling an enabled queue
 *   with a new capacity keeps the newest samples that fit (the rest count as
 *   dropped), its counters and the references handed out; the same capacity
 *   changes nothing. Also turns on store times (qz_get_stream_stats).
 *   0; -4; -9; -2 capacity out of range (checked after the id, nothing
 *   printed); -1 when memory runs out ("qz_enable_queue failed:
 *   std::bad_alloc" on stderr, the queue as it was).
 *
 * Full queue: the oldest queued sample is discarded and counted in
 *   QZQueueStats.dropped, so pushed == popped + dropped + queued; the
 *   sequence numbers in QZSampleInfo show where the gap is.
 *
 * qz_disable_queue: discard the queued samples (releasing the image bytes
 *   they hold), end the references of the _ref pops and wake every blocked
 *   pop, which answers -5. 0 (also when none was enabled), -4, -9. Waits
 *   for a pop that is copying samples out of that queue.
 *
 * qz_get_queue_stats: the queue's counters (see QZQueueStats). 0, -2 NULL,
 *   -4, -9. A stream without a queue answers 0 with capacity 0.
 *
 * Pops, one per getter of a cached sample (the readable streams of the
 * table in qz_streams.h), named after it, qz_get_X -> qz_pop_X:
 *   int qz_pop_X(int instance_id, Record* records, QZSampleInfo* infos,
 *                int max_count, int timeout_ms);
 *   Waits until at least one sample is queued (timeout_ms 0 polls; a
 *   negative value waits without limit), then moves up to max_count of them,
 *   oldest first, into records[0..n-1] (the getter's record type, filled as
 *   the getter fills it) and, unless infos is NULL, their sequence numbers
 *   and store times into infos[0..n-1]. Streams whose samples carry bytes or
 *   lists hand out at most QZ_QUEUE_MAX_STAGED at once.
 *   Answers n >= 1; 0 the time-out passed with nothing queued; -1 nothing
 *   queued and the stream is not running, or it was stopped or the device
 *   closed while waiting (a stop and qz_uninit wake every blocked pop at
 *   once; samples queued before a stop are still handed out); -5 no queue
 *   enabled, or disabled while waiting; -2 NULL records, max_count <= 0, or
 *   a record among the max_count whose buffers are invalid as for its getter
 *   (checked before the id); -9 unknown id; -3 the oldest queued sample does
 *   not fit records[0] (infos[0] names it): a sample too large for a fixed
 *   record (an image) is consumed, its record written as far as the getter
 *   would write it (with the getter's line on stderr); a sample too large for
 *   caller buffers (byte lists, iris, objects) stays queued, records[0] gets
 *   the sizes it needs, and a pop with larger buffers takes it. A sample that
 *   does not fit is never part of a batch of n > 1: the pop stops before it.
 *   Copy pops of images copy the bytes without holding any lock the SDK
 *   thread needs; an image sample without bytes gives size 0.
 *   Reference pops (qz_pop_X_ref) point into image bytes the queue keeps:
 *   those of every record of one pop stay valid and unchanged until the next
 *   reference pop of the same stream on the same device that takes a sample
 *   (answers > 0, or -3 for an image whose size an int cannot carry), that
 *   queue's qz_disable_queue, or qz_uninit, whichever thread makes it. A
 *   new capacity, other pops and the getters' own references do not affect
 *   them.
 *
 * Threading: any thread may pop, and every sample goes to one pop only,
 *   oldest first; a batch of one pop is in order. Pops of one stream from
 *   several threads take turns (those of samples with bytes or lists one
 *   whole pop at a time, others in turns of up to 256 samples), so for one
 *   ordered sequence use one consumer per stream. A pop that may wait holds
 *   its device without delaying a close. Pops allocate nothing; those of
 *   samples with bytes or lists fill their records outside the queue's lock,
 *   so the SDK thread never waits for their copies. A queue's bytes are the
 *   SDK's buffers, so a large image queue holds many of them: keep image
 *   capacities small. qz_uninit stops the streams (waking their pops with
 *   -1), then disables every queue.
 */
QZLIB_EXPORT int qz_enable_queue(int instance_id, int stream, int capacity);
QZLIB_EXPORT int qz_disable_queue(int instance_id, int stream);
QZLIB_EXPORT int qz_get_queue_stats(int instance_id, int stream, QZ_REC(QZQueueStats) * stats);
#define QZ_DECLARE_POP(getter, stem, Record, kind)                                                  \
  QZLIB_EXPORT int qz_pop_##getter(int instance_id, QZ_REC(Record) * records, QZ_REC(QZSampleInfo) * infos, \
                                   int max_count, int timeout_ms);
QZ_READER_TABLE(QZ_DECLARE_POP)
#undef QZ_DECLARE_POP

/* ---- one clock: device time to host time -------------------------------------
 *
 * Every sample carries a time stamp on its device's clock (timestamp_ticks,
 * nanoseconds); the library also knows when it stored each sample on the
 * host's steady clock (stored_at_ns, CLOCK_MONOTONIC). Per open device it
 * estimates the map between the two (an offset and a rate) from the pairs
 * of every stored sample of every stream, so that any device time stamp can
 * be turned into host time or wall-clock time.
 *
 * The model begins at the first clock call on a device (any of the four
 * below, or qz_enable_sets): from then on every stream of the device reads
 * the store time of each sample (as qz_get_stream_stats does) and feeds the
 * model; before that nothing of the sample path changes. It becomes usable
 * once one running stream with time stamps has given two seconds of
 * samples (8 buckets of 250 ms over 1.75 s); until then conversions answer
 * QZ_ERR_NOT_READY (-6).
 *
 * How: a sample is always stored after it was captured, and the delay is
 * one-sided (transport, jitter, stalls, thread wake-ups), so the model
 * follows the lower envelope of store time - device time (the smallest
 * per 250 ms of device time over the last 32 s, per stream) and fits the
 * line under it (the rate by least squares over those minima, leaving out
 * ones a stall lifted far above it); it follows drift and slow changes of
 * the rate, and a sudden change of the rate within a few seconds. A device
 * time stamp going back by more than 100 ms, or a sample that by the model
 * arrived before it was captured (a jump forward beyond 250 ms), restarts
 * the model (counted in `resets`); samples of a stream still on the old
 * clock are left out meanwhile. Stamps <= 0 (absent) and repeated stamps
 * (stuck) are skipped; streams without time stamps (gesture, iris, GPS,
 * GPS distance, device status, the object detectors, magnetometer, clamp)
 * take no part.
 *
 * What time stamps alone cannot show: the smallest transport latency from
 * capture to the host (a constant) is invisible to any estimate built from
 * (device time, store time) pairs. The mapping therefore gives capture time
 * + that constant of the stream with the lowest latency (usually the IMU),
 * unless the caller tells it (qz_set_clock_latency); error_ns does not cover
 * it. So, with latency_set == 0, the true capture time lies in
 * [host - error_ns - L, host + error_ns] for that unknown L >= 0; with the
 * latency set, in [host - error_ns, host + error_ns] as far as the latency
 * given is right.
 *
 * qz_device_time_to_host: *host_ns = the host steady-clock time (ns) at
 *   which device time `device_ns` was captured, less the latency set.
 *   0; -2 NULL; -9 unknown id; -6 (QZ_ERR_NOT_READY) the model is not usable
 *   yet (also at the first call, which begins it), after a reset until it is
 *   again. Any device time converts (the line extends both ways; far from
 *   QZClockModel.device_ns the rate error grows into the result).
 * qz_device_time_to_wall: the same as wall-clock time (CLOCK_REALTIME ns):
 *   the host time, shifted by the distance between the two clocks read now.
 *   Same results.
 * qz_get_clock_model: the model as it stands (QZClockModel); 0 whether or
 *   not it is usable yet (see `usable`); -2 NULL; -9.
 * qz_set_clock_latency: the known latency from capture to the host, in ns,
 *   of one stream (`stream` a QZ_STREAM_* value) or of the device (-1: of
 *   every stream without one of its own); the mapping then subtracts it. A
 *   negative latency_ns clears it. 0; -4 stream out of range (not -1..
 *   QZ_STREAM_COUNT-1); -9.
 *
 * Threads: any thread, any time; conversions and qz_get_clock_model take
 * no lock (a sequence count over the published model) and allocate
 * nothing; the model is refitted on the SDK's threads, 4 times a second per
 * stream, under a lock of its own that no reader takes. Cost per stored
 * sample once begun: the store time read, plus a few comparisons.
 */
QZLIB_EXPORT int qz_device_time_to_host(int instance_id, int64_t device_ns, int64_t* host_ns);
QZLIB_EXPORT int qz_device_time_to_wall(int instance_id, int64_t device_ns, int64_t* wall_ns);
QZLIB_EXPORT int qz_get_clock_model(int instance_id, QZ_REC(QZClockModel) * model);
QZLIB_EXPORT int qz_set_clock_latency(int instance_id, int stream, int64_t latency_ns);

/* ---- matched sets ---------------------------------------------------------------
 *
 * An opt-in synchroniser per device: the caller names the frame streams of a
 * set (colour, ToF, SGBM, fisheye, eye tracking: 1 to QZ_SET_MAX_STREAMS of
 * them) and a tolerance; the library groups frames whose capture times lie
 * within the tolerance of one another and hands out a set: the frames (their
 * image bytes by reference), the SLAM pose at the set's time and the IMU
 * samples since the previous set.
 *
 * It rests on the sample queues: enabling sets enables the queues of the
 * named streams, of SLAM and of the IMU (or keeps them, enabled, at least as
 * large) and begins the device's clock model; those queues then belong to
 * the sets (a pop of them by the caller takes samples from the sets), and
 * disabling sets disables them. So while the caller keeps up, no frame, pose
 * or IMU sample is lost. Streams are started and stopped by the caller as
 * before, before or after the enable.
 *
 * Matching, on the device clock (every stream of a device stamps on it):
 * the oldest waiting frame of each named stream form a set when their time
 * stamps span at most the tolerance; otherwise the oldest of them can never
 * find partners (each stream's frames arrive in order) and is dropped and
 * counted (QZSetStats.unmatched). Sets come out in time order. Choose a
 * tolerance below half the frame period, so a frame pairs with its nearest
 * partner. A stream whose frames wait beyond 32 (its partners do not come)
 * drops its oldest, counted the same way.
 *
 * The set's time is its first named stream's frame's. The pose: SLAM poses
 * on either side of it, interpolated (position linearly, rotation by slerp);
 * when SLAM runs but has none after it within 50 ms, the SDK's pose query at
 * that time (qz_get_slam_pose_at; counted in poses_queried); pose_valid 0
 * when SLAM does not run. The IMU slice: every IMU sample stored since the
 * previous set with a time stamp up to the set's time, waiting up to 50 ms
 * for the IMU to catch up; samples arriving later come with the next set.
 *
 * qz_enable_sets: name the streams (`count` QZ_STREAM_* values) and the
 *   tolerance (ns, > 0). Replaces an earlier enable (its waiting frames are
 *   dropped, not counted). 0; -2 NULL streams, count outside
 *   1..QZ_SET_MAX_STREAMS or tolerance <= 0; -4 a stream that has no frames
 *   or is named twice; -9; -1 memory ran out.
 * qz_disable_sets: drop what waits, end the references, disable the queues,
 *   wake a blocked qz_pop_set (which answers -5). 0 (also when none was
 *   enabled), -9.
 * qz_pop_set: waits until a set is made (timeout_ms 0 polls, < 0 without
 *   limit) and fills *set. 1 a set; 0 the time-out passed; -1 a named
 *   stream is not running (never started, stopped, or the device is being
 *   closed: a stop and qz_uninit wake a blocked pop) and nothing completes a
 *   set; -5 sets not enabled, or disabled while waiting; -2 NULL; -9. The
 *   image bytes and the IMU slice stay valid and unchanged until the next
 *   qz_pop_set of the device that answers 1, qz_disable_sets or qz_uninit.
 * qz_get_set_stats: the counters (QZSetStats). 0; -2; -9.
 *
 * Threads: one pop at a time per device (pops from several threads take
 * turns); any thread may enable, disable or read stats. A pop allocates
 * nothing (the room is made at the enable); it copies no image byte.
 */
QZLIB_EXPORT int qz_enable_sets(int instance_id, const int* streams, int count, int64_t tolerance_ns);
QZLIB_EXPORT int qz_disable_sets(int instance_id);
QZLIB_EXPORT int qz_pop_set(int instance_id, QZ_REC(QZMatchedSet) * set, int timeout_ms);
QZLIB_EXPORT int qz_get_set_stats(int instance_id, QZ_REC(QZSetStats) * stats);

/* qz_result_to_string: a constant English text for a result code of this
 * library; "unknown result code" for any other value. Never NULL. */
QZLIB_EXPORT const char* qz_result_to_string(int code);

/*
 * qz_get_version: the loaded library's version packed as QZLIB_VERSION is,
 *   (major << 16) | (minor << 8) | patch, e.g. 0x020000 for 2.0.0; decode it
 *   with QZLIB_VERSION_MAJOR_OF / _MINOR_OF / _PATCH_OF. A program built
 *   with this header works with any loaded library of the same major number
 *   and a minor number at least QZLIB_VERSION_MINOR.
 * qz_get_version_string: the same as text, "2.0.0"; a constant, never NULL.
 */
QZLIB_EXPORT int qz_get_version(void);
QZLIB_EXPORT const char* qz_get_version_string(void);

/* ---- diagnostics -------------------------------------------------------------
 *
 * qz_set_log_handler: from now on every diagnostic line of the library goes
 *   to handler(level, line, user) instead of stdout/stderr: level QZ_LOG_INFO
 *   for what would go to stdout, QZ_LOG_ERROR for stderr; `line` is the whole
 *   line without its newline, NUL-terminated, valid only during the call.
 *   NULL restores the standard streams, byte for byte as without a handler.
 *   0; -1 when called from inside a handler (nothing changed).
 *   Any thread may set it at any time: a line goes to the handler set when it
 *   is written, and once the call returns the previous handler is not running
 *   and will not be called again (its `user` may be freed). The handler is
 *   called on the thread that writes the line, which may be an SDK thread
 *   delivering samples or a thread inside a library call, and from several
 *   threads at once: it must be thread-safe, and should be short. No lock of
 *   the library is held for it, but it must not call qz_set_log_handler
 *   (refused with -1), and it should not call other qzlib functions (lines
 *   those write meanwhile go to stdout/stderr). Do not set a handler while
 *   holding a lock the current handler takes: the call waits for it.
 *   Setting allocates nothing; a line allocates nothing either (up to 4 KiB).
 *
 * qz_set_log_level: drop lines below min_level (QZ_LOG_INFO by default: every
 *   line; QZ_LOG_ERROR: failures only; QZ_LOG_OFF: nothing), for the handler
 *   and the standard streams alike. 0. Thread-safe.
 */
typedef void (*qz_log_handler)(int level, const char* line, void* user);
QZLIB_EXPORT int qz_set_log_handler(qz_log_handler handler, void* user);
QZLIB_EXPORT int qz_set_log_level(int min_level);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QZLIB_H */
