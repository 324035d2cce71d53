/* In C, because libpng reports errors by longjmp, which must not cross C++
 * frames. */
#include "png_memory.h"

#include <png.h>
#include <stdio.h>
#include <string.h>

/* What write_bytes keeps between libpng's calls. It lives on the stack of qzview_encode_png, so it
   is valid only during that call. */
struct sink_state {
  qzview_png_sink sink;
  void* user;
  int failed;
};

static void write_bytes(png_structp png, png_bytep data, png_size_t size) {
  struct sink_state* state = (struct sink_state*)png_get_io_ptr(png);
  /* The first refusal is latched: with `failed` set, the `||` skips the sink, so it is not called
     again. */
  if (state->failed || state->sink(state->user, data, size) != 0) {
    state->failed = 1;
    /* Does not return: it jumps to the setjmp branch in qzview_encode_png, which frees both
       structs. */
    png_error(png, "the output refused the bytes");
  }
}

static void flush_nothing(png_structp png) { (void)png; }

int qzview_encode_png(int width, int height, int channels, const uint8_t* pixels, qzview_png_sink sink, void* user,
                      char* error, size_t error_size) {
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) || !pixels || !sink) {
    snprintf(error, error_size, "cannot encode a %dx%d image of %d channels as PNG", width, height, channels);
    return -1;
  }
  struct sink_state state = {sink, user, 0};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (!png) {
    snprintf(error, error_size, "libpng: out of memory");
    return -1;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, NULL);
    snprintf(error, error_size, "libpng: out of memory");
    return -1;
  }
  /* Returns 0 at first and non-zero when a later libpng call fails, so it must come before those
     calls. `png` and `info` do not change after it and keep their values across the jump. */
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    snprintf(error, error_size, "libpng could not encode the %dx%d image", width, height);
    return -1;
  }
  png_set_write_fn(png, &state, write_bytes, flush_nothing);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8,
               channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  /* Rows are packed without padding: at 640 RGB pixels the stride is 1920 bytes and row 2 begins
     at byte 3840. */
  const size_t stride = (size_t)width * (size_t)channels;
  for (int y = 0; y < height; ++y) png_write_row(png, (png_const_bytep)(pixels + (size_t)y * stride));
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  return 0;
}
