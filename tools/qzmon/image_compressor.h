// Camera images to JPEG or PNG for the ROS 2 message layer's
// sensor_msgs/CompressedImage, with the viewer's encoders: what `qzmon
// export --images` and `qzmon publish --images` compress with. Built where
// the viewer is (QZMON_HAVE_VIEW).
#ifndef QZMON_IMAGE_COMPRESSOR_H
#define QZMON_IMAGE_COMPRESSOR_H

#include <memory>

#include "qzros.h"

namespace qzmon {

// Whether this qzmon can compress images (the viewer's encoders were built).
bool can_compress_images();

// A new compressor; one per thread (each keeps its encoder between frames).
// Null where can_compress_images() is false.
std::unique_ptr<qzros::ImageCompressor> make_image_compressor();

}  // namespace qzmon

#endif  // QZMON_IMAGE_COMPRESSOR_H
