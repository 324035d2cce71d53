// Pixels for the snapshot's PNG files: colour conversion and the false-colour
// depth ramp with its legend. The PNG encoder itself is png_writer.h.
#ifndef QZMON_IMAGE_H
#define QZMON_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzmon {

// A false colour ramp from blue (t = 0, near) through green to red (t = 1, far).
void ramp(double t, uint8_t rgb[3]);

// The colour ramp of the false-coloured depth image from near to far, with
// the two distances written under its ends; RGB rows, top first.
std::vector<uint8_t> legend_image(int width, int height, double near_m, double far_m);
// The same with the ends labelled by texts of digits, '.' and 'm'.
std::vector<uint8_t> legend_image(int width, int height, const std::string& near_text, const std::string& far_text);

// Pixel `i` of a BT.601 YUYV image (Y0 U Y1 V per pixel pair) as RGB.
void yuyv_pixel(const uint8_t* data, std::size_t i, uint8_t rgb[3]);

// `count` host-order 16-bit values from unaligned bytes.
std::vector<uint16_t> copy_u16(const uint8_t* bytes, std::size_t count);

}  // namespace qzmon

#endif  // QZMON_IMAGE_H
