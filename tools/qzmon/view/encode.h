// The viewer's frame encoders: camera bytes to display pixels (colour
// conversion, false-colour depth, image sets side by side) and those pixels
// to JPEG (libjpeg-turbo) or PNG (libpng, where colours must stay exact).
#ifndef QZVIEW_ENCODE_H
#define QZVIEW_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzview {

// 8-bit pixels, rows top first; channels 1 (grey) or 3 (RGB).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> data;
};

// A colour camera image (format 0 RGB, 1 BGR, 2 YUYV, 3 DEPTH16 shown as
// grey) as RGB. False, with `error` set, when `size` bytes cannot hold it.
bool colour_pixels(const uint8_t* bytes, std::size_t size, int format, int width, int height, Pixels& out,
                   std::string& error);

// Depth in false colour: blue at the nearest valid depth through green to red
// at the farthest; 0 (no return) black. `near_units`/`far_units` get the
// range (both 0 when no pixel is valid).
bool depth_pixels(const uint8_t* bytes, std::size_t size, int width, int height, Pixels& out, uint16_t& near_units,
                  uint16_t& far_units, std::string& error);

// Grey images of a set side by side, top-aligned, on black.
struct GreyImage {
  const uint8_t* data;
  int width;
  int height;
};
bool grey_set_pixels(const std::vector<GreyImage>& images, Pixels& out, std::string& error);

// The depth colour ramp from near (left) to far (right), `width` x 1 pixels.
Pixels depth_ramp(int width);

// One encoder per thread: it keeps its compressor between frames.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  bool encode(const Pixels& pixels, int quality, std::string& out, std::string& error);
  // The same from pixels in the caller's memory (a camera's own RGB bytes,
  // encoded without a copy): `channels` 1 or 3, rows packed.
  bool encode(const uint8_t* data, int width, int height, int channels, int quality, std::string& out,
              std::string& error);

 private:
  void* handle_;
  // The compressed image, kept between frames (sized for the largest so far).
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

bool encode_png(const Pixels& pixels, std::string& out, std::string& error);

}  // namespace qzview

#endif  // QZVIEW_ENCODE_H
