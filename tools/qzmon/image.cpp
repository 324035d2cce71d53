/*
 * Makes RGB pixels from numbers and raw camera bytes. legend_image paints the colour ramp over the
 * top half of a black picture and has draw_label write the two end labels below it. RGB buffers
 * hold three bytes a pixel, row after row from the top, so pixel (x, y) starts at (y * width + x)
 * * 3.
 */
#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "output.h"

namespace qzmon {

void ramp(double t, uint8_t rgb[3]) {
  t = std::min(1.0, std::max(0.0, t));
  // Each channel is a flat-topped hump around its own centre: blue at t = 0.25, green at 0.5, red
  // at 0.75. At t = 0.5 this gives r = 0.5, g = 1, b = 0.5, so (128, 255, 128). The ends are
  // half-bright blue and half-bright red.
  const double r = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 3.0)));
  const double g = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 2.0)));
  const double b = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 1.0)));
  rgb[0] = static_cast<uint8_t>(std::lround(r * 255));
  rgb[1] = static_cast<uint8_t>(std::lround(g * 255));
  rgb[2] = static_cast<uint8_t>(std::lround(b * 255));
}

namespace {

// The depth legend's labels: 3x5-pixel glyphs, one row per byte, the three
// low bits from left to right. Only what a distance needs.
const uint8_t* legend_glyph(char c) {
  static const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                         {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                         {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
  static const uint8_t kDot[5] = {0, 0, 0, 0, 2};
  static const uint8_t kM[5] = {0, 0, 7, 7, 5};
  static const uint8_t kBlank[5] = {0, 0, 0, 0, 0};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c == '.') return kDot;
  if (c == 'm') return kM;
  return kBlank;
}

constexpr int kGlyphScale = 2;
// Three columns of glyph and one of space: 8 pixels a character.
constexpr int kGlyphAdvance = 4 * kGlyphScale;

// Draws `text` in white with its top-left corner at (x, y).
void draw_label(std::vector<uint8_t>& rgb, int width, int height, int x, int y, const std::string& text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const uint8_t* rows = legend_glyph(text[k]);
    for (int row = 0; row < 5 * kGlyphScale; ++row)
      for (int col = 0; col < 3 * kGlyphScale; ++col) {
        // With a scale of 2, columns 0 and 1 test bit 4, columns 2 and 3 bit 2, columns 4 and 5
        // bit 1.
        if (!(rows[row / kGlyphScale] & (4 >> (col / kGlyphScale)))) continue;
        const int px = x + static_cast<int>(k) * kGlyphAdvance + col, py = y + row;
        // Labels that do not fit are clipped here, which keeps the write below inside the buffer.
        if (px < 0 || px >= width || py < 0 || py >= height) continue;
        uint8_t* pixel = &rgb[(static_cast<std::size_t>(py) * width + px) * 3];
        pixel[0] = pixel[1] = pixel[2] = 255;
      }
  }
}

}  // namespace

std::vector<uint8_t> legend_image(int width, int height, double near_m, double far_m) {
  return legend_image(width, height, format("%.3fm", near_m), format("%.3fm", far_m));
}

std::vector<uint8_t> legend_image(int width, int height, const std::string& near_text, const std::string& far_text) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0);
  const int bar = height / 2;
  for (int x = 0; x < width; ++x) {
    uint8_t colour[3];
    // A picture one pixel wide has no span to divide by and takes the near colour.
    ramp(width > 1 ? double(x) / double(width - 1) : 0.0, colour);
    for (int y = 0; y < bar; ++y) std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colour, 3);
  }
  // Labels are 10 pixels high, so they show whole from a height of 25 up.
  const int label_y = bar + 3;
  draw_label(rgb, width, height, 2, label_y, near_text);
  // Right-aligned: six characters in a width of 200 start at 200 - 2 - 48 = 150.
  draw_label(rgb, width, height, width - 2 - static_cast<int>(far_text.size()) * kGlyphAdvance, label_y, far_text);
  return rgb;
}

void yuyv_pixel(const uint8_t* data, std::size_t i, uint8_t rgb[3]) {
  // Two pixels share four bytes. Pixel 3 is in the pair at byte 4: its Y is byte 6, with U from
  // byte 5 and V from byte 7.
  const uint8_t* pair = data + (i / 2) * 4;
  const double y = pair[(i % 2) * 2], u = pair[1] - 128.0, v = pair[3] - 128.0;
  const double c[3] = {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
  for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, c[k]))));
}

std::vector<uint16_t> copy_u16(const uint8_t* bytes, std::size_t count) {
  std::vector<uint16_t> values(count);
  std::memcpy(values.data(), bytes, count * sizeof(uint16_t));
  return values;
}

}  // namespace qzmon
