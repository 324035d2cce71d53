/*
 * Converts raw camera images to 8-bit display pixels and compresses those to JPEG or PNG.
 * colour_pixels, depth_pixels and grey_set_pixels check the sizes first and then fill a Pixels,
 * whose vector a caller can reuse from frame to frame; JpegEncoder or encode_png turns it into a
 * byte string. Refused input gives false and a text in `error`. The JPEG encoder keeps its
 * compressor and output buffer between calls, while the other functions hold no state.
 */
#include "encode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image.h"
#include "png_memory.h"

namespace qzview {
namespace {

// Widens both sides before multiplying, so the product is not formed in int. It checks no range
// itself; that is the job of sized().
std::size_t area(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

bool sized(int width, int height, std::string& error) {
  // Bounded well above any camera of the device, so a corrupt size cannot ask
  // for gigabytes.
  if (width > 0 && height > 0 && width <= 8192 && height <= 8192) return true;
  error = "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
  return false;
}

// The 16-bit value may start at an odd address, hence the memcpy; it is read in the host's byte
// order.
uint16_t u16_at(const uint8_t* bytes, std::size_t i) {
  uint16_t v;
  std::memcpy(&v, bytes + 2 * i, sizeof v);
  return v;
}

}  // namespace

bool colour_pixels(const uint8_t* bytes, std::size_t size, int format, int width, int height, Pixels& out,
                   std::string& error) {
  if (!sized(width, height, error)) return false;
  const std::size_t pixels = area(width, height);
  // Formats 2 and 3 take two bytes per pixel, the others three: 640x480 needs 614400 or 921600
  // bytes. An unknown format is refused by the next test.
  const std::size_t need = pixels * (format == 2 || format == 3 ? 2 : 3);
  if (format < 0 || format > 3 || size < need || !bytes) {
    error = "colour image of " + std::to_string(size) + " bytes in format " + std::to_string(format) +
            " does not hold " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
    return false;
  }
  out.width = width;
  out.height = height;
  out.channels = 3;
  // Not cleared, because each branch below writes all three bytes of every pixel.
  out.data.resize(pixels * 3);
  uint8_t* rgb = out.data.data();
  switch (format) {
    case 0:
      std::memcpy(rgb, bytes, pixels * 3);
      break;
    case 1:
      for (std::size_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = bytes[i * 3 + 2];
        rgb[i * 3 + 1] = bytes[i * 3 + 1];
        rgb[i * 3 + 2] = bytes[i * 3];
      }
      break;
    case 2:
      for (std::size_t i = 0; i < pixels; ++i) qzmon::yuyv_pixel(bytes, i, &rgb[i * 3]);
      break;
    default:  // 16-bit values: the high byte as grey
      // A value of 0x1234 becomes grey 0x12, so values below 256 come out black.
      for (std::size_t i = 0; i < pixels; ++i) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = u16_at(bytes, i) >> 8;
      break;
  }
  return true;
}

bool depth_pixels(const uint8_t* bytes, std::size_t size, int width, int height, Pixels& out, uint16_t& near_units,
                  uint16_t& far_units, std::string& error) {
  if (!sized(width, height, error)) return false;
  const std::size_t pixels = area(width, height);
  if (size < pixels * 2 || !bytes) {
    error = "depth image of " + std::to_string(size) + " bytes does not hold " + std::to_string(width) + "x" +
            std::to_string(height) + " 16-bit depths";
    return false;
  }
  // Zero depths are skipped, so `hi` still being 0 after the loop means that no pixel was valid.
  uint16_t lo = UINT16_MAX, hi = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint16_t d = u16_at(bytes, i);
    if (d == 0) continue;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Without a valid pixel `lo` is still 65535, which must not be reported as the nearest depth.
  near_units = hi ? lo : 0;
  far_units = hi;
  out.width = width;
  out.height = height;
  out.channels = 3;
  // Zeroed because the colouring loop skips pixels without a depth, which must stay black even
  // when the vector held an earlier frame.
  out.data.assign(pixels * 3, 0);
  if (hi == 0) return true;
  // One ramp entry per depth step would be up to 65536; 1024 are finer than
  // the eye and keep the table in cache.
  constexpr int kSteps = 1024;
  uint8_t table[kSteps][3];
  for (int k = 0; k < kSteps; ++k) qzmon::ramp(double(k) / (kSteps - 1), table[k]);
  // When all valid depths are equal the span would be 0; using 1 avoids the division by zero and
  // gives them the ramp's first colour.
  const double span = hi > lo ? double(hi - lo) : 1.0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint16_t d = u16_at(bytes, i);
    if (d == 0) continue;
    // With depths from 500 to 2500, a depth of 1500 gives 0.5 * 1023 = 511.5, rounded to entry
    // 512; the farthest gives 1023, the last entry.
    const int k = static_cast<int>(std::lround(double(d - lo) / span * (kSteps - 1)));
    std::memcpy(&out.data[i * 3], table[k], 3);
  }
  return true;
}

// Measures first, then copies: the widths add up and the tallest image sets the height. 640x480
// beside 640x400 gives 1280x480 with 80 black rows under the second.
bool grey_set_pixels(const std::vector<GreyImage>& images, Pixels& out, std::string& error) {
  int width = 0, height = 0;
  for (const GreyImage& image : images) {
    if (!image.data || !sized(image.width, image.height, error)) {
      if (!image.data) error = "an image of the set holds no bytes";
      return false;
    }
    width += image.width;
    height = std::max(height, image.height);
  }
  // An empty set arrives here as 0x0 and is refused; its message then replaces the one about the
  // size.
  if (!sized(width, height, error)) {
    if (images.empty()) error = "the set holds no image";
    return false;
  }
  out.width = width;
  out.height = height;
  out.channels = 1;
  out.data.assign(area(width, height), 0);
  int x = 0;
  for (const GreyImage& image : images) {
    // Copied row by row because a row of the result is wider than a row of one image; `x` is the
    // image's left edge. The source rows must be packed.
    for (int y = 0; y < image.height; ++y)
      std::memcpy(&out.data[area(width, y) + x], image.data + area(image.width, y), image.width);
    x += image.width;
  }
  return true;
}

Pixels depth_ramp(int width) {
  Pixels out;
  out.width = std::max(1, width);
  out.height = 1;
  out.channels = 3;
  out.data.resize(static_cast<std::size_t>(out.width) * 3);
  // A width of 1 has no range to divide by, so it takes the near colour.
  for (int x = 0; x < out.width; ++x) qzmon::ramp(out.width > 1 ? double(x) / (out.width - 1) : 0.0, &out.data[x * 3]);
  return out;
}

// A failed initialisation leaves a null handle, which encode reports.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegEncoder::encode(const Pixels& pixels, int quality, std::string& out, std::string& error) {
  // A negative channel count is treated as 0 here, passes this test and is refused by the other
  // overload.
  if (pixels.data.size() < area(pixels.width, pixels.height) * static_cast<std::size_t>(std::max(0, pixels.channels))) {
    error = "JPEG of " + std::to_string(pixels.data.size()) + " bytes for " + std::to_string(pixels.width) + "x" +
            std::to_string(pixels.height) + " pixels";
    return false;
  }
  return encode(pixels.data.data(), pixels.width, pixels.height, pixels.channels, quality, out, error);
}

