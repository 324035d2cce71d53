/* PNG encoding into memory (libpng), for the viewer's lossless frames. */
#ifndef QZVIEW_PNG_MEMORY_H
#define QZVIEW_PNG_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the encoded bytes in pieces; returns 0 to go on, non-zero to fail. */
typedef int (*qzview_png_sink)(void* user, const uint8_t* bytes, size_t size);

/* Encodes 8-bit rows (channels 1 grey, 3 RGB), top row first, with the
 * fastest deflate level (the frames are live, not archived). 0 on success;
 * otherwise -1 and a message in `error`. */
int qzview_encode_png(int width, int height, int channels, const uint8_t* pixels, qzview_png_sink sink, void* user,
                      char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* QZVIEW_PNG_MEMORY_H */
