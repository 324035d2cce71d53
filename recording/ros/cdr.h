// qzros::Cdr: the serialized form of a ROS 2 message as the middleware puts it
// on the wire and rosbag2 stores it: the 4-byte encapsulation header of
// little-endian plain CDR (00 01 00 00), then the fields in declaration
// order, each primitive aligned to its own size (at most 8) counted from the
// end of the header. Strings: uint32 length with the NUL, the bytes, a NUL.
// Sequences (T[]): uint32 count, then the elements; fixed arrays (T[N]): the
// elements alone.
#ifndef QZROS_CDR_H
#define QZROS_CDR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "qzros writes little-endian CDR by copying the host's bytes: a big-endian host needs byte swaps here"
#endif

namespace qzros {

class Cdr {
 public:
  // Starts a new message in `out` (cleared; its capacity kept, so a buffer
  // reused for every message allocates nothing in steady state).
  explicit Cdr(std::vector<uint8_t>& out) : Cdr(out, (out.clear(), 0)) {}
  // Starts a new message at the end of `out`, after what it holds (`base`
  // must be out.size()): several messages back to back in one buffer.
  Cdr(std::vector<uint8_t>& out, std::size_t base) : out_(out), base_(base) {
    // Encapsulation: plain CDR, little-endian; options 0.
    out_.resize(base + 4);
    out_[base] = 0x00;
    out_[base + 1] = 0x01;
    out_[base + 2] = 0x00;
    out_[base + 3] = 0x00;
  }

  void u8(uint8_t v) { put(v); }
  void i8(int8_t v) { put(v); }
  void boolean(bool v) { put(static_cast<uint8_t>(v ? 1 : 0)); }
  void u16(uint16_t v) { put(v); }
  void i16(int16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void i32(int32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i64(int64_t v) { put(v); }
  void f32(float v) { put(v); }
  void f64(double v) { put(v); }

  void string(const char* text, std::size_t size) {
    u32(static_cast<uint32_t>(size + 1));
    append(text, size);
    out_.push_back(0);
  }
  void string(const std::string& text) { string(text.data(), text.size()); }

  // The count of a sequence; its elements follow.
  void count(std::size_t n) { u32(static_cast<uint32_t>(n)); }
  // uint8[] in one copy.
  void octets(const void* bytes, std::size_t size) {
    count(size);
    append(bytes, size);
  }
  // Room for a uint8[] of `size` bytes, to be filled by the caller (pixels
  // converted in place, pieces of a payload).
  uint8_t* octets_room(std::size_t size) {
    count(size);
    const std::size_t at = out_.size();
    out_.resize(at + size);
    return out_.data() + at;
  }
  void f64s(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) f64(v[i]);
  }

  // The message's bytes so far, its header included.
  std::size_t size() const { return out_.size() - base_; }

 private:
  template <typename T>
  void put(T v) {
    const std::size_t pad = (sizeof(T) - (out_.size() - base_ - 4) % sizeof(T)) % sizeof(T);
    const std::size_t at = out_.size();
    out_.resize(at + pad + sizeof(T));
    if (pad) std::memset(out_.data() + at, 0, pad);
    std::memcpy(out_.data() + at + pad, &v, sizeof(T));
  }
  void append(const void* bytes, std::size_t size) {
    if (size == 0) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // GCC 12 at -O3 reports a bounds fault here that cannot happen (its
    // range analysis loses the size after a clear() of the same vector).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    out_.insert(out_.end(), p, p + size);  // one copy, no zero fill first
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

  std::vector<uint8_t>& out_;
  std::size_t base_;
};

}  // namespace qzros

#endif  // QZROS_CDR_H