// No byte count is passed, so the caller must ensure that `data` holds width * height * channels
// bytes.
bool JpegEncoder::encode(const uint8_t* data, int width, int height, int channels, int quality, std::string& out,
                         std::string& error) {
  if (!handle_) {
    error = "libjpeg-turbo: no compressor";
    return false;
  }
  if (channels != 1 && channels != 3) {
    error = "JPEG of " + std::to_string(channels) + " channels";
    return false;
  }
  if (!sized(width, height, error)) return false;
  const int format = channels == 3 ? TJPF_RGB : TJPF_GRAY;
  const int subsampling = channels == 3 ? TJSAMP_420 : TJSAMP_GRAY;
  // The worst case of this size, allocated once and kept: libjpeg-turbo then
  // writes into it without reallocating (and without zeroing anything).
  const unsigned long bound = tjBufSize(width, height, subsampling);
  if (bound == static_cast<unsigned long>(-1)) {
    error = std::string("libjpeg-turbo: ") + tjGetErrorStr2(static_cast<tjhandle>(handle_));
    return false;
  }
  // The buffer only grows, so smaller frames reuse it. A failed allocation sets the capacity to 0,
  // and the next call tries again.
  if (capacity_ < bound) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(bound));
    capacity_ = buffer_ ? bound : 0;
    if (!buffer_) {
      error = "libjpeg-turbo: out of memory";
      return false;
    }
  }
  // tjCompress2 reads the capacity from `size` and writes the JPEG's length there, so it gets
  // copies and the members keep describing the buffer.
  unsigned char* jpeg = buffer_;
  unsigned long size = capacity_;
  // A pitch of 0 means packed rows. TJFLAG_NOREALLOC keeps the library from replacing the buffer
  // that buffer_ owns.
  const int result = tjCompress2(static_cast<tjhandle>(handle_), data, width, 0, height, format, &jpeg, &size,
                                 subsampling, std::min(100, std::max(1, quality)), TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (result != 0) {
    error = std::string("libjpeg-turbo: ") + tjGetErrorStr2(static_cast<tjhandle>(handle_));
    return false;
  }
  out.assign(reinterpret_cast<const char*>(jpeg), size);
  return true;
}

bool encode_png(const Pixels& pixels, std::string& out, std::string& error) {
  out.clear();
  char message[256] = "";
  // Captures nothing, so it converts to a plain C function pointer; the output string travels
  // through `user`. A failure part way can leave some bytes in `out`.
  const auto sink = [](void* user, const uint8_t* bytes, std::size_t size) -> int {
    try {  // nothing may propagate through libpng's C frames
      static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), size);
      return 0;
    } catch (...) {
      return 1;
    }
  };
  if (qzview_encode_png(pixels.width, pixels.height, pixels.channels, pixels.data.data(), sink, &out, message,
                        sizeof message) != 0) {
    error = message;
    return false;
  }
  return true;
}

}  // namespace qzview
