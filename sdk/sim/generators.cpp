// Synthetic sample content. Each fill() writes the next sample of a stream
// from the device clock; the invariants documented in qzsim.h hold for every
// sample written here. Pixels and audio come from small pre-rendered pools
// shared round-robin, so steady generation allocates nothing per frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim_internal.h"
#include "sim_stream.h"

namespace qzsim {
namespace detail {

namespace {

constexpr double kGravity = 9.80665;

// Uniform in [-1, 1), from a per-thread xorshift state: cheap and lock-free.
double noise(GenState& g) {
  // The state must start non-zero: shifts and XORs keep 0 at 0, and each call would then return
  // -1.
  g.noise ^= g.noise >> 12;
  g.noise ^= g.noise << 25;
  g.noise ^= g.noise >> 27;
  const uint64_t v = g.noise * 2685821657736338717ull;
  // The top 53 bits, as many as a double holds exactly, are scaled to [0, 2) and moved down by 1.
  return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Pooled samples carry their frame index in the low bits of the stamp.
int frame_of(const GenState& g) { return static_cast<int>(g.seq % kPoolFrames); }
// Works only while kPoolFrames is a power of two, since it clears and refills the low bits. If it
// were 8, a stamp of 1005 with frame 3 would become 1003, so a stamp moves by less than
// kPoolFrames nanoseconds.
int64_t pooled_ns(int64_t ns, int frame) { return (ns & ~int64_t{kPoolFrames - 1}) | frame; }

// The last three digits of the stamp as a fraction: 250 becomes 0.25. The IMU temperature carries
// it, which ties that field to its stamp.
double stamp_fraction(int64_t ns) { return static_cast<double>(ns % 1000) / 1000.0; }

// v_body = R^T v_world for the row-major rotation r.
void to_body(const double r[9], const double world[3], double body[3]) {
  // Indexing by column, r[i], r[3 + i], r[6 + i], is what applies the transpose. `body` must not
  // be the same array as `world`, which is read again for each component.
  for (int i = 0; i < 3; ++i) body[i] = r[i] * world[0] + r[3 + i] * world[1] + r[6 + i] * world[2];
}

// ---- pools -------------------------------------------------------------------

// How a pool's bytes hold their values, for the noise added to them.
enum class Samples { kBytes, kDepth16, kSigned16 };

// Uniform whole noise in [-lsb, lsb] on every value, clamped to the value's
// range; depths of 0 (no return) stay 0.
void add_noise(uint8_t* px, std::size_t bytes, Samples samples, int lsb, uint64_t seed) {
  // The state depends on the seed alone, so rendering a pool again with the same settings gives
  // the same noise.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  // Draws one of 2 * lsb + 1 whole values and centres them on 0; an lsb of 1 gives -1, 0 or 1.
  const auto next = [&state, span = static_cast<uint64_t>(2 * lsb + 1), lsb]() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<int>(((state * 2685821657736338717ull) >> 32) % span) - lsb;
  };
  if (samples == Samples::kBytes) {
    for (std::size_t i = 0; i < bytes; ++i) px[i] = static_cast<uint8_t>(std::clamp(px[i] + next(), 0, 255));
    return;
  }
  // Values are assembled low byte first, so the result does not depend on the host's byte order.
  // An odd last byte would be left as it is.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const unsigned raw = px[i] | (unsigned{px[i + 1]} << 8);
    unsigned value;
    if (samples == Samples::kDepth16) {
      if (raw == 0) continue;
      // The lower bound is 1 and not 0, so that noise cannot turn a measured depth into a missing
      // one.
      value = static_cast<unsigned>(std::clamp(static_cast<int>(raw) + next(), 1, 65535));
    } else {
      // The cast to int16_t restores the sign before the noise is added: 0xffff is -1 here, not
      // 65535, and stays next to 0.
      value = static_cast<uint16_t>(std::clamp(static_cast<int>(static_cast<int16_t>(raw)) + next(), -32768, 32767));
    }
    px[i] = static_cast<uint8_t>(value & 0xff);
    px[i + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// Renders kPoolFrames frames of `images` buffers each. new_buffer() does not clear its memory, so
// `paint` has to write every byte of the buffer it gets.
template <typename Paint>
std::shared_ptr<Pool> make_pool(int images, int64_t width, int64_t height, int bytes_per_pixel, Samples samples,
                                Paint paint) {
  auto pool = std::make_shared<Pool>();
  pool->images = images;
  pool->width = width;
  pool->height = height;
  pool->bytes = static_cast<uint32_t>(width * height * bytes_per_pixel);
  // Kept with the pool so that pool_for() can tell whether it still matches the noise asked for.
  pool->noise = switches().frame_noise.load();
  for (int f = 0; f < kPoolFrames; ++f) {
    for (int i = 0; i < images; ++i) {
      auto made = new_buffer(pool->bytes);
      paint(made.second, f, i);
      // The seeds differ between buffers as long as a frame has at most two images: frame 0 uses 1
      // and 2, frame 1 uses 3 and 4.
      if (pool->noise > 0) add_noise(made.second, pool->bytes, samples, pool->noise, uint64_t(f) * 2 + i + 1);
      // Written last, after paint and noise, which would otherwise overwrite it. It costs the
      // first value of each frame its low or only byte.
      made.second[0] = static_cast<uint8_t>(f);  // the frame index readers check against the stamp
      pool->frames[f][i] = std::move(made.first);
    }
  }
  return pool;
}

// No clipping: the rectangle has to lie inside the image. `stride` is in bytes, whereas
// fill_rect16() takes its width in pixels.
void fill_rect(uint8_t* px, int64_t stride, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t value) {
  for (int64_t y = y0; y < y0 + h; ++y) std::memset(px + y * stride + x0, value, static_cast<size_t>(w));
}

void fill_rect16(uint8_t* px, int64_t width, int64_t x0, int64_t y0, int64_t w, int64_t h, uint16_t value) {
  for (int64_t y = y0; y < y0 + h; ++y)
    for (int64_t x = x0; x < x0 + w; ++x) {
      px[2 * (y * width + x)] = static_cast<uint8_t>(value & 0xff);
      px[2 * (y * width + x) + 1] = static_cast<uint8_t>(value >> 8);
    }
}

// Brightness scales every pixel value; 50, where a camera starts, leaves
// the frames as rendered.
uint8_t lit(int value, int brightness) { return static_cast<uint8_t>(std::min(255, value * brightness / 50)); }

// A length of the frame rendered at `base`, at `size` instead.
int64_t scaled(int64_t length, int64_t size, int64_t base) { return length * size / base; }

// Fisheye pair: a vertical gradient with a bright square moving right; the
// second image sees it shifted, as a stereo pair would.
std::shared_ptr<const Pool> fisheye_pool(int64_t w, int64_t h, int b) {
  return make_pool(2, w, h, 1, Samples::kBytes, [=](uint8_t* px, int f, int i) {
    // Rows brighten from 40 at the top to 159 at the bottom of a 400-row image, before brightness
    // is applied.
    for (int64_t y = 0; y < h; ++y) std::memset(px + y * w, lit(static_cast<int>(40 + y * 120 / h), b), w);
    // Positions are given for 640 by 400 and scaled to the actual size. Frame 1 of the second
    // image starts at 32 + 64 + 16 = 112, or 56 when the image is 320 wide.
    fill_rect(px, w, scaled(32 + f * 64 + i * 16, w, 640), scaled(176, h, 400), scaled(48, w, 640),
              scaled(48, h, 400), lit(250, b));
  });
}

// Eye images: an evenly lit eye with a dark pupil wandering sideways.
std::shared_ptr<const Pool> eyetracking_pool(int64_t w, int64_t h, int b) {
  return make_pool(2, w, h, 1, Samples::kBytes, [=](uint8_t* px, int f, int i) {
    std::memset(px, lit(150, b), w * h);
    // The pupil moves 20 pixels per frame at the 400-pixel size, and the second eye's is 8 further
    // right.
    fill_rect(px, w, scaled(100 + f * 20 + i * 8, w, 400), scaled(170, h, 400), scaled(60, w, 400),
              scaled(60, h, 400), lit(20, b));
  });
}

// One row of colour pixels, RGB, to `format` (RGB, BGR or YUYV, BT.601).
void store_row(const uint8_t* rgb, int64_t w, int format, uint8_t* out) {
  if (format == qz::COLOR_FORMAT_RGB) {
    std::memcpy(out, rgb, w * 3);
    return;
  }
  if (format == qz::COLOR_FORMAT_BGR) {
    for (int64_t x = 0; x < w; ++x) {
      out[3 * x] = rgb[3 * x + 2];
      out[3 * x + 1] = rgb[3 * x + 1];
      out[3 * x + 2] = rgb[3 * x];
    }
    return;
  }
  auto clamp = [](int v) { return static_cast<uint8_t>(std::max(0, std::min(255, v))); };
  // Two pixels become four bytes: luma, blue difference, luma, red difference. The pair shares the
  // colour of its left pixel. An odd last pixel would not be written, so widths have to be even.
  for (int64_t x = 0; x + 1 < w; x += 2) {
    const uint8_t* p = rgb + 3 * x;
    // Integer weights over 256, with 128 added for rounding. White gives (220 * 255 + 128) >> 8 =
    // 219, plus 16 is 235, the top of the video range; a grey pixel's two colour differences come
    // out at 128.
    auto luma = [&](const uint8_t* q) { return clamp(((66 * q[0] + 129 * q[1] + 25 * q[2] + 128) >> 8) + 16); };
    out[2 * x] = luma(p);
    out[2 * x + 1] = clamp(((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8) + 128);
    out[2 * x + 2] = luma(p + 3);
    out[2 * x + 3] = clamp(((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128);
  }
}

// Colour: a horizontal colour ramp with a white square crossing it.
std::shared_ptr<const Pool> color_pool(int64_t w, int64_t h, int b, int format) {
  // The rgb_mode codes 0, 1 and 2 are used directly as the ColorFormat values RGB, BGR and YUYV,
  // so the two numberings have to stay in step.
  const int bpp = format == qz::COLOR_FORMAT_YUYV ? 2 : 3;
  auto pool = make_pool(1, w, h, bpp, Samples::kBytes, [=](uint8_t* px, int f, int) {
    // Just two distinct rows exist, one without and one with the square. Each is converted once by
    // store_row() and then copied down the image, which avoids converting every pixel.
    std::vector<uint8_t> row(static_cast<size_t>(w * 3)), square(row.size());
    for (int64_t x = 0; x < w; ++x) {
      // Dividing by w - 1 makes the last pixel reach 255 exactly; it also means the width must be
      // more than 1.
      row[3 * x] = lit(static_cast<int>(x * 255 / (w - 1)), b);
      row[3 * x + 1] = lit(64, b);
      row[3 * x + 2] = lit(static_cast<int>(192 - x * 128 / w), b);
    }
    square = row;
    // At 1280 wide, frame 2 puts the square at 64 + 280 = 344, 96 pixels across. It must end
    // inside the row, as the memset below does not clip.
    const int64_t x0 = scaled(64 + f * 140, w, 1280), side = scaled(96, w, 1280);
    std::memset(square.data() + x0 * 3, lit(255, b), static_cast<size_t>(side * 3));
    const int64_t y0 = scaled(312, h, 720), y1 = y0 + scaled(96, h, 720);
    const int64_t stride = w * bpp;
    store_row(row.data(), w, format, px);
    for (int64_t y = 1; y < h; ++y) std::memcpy(px + y * stride, px, static_cast<size_t>(stride));
    store_row(square.data(), w, format, px + y0 * stride);
    for (int64_t y = y0 + 1; y < y1; ++y) std::memcpy(px + y * stride, px + y0 * stride, static_cast<size_t>(stride));
  });
  pool->format = format;
  return pool;
}

// Depth: a receding floor with a near box moving across, in millimetres
// times `units` (units per millimetre) at `scale` metres per unit.
std::shared_ptr<const Pool> depth_pool(int64_t w, int64_t h, int64_t base_w, uint16_t far_mm, uint16_t near_mm,
                                       int64_t box, int64_t step, int units, int32_t format, double scale) {
  // The factor base_w / w makes the slope steeper per row at lower resolutions, so the scene keeps
  // its depths: the top row is 1500 + 4 * 172 = 2188 mm at 224 wide and 1500 + 4 * 86 * 2 = 2188
  // mm at 112.
  auto pool = make_pool(1, w, h, 2, Samples::kDepth16, [=](uint8_t* px, int f, int) {
    for (int64_t y = 0; y < h; ++y)
      fill_rect16(px, w, 0, y, w, 1, static_cast<uint16_t>(units * (far_mm + 4 * (h - y) * base_w / w)));
    const int64_t side = scaled(box, w, base_w);
    // The box has to stay inside the image, which limits the number of pool frames: at 224 wide it
    // starts at 8 + 24 * f and is 40 across, so f = 7 ends at 216 and f = 8 would run over.
    fill_rect16(px, w, scaled(8 + f * step, w, base_w), (h - side) / 2, side, side,
                static_cast<uint16_t>(units * near_mm));
  });
  pool->format = format;
  pool->scale = scale;
  return pool;
}

// 20 ms of 48 kHz stereo 16-bit PCM: a 440 Hz tone, quieter on the right.
std::shared_ptr<const Pool> mic_pool() {
  // 960 sample pairs at 48,000 per second last 20 ms. make_pool() is given the two channels as its
  // height, which makes 960 * 2 * 2 = 3840 bytes.
  constexpr int64_t frames = 960;
  return make_pool(1, frames, 2, 2, Samples::kSigned16, [](uint8_t* px, int f, int) {
    for (int64_t n = 0; n < frames; ++n) {
      // Counting on from f * frames keeps the tone continuous from one buffer to the next within
      // the pool.
      const double phase = 2.0 * kPi * 440.0 * static_cast<double>(f * frames + n) / 48000.0;
      const auto left = static_cast<int16_t>(std::lround(3000.0 * std::sin(phase)));
      const auto right = static_cast<int16_t>(left / 2);
      const uint16_t l = static_cast<uint16_t>(left), r = static_cast<uint16_t>(right);
      px[4 * n] = static_cast<uint8_t>(l & 0xff);
      px[4 * n + 1] = static_cast<uint8_t>(l >> 8);
      px[4 * n + 2] = static_cast<uint8_t>(r & 0xff);
      px[4 * n + 3] = static_cast<uint8_t>(r >> 8);
    }
  });
}

// Returns null for kinds that carry neither pictures nor audio; their fill() functions do not
// touch the pool.
std::shared_ptr<const Pool> render(Kind kind, const CameraConfig& c) {
  int64_t w = 0, h = 0;
  frame_size(kind, c.resolution, w, h);
  switch (kind) {
    case Kind::FISHEYE_CAMERAS:
      return fisheye_pool(w, h, c.brightness);
    case Kind::EYETRACKING_CAMERA:
      return eyetracking_pool(w, h, c.brightness);
    case Kind::COLOR_CAMERA:
      return color_pool(w, h, c.brightness, c.rgb_mode);
    case Kind::TOF_CAMERA: {
      // Short range measures in quarter millimetres: the same scene, finer.
      const bool short_range = c.distance_mode == 1;
      // Units and scale have to change together so that distances stay equal: the box at 800 mm is
      // 800 * 0.001 m, or 3200 * 0.00025 m in short range.
      return depth_pool(w, h, 224, 1500, 800, 40, 24, short_range ? 4 : 1,
                        c.stream_mode == 0 ? qz::DEPTH_FORMAT_RAW : qz::DEPTH_FORMAT_DEPTH16,
                        short_range ? 0.00025 : 0.001);
    }
    case Kind::SGBM_CAMERA:
      // This camera has no resolution codes, so frame_size() gave 0 by 0 and the size is fixed
      // here. The scale is 0 because SgbmImage has no field for it.
      return depth_pool(640, 400, 640, 2500, 1200, 64, 68, 1, qz::COLOR_FORMAT_DEPTH16, 0);
    case Kind::MIC_STREAM:
      return mic_pool();
    default:
      return nullptr;
  }
}

// Needs g.pool to be set. The sample shares the pooled bytes through its handle, so nothing is
// copied and a buffer outlives its pool while a sample still holds it.
template <typename Image>
void fill_image(GenState& g, int64_t ns, Image& s) {
  const int f = frame_of(g);
  // Uses the same frame index as the buffer chosen below, so the low bits of the stamp agree with
  // the first byte of the data.
  const int64_t stamp = pooled_ns(ns, f);
  s.width = g.pool->width;
  s.height = g.pool->height;
  s.data = g.pool->frames[f][0];
  s.dataSize = g.pool->bytes;
  s.timestamp = seconds_of(stamp);
  s.hostTimestamp = stamp;
}

template <typename Set>
int64_t fill_set(GenState& g, int64_t ns, Set& s) {
  const int f = frame_of(g);
  const int64_t stamp = pooled_ns(ns, f);
  // Resizing a sample that already has this many images allocates nothing.
  s.images.resize(static_cast<size_t>(g.pool->images));
  for (int i = 0; i < g.pool->images; ++i) {
    s.images[i].width = g.pool->width;
    s.images[i].height = g.pool->height;
    s.images[i].data = g.pool->frames[f][i];
  }
  s.timestamp = seconds_of(stamp);
  s.hostTimestamp = stamp;
  return stamp;
}

// "$BODY*HH\r\n" with the NMEA checksum: XOR of the bytes of BODY.
void sentence(std::vector<unsigned char>& out, const char* body) {
  // The checksum leaves out the $ and the *: a body of "A" gives "$A*41" and the line end.
  unsigned sum = 0;
  for (const char* c = body; *c; ++c) sum ^= static_cast<unsigned char>(*c);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum & 0xffu);
  // snprintf() returns the length it wanted, which may exceed the buffer, so it is capped at the
  // 159 characters present; an error gives an empty sentence.
  out.assign(line, line + (n < 0 ? 0 : std::min<int>(n, sizeof line - 1)));
}

// NMEA angle: degrees and decimal minutes.
void nmea_angle(double degrees, int& whole, double& minutes) {
  // 48.1173 degrees become 48 and 7.038 minutes. fill() writes the hemispheres as fixed N and E,
  // so the angles must not be negative.
  whole = static_cast<int>(std::floor(degrees));
  minutes = (degrees - whole) * 60.0;
}

}  // namespace

std::shared_ptr<const Pool> pool_for(Kind kind, const CameraConfig& config) {
  // Streams of every device share one pool per kind and frame configuration
  // while any of them lives.
  struct Entry {
    Kind kind;
    CameraConfig config;
    // Weak, so the cache does not keep a pool alive: the streams own it, and it goes away with the
    // last handle on it.
    std::weak_ptr<const Pool> pool;
  };
  // Neither object is ever deleted, so no static destructor can take them from a stream thread
  // still running at exit.
  static std::mutex* mu = new std::mutex;
  static auto* cache = new std::vector<Entry>;
  std::lock_guard<std::mutex> lk(*mu);
  cache->erase(std::remove_if(cache->begin(), cache->end(), [](const Entry& e) { return e.pool.expired(); }),
               cache->end());
  // A pool rendered with other noise than asked for now serves the streams
  // that hold it; new ones get a pool of their own.
  const int noise = switches().frame_noise.load();
  // A pool can lose its last owner after the clean-up above, so lock() may still come back empty
  // and has to be checked.
  for (const Entry& e : *cache)
    if (e.kind == kind && e.config.same_frames(config))
      if (auto pool = e.pool.lock(); pool && pool->noise == noise) return pool;
  // Rendered with the mutex held: a second stream asking for the same configuration waits and then
  // finds this pool instead of rendering its own.
  std::shared_ptr<const Pool> pool = render(kind, config);
  if (pool) cache->push_back(Entry{kind, config, pool});
  return pool;
}

// ---- samples -------------------------------------------------------------------

void fill(GenState& g, int64_t ns, qz::Pose& s) { trajectory_pose(g.kind, seconds_of(ns), ns, s); }

// Readings are worked out in world axes from the circular motion, turned into the device's axes by
// to_body(), and then given noise.
void fill(GenState& g, int64_t ns, qz::Imu& s) {
  const double t = seconds_of(ns);
  // The angle follows from the device time alone, so the IMU agrees with other streams derived
  // from the same trajectory at the same stamp.
  const double theta = kOmega * t;
  double r[9];
  trajectory_rotation(t, r);
  // Specific force: the centripetal acceleration plus the support against gravity.
  const double force[3] = {-kRadius * kOmega * kOmega * std::cos(theta),
                           -kRadius * kOmega * kOmega * std::sin(theta), kGravity};
  const double turn[3] = {0, 0, kOmega};
  const double field[3] = {20.0, 0.0, -40.0};  // microtesla, north along x
  to_body(r, force, s.accelerometer);
  to_body(r, turn, s.gyroscope);
  to_body(r, field, s.magnetometer);
  // Added after the rotation, as sensor noise belongs to the device's axes: up to 0.02 m/s^2,
  // 0.002 rad/s and 0.2 microtesla per axis.
  for (int i = 0; i < 3; ++i) {
    s.accelerometer[i] += 0.02 * noise(g);
    s.gyroscope[i] += 0.002 * noise(g);
    s.magnetometer[i] += 0.2 * noise(g);
  }
  s.accelerometerValid = s.gyroscopeValid = s.magnetometerValid = 1;
  s.temperature = 25.0 + stamp_fraction(ns);
  s.timestamp = t;
  s.hostTimestamp = ns;
}

void fill(GenState&, int64_t ns, qz::Event& s) {
  s.timestamp = seconds_of(ns);
  s.hostTimestamp = ns;
  // Repeats the last three digits of the stamp: 1,234,567 ns gives code 567.
  s.code = ns % 1000;
}

void fill(GenState&, int64_t ns, qz::Orientation& s) {
  s.timestamp = seconds_of(ns);
  s.hostTimestamp = ns;
  trajectory_rotation(s.timestamp, s.rotation);
}

void fill(GenState& g, int64_t ns, qz::FisheyeImages& s) {
  fill_set(g, ns, s);
  // Counts generated samples, whereas the picture and the low bits of the stamp repeat every
  // kPoolFrames samples.
  s.frameNumber = static_cast<int64_t>(g.seq);
}

void fill(GenState& g, int64_t ns, qz::EyetrackingImage& s) { fill_set(g, ns, s); }

void fill(GenState& g, int64_t ns, qz::ColorImage& s) {
  // Taken from the pool and not from the camera's settings, so the format describes the bytes
  // delivered with it.
  s.format = static_cast<qz::ColorFormat>(g.pool->format);
  fill_image(g, ns, s);
}

void fill(GenState& g, int64_t ns, qz::DepthImage& s) {
  s.format = static_cast<qz::DepthFormat>(g.pool->format);
  // The scale has to come from the same pool as the depths: pairing quarter-millimetre units with
  // 0.001 would make them four times too far.
  s.scale = g.pool->scale;
  fill_image(g, ns, s);
}

void fill(GenState& g, int64_t ns, qz::SgbmImage& s) {
  s.format = qz::COLOR_FORMAT_DEPTH16;
  fill_image(g, ns, s);
}

void fill(GenState& g, int64_t ns, qz::MicData& s) {
  const int f = frame_of(g);
  const int64_t stamp = pooled_ns(ns, f);
  s.data = g.pool->frames[f][0];
  s.dataSize = g.pool->bytes;
  s.timestamp = seconds_of(stamp);
  s.hostTimestamp = stamp;
}

void fill(GenState&, int64_t ns, qz::QZ_ET_EYE_DATA_EX& s) {
  const double t = seconds_of(ns);
  // Yaw swings 0.3 rad either way in 4 s and pitch 0.15 rad in 3 s, so the gaze path repeats after
  // 12 s.
  const double yaw = 0.3 * std::sin(2.0 * kPi * t / 4.0);
  const double pitch = 0.15 * std::sin(2.0 * kPi * t / 3.0);
  s.timestamp = t;
  s.hostTimestamp = ns;
  s.gazeOrigin[0] = s.gazeOrigin[1] = s.gazeOrigin[2] = 0.0;
  // Built from the two angles this way, the direction has length 1 without normalising.
  s.gazeDirection[0] = std::sin(yaw) * std::cos(pitch);
  s.gazeDirection[1] = std::sin(pitch);
  s.gazeDirection[2] = std::cos(yaw) * std::cos(pitch);
  const double pupil = 3.5 + 0.3 * std::sin(2.0 * kPi * t / 7.0);  // millimetres
  // The eyes close for the first 0.15 s of every 4 s of device time.
  const bool blinking = std::fmod(t, 4.0) < 0.15;
  for (int eye = 0; eye < 2; ++eye) {
    s.pupilDiameter[eye] = pupil;
    s.openness[eye] = blinking ? 0.1 : 1.0;
  }
  // Fills the rest of the record with the low byte of the stamp, so its contents are defined and
  // can be checked against the stamp after a copy.
  std::memset(s.reserved, static_cast<int>(ns & 0xff), sizeof s.reserved);
}

void fill(GenState& g, int64_t, qz::QZ_IRIS_DATA& s) {
  // This sample type has no time stamp, so its content follows the sequence number. Users cycle
  // through 1, 2 and 3; user 2 has left bytes of 2 and right bytes of 130.
  s.userId = 1 + static_cast<int64_t>(g.seq % 3);
  s.leftIris.assign(64, static_cast<uint8_t>(s.userId));
  s.rightIris.assign(64, static_cast<uint8_t>(s.userId + 128));
}

void fill(GenState& g, int64_t, qz::GestureData& s) {
  // Sample 5 holds 5 to 14, so a reader can recover the sequence number from the first value and
  // check the others against it.
  for (int k = 0; k < 10; ++k) s.values[k] = static_cast<double>(g.seq) + k;
}

void fill(GenState& g, int64_t ns, std::vector<unsigned char>& s) {
  char body[128];
  const double t = seconds_of(ns);
  // GPS and device status share this sample type, so the stream's kind decides which sentence is
  // written. A further kind with byte samples would fall into the status branch.
  if (g.kind == Kind::GPS_STREAM) {
    const double theta = kOmega * t;
    // Metres become degrees at 111,320 m per degree of latitude. A degree of longitude is shorter
    // by the cosine of the latitude, about 74,300 m here, hence the extra factor in the next line.
    const double lat = 48.1173 + kRadius * std::sin(theta) / 111320.0;
    const double lon = 11.5167 + kRadius * std::cos(theta) / (111320.0 * std::cos(lat * kPi / 180.0));
    int lat_deg, lon_deg;
    double lat_min, lon_min;
    nmea_angle(lat, lat_deg, lat_min);
    nmea_angle(lon, lon_deg, lon_min);
    // The time of day is the device clock modulo one day: 3725 s is written as 010205.00.
    const long long secs = static_cast<long long>(t) % 86400;
    std::snprintf(body, sizeof body, "GPGGA,%02lld%02lld%05.2f,%02d%07.4f,N,%03d%07.4f,E,1,08,0.9,545.4,M,46.9,M,,",
                  secs / 3600, secs / 60 % 60, std::fmod(t, 60.0), lat_deg, lat_min, lon_deg, lon_min);
  } else {
    // Drops by one every 60 samples from 100 to 1, then starts again at 100.
    const int battery = 100 - static_cast<int>(g.seq / 60 % 100);
    std::snprintf(body, sizeof body, "QZSTS,%llu,%d,%.1f,OK", static_cast<unsigned long long>(g.seq), battery,
                  41.5 + 0.5 * std::sin(t / 30.0));
  }
  sentence(s, body);
}

void fill(GenState&, int64_t ns, qz::GPSDistanceData& s) {
  s.distance = kRadius * kOmega * seconds_of(ns);  // arc travelled since the device came up
  s.valid = 1;
}

void fill(GenState& g, int64_t ns, qz::TerrestrialMagnetismData& s) {
  const double t = seconds_of(ns);
  double r[9];
  trajectory_rotation(t, r);
  // The same world field as in the IMU's fill(); change both together, or the two streams will
  // disagree about north.
  const double field[3] = {20.0, 0.0, -40.0};
  to_body(r, field, s.field);
  for (double& f : s.field) f += 0.05 * noise(g);
  // Computed from the noisy field, so the heading matches the components delivered beside it. The
  // result lies between -180 and 180 degrees.
  s.heading = std::atan2(s.field[1], s.field[0]) * (180.0 / kPi);
  s.timestamp = t;
}

void fill(GenState&, int64_t ns, std::vector<qz::Object>& s) {
  static const char* const kLabels[] = {"person", "chair", "cup"};
  const double t = seconds_of(ns);
  // When `s` still holds the previous sample, its strings and keypoint lists are reused. Every
  // field is therefore set again below.
  s.resize(3);
  for (int k = 0; k < 3; ++k) {
    qz::Object& o = s[k];
    o.classId = k;
    o.trackId = k + 1;
    o.label = kLabels[k];
    o.confidence = 0.9 - 0.1 * k;
    o.x = 100.0 + 300.0 * k + 50.0 * std::sin(t + k);
    o.y = 200.0 + 30.0 * std::cos(t);
    o.width = 120.0;
    o.height = 240.0 - 60.0 * k;
    o.keypoints.resize(4);
    // The keypoints are the corners of the box in order around it, computed from the fields just
    // set, so they move with the object.
    o.keypoints[0] = {o.x, o.y, o.confidence};
    o.keypoints[1] = {o.x + o.width, o.y, o.confidence};
    o.keypoints[2] = {o.x + o.width, o.y + o.height, o.confidence};
    o.keypoints[3] = {o.x, o.y + o.height, o.confidence};
  }
}

void fill(GenState&, int64_t ns, std::vector<qz::Det2dObject>& s) {
  static const char* const kLabels[] = {"person", "bottle", "laptop"};
  const double t = seconds_of(ns);
  s.resize(3);
  for (int k = 0; k < 3; ++k) {
    qz::Det2dObject& o = s[k];
    o.classId = k;
    o.label = kLabels[k];
    o.confidence = 0.85f - 0.1f * static_cast<float>(k);
    // The largest x is 0.1 + 0.6 + 0.05 = 0.75; with the width of 0.15 the box ends at 0.9, inside
    // the image.
    o.x = static_cast<float>(0.1 + 0.3 * k + 0.05 * std::sin(t + k));  // normalised image coordinates
    o.y = static_cast<float>(0.4 + 0.05 * std::cos(t));
    o.width = 0.15f;
    o.height = 0.3f - 0.05f * static_cast<float>(k);
    o.keypoints.resize(4);
    o.keypoints[0] = {o.x, o.y, o.confidence};
    o.keypoints[1] = {o.x + o.width, o.y, o.confidence};
    o.keypoints[2] = {o.x + o.width, o.y + o.height, o.confidence};
    o.keypoints[3] = {o.x, o.y + o.height, o.confidence};
  }
}

void fill(GenState&, int64_t ns, qz::ClampData& s) {
  // Swings between 0.1 and 0.9 over 20 s. The second value is its complement, so the two add up to
  // 1.
  s.value0 = 0.5 + 0.4 * std::sin(2.0 * kPi * seconds_of(ns) / 20.0);
  s.value1 = 1.0 - s.value0;
}

}  // namespace detail
}  // namespace qzsim
