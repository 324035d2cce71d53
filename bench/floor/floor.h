// The floor the library's getters and stores are held to: the least a C call
// into another shared object can do to hand out a cached record. A NULL and
// id check, one probe of an id-indexed table, and a seqlock read of the very
// record the caller gets (no conversion, no reader bookkeeping, no device
// lifetime); the store is the bare seqlock writer (no lock, no statistics).
// Built as its own shared object so that the call costs what a call into
// libqzlib does (PLT, no inlining across the boundary).
#ifndef QZBENCH_FLOOR_H
#define QZBENCH_FLOOR_H

#include "qzlib.h"

extern "C" {

using jb_qz::ImuData;
using jb_qz::PoseData;

#define QZFLOOR_API __attribute__((visibility("default")))

/* Lists a device under `id` (> 0) with empty records; 0, or -1 when its
 * table slot is taken. */
QZFLOOR_API int qzfloor_add(int id);
QZFLOOR_API void qzfloor_clear();

/* Seqlock writers: one writer per record at a time. */
QZFLOOR_API void qzfloor_store_pose(int id, const PoseData* pose);
QZFLOOR_API void qzfloor_store_imu(int id, const ImuData* imu);

/* 0 and the record; -2 NULL; -9 no such id. Any thread, any time. */
QZFLOOR_API int qzfloor_get_pose(int id, PoseData* out);
QZFLOOR_API int qzfloor_get_imu(int id, ImuData* out);

}  // extern "C"

#endif /* QZBENCH_FLOOR_H */
