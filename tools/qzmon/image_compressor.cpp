/*
 * Turns a raw camera image into JPEG or PNG bytes, using the viewer's encoders. The image is first
 * brought into one Pixels buffer, by a plain copy for mono8 and through colour_pixels for the
 * colour encodings, and then encoded to a string that is copied out. The buffers and the JPEG
 * encoder are members kept from one call to the next, so calls on one object must not overlap.
 * Without the viewer only two stubs are built.
 */
#include "image_compressor.h"

#ifdef QZMON_HAVE_VIEW
#include <string>
#include <vector>

#include "encode.h"
#include "qzlib.h"

namespace qzmon {
namespace {

// Camera images to JPEG or PNG with the viewer's encoders.
class Compressor final : public qzros::ImageCompressor {
 public:
  bool compress(qzros::Images kind, const uint8_t* pixels, std::size_t size, const std::string& encoding,
                uint32_t width, uint32_t height, uint32_t step, std::vector<uint8_t>& out,
                std::string& error) override {
    (void)step;
    if (encoding == "mono8") {
      // Widened before multiplying, so the product is not computed in 32 bits. Bytes beyond width
      // * height are ignored.
      if (size < std::size_t{width} * height) {
        error = "a mono8 image of " + std::to_string(size) + " bytes does not hold " + std::to_string(width) + "x" +
                std::to_string(height) + " pixels";
        return false;
      }
      pixels_.width = static_cast<int>(width);
      pixels_.height = static_cast<int>(height);
      pixels_.channels = 1;
      pixels_.data.assign(pixels, pixels + std::size_t{width} * height);
    } else {
      const int format = encoding == "rgb8"          ? QZ_COLOR_FORMAT_RGB
                         : encoding == "bgr8"        ? QZ_COLOR_FORMAT_BGR
                         : encoding == "yuv422_yuy2" ? QZ_COLOR_FORMAT_YUYV
                                                     : -1;
      // -1 marks an encoding with no matching colour format.
      if (format < 0) {
        error = "an image in " + encoding + " cannot be compressed";
        return false;
      }
      if (!qzview::colour_pixels(pixels, size, format, static_cast<int>(width), static_cast<int>(height), pixels_,
                                 error))
        return false;
    }
    // Every kind other than kJpeg is written as PNG.
    if (kind == qzros::Images::kJpeg ? !jpeg_.encode(pixels_, 90, text_, error)
                                     : !qzview::encode_png(pixels_, text_, error))
      return false;
    // Reached only on success, so a failed call leaves `out` untouched.
    out.assign(text_.begin(), text_.end());
    return true;
  }

 private:
  qzview::JpegEncoder jpeg_;
  qzview::Pixels pixels_;
  std::string text_;
};

}  // namespace

bool can_compress_images() { return true; }
std::unique_ptr<qzros::ImageCompressor> make_image_compressor() { return std::make_unique<Compressor>(); }

}  // namespace qzmon
#else
namespace qzmon {
// Keeps callers linking without the viewer; they get null.
bool can_compress_images() { return false; }
std::unique_ptr<qzros::ImageCompressor> make_image_compressor() { return nullptr; }
}  // namespace qzmon
#endif
