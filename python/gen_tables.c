/*
 * Preprocessed (never compiled) into qzlib/_tables.py at build time, so the
 * Python package walks the same stream and settings tables as the library.
 */
#include "qz_streams.h"

#define PY_STREAM(stem, ENUM, name, start) (#stem, name, #start),
#define PY_SETTING(name, ENUM, camera, type, value) (#name, #camera, #type),
#define PY_READER(getter, stem, Record, kind) (#getter, #stem, #Record, #kind),

STREAMS = (QZ_STREAM_TABLE(PY_STREAM))
SETTINGS = (QZ_SETTING_TABLE(PY_SETTING))
READERS = (QZ_READER_TABLE(PY_READER))
