/* PNG output for qzmon snapshots, over libpng. */
#ifndef QZMON_PNG_WRITER_H
#define QZMON_PNG_WRITER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes a width x height image to `path`. channels: 1 (grey) or 3 (RGB);
 * bit_depth: 8, or 16 (grey only, samples as host-order uint16_t). Rows are
 * packed, top row first. `text_key`/`text_value` (both may be NULL) become
 * one tEXt chunk. Returns 0, or -1 with a reason in err.
 */
int qzmon_write_png(const char* path, int width, int height, int channels, int bit_depth, const void* pixels,
                    const char* text_key, const char* text_value, char* err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif /* QZMON_PNG_WRITER_H */
