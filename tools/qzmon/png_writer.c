/* PNG output for qzmon snapshots. Plain C: libpng reports errors by longjmp,
 * which must not cross C++ frames with destructors. */
#include "png_writer.h"

#include <errno.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* libpng requires that an error handler does not return; the jump lands at the setjmp in
   qzmon_write_png(). The limit of 256 matches png_message there. */
static void on_png_error(png_structp png, png_const_charp message) {
  char* err = (char*)png_get_error_ptr(png);
  if (err) snprintf(err, 256, "%s", message);
  png_longjmp(png, 1);
}

/* Installed so that libpng does not print warnings to stderr itself. */
static void on_png_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

/* The value 1 has its 1 in the first byte only when the low byte is stored first. */
static int host_is_little_endian(void) {
  const uint16_t probe = 1;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 1;
}

int qzmon_write_png(const char* path, int width, int height, int channels, int bit_depth, const void* pixels,
                    const char* text_key, const char* text_value, char* err, size_t err_size) {
  /* libpng's messages are written into a buffer of at least 256 bytes. */
  char png_message[256] = "";
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) || (bit_depth != 8 && bit_depth != 16) ||
      (bit_depth == 16 && channels != 1) || pixels == NULL) {
    snprintf(err, err_size, "cannot write a %dx%d image of %d channel(s) at %d bits", width, height, channels,
             bit_depth);
    return -1;
  }
  FILE* file = fopen(path, "wb");
  if (!file) {
    snprintf(err, err_size, "cannot create %s: %s", path, strerror(errno));
    return -1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, png_message, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  if (!png || !info) {
    /* png is null if the first allocation failed, and only the info struct is missing otherwise. */
    png_destroy_write_struct(png ? &png : NULL, NULL);
    fclose(file);
    snprintf(err, err_size, "libpng could not allocate its state");
    return -1;
  }
  /* Widened before multiplying so large images do not overflow int; 640 RGB pixels at 8 bits take
     1920 bytes. */
  const size_t row_bytes = (size_t)width * (size_t)channels * (size_t)(bit_depth / 8);
  /* Any libpng error below resumes here. file, png and info are not changed after this point, so
     their values are still defined after the jump. */
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(file);
    snprintf(err, err_size, "libpng failed on %s: %s", path, png_message);
    return -1;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, bit_depth,
               channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (text_key && text_value) {
    png_text text;
    /* Clears the fields not set here. libpng copies both strings, so this local struct may go out
       of scope. */
    memset(&text, 0, sizeof text);
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = (png_charp)text_key;
    text.text = (png_charp)text_value;
    png_set_text(png, info, &text, 1);
  }
  /* The byte swap applies to row data and is requested after the header, before the first row. */
  png_write_info(png, info);
  /* PNG stores 16-bit samples big-endian. */
  if (bit_depth == 16 && host_is_little_endian()) png_set_swap(png);
  for (int y = 0; y < height; ++y)
    png_write_row(png, (png_const_bytep)pixels + (size_t)y * row_bytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  /* Closing flushes stdio's buffer, so a full disk may show up only now. */
  if (fclose(file) != 0) {
    snprintf(err, err_size, "cannot finish %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}
