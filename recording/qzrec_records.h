// How a C record of qzlib.h is stored in a recording, decided by the shape of
// the record type so that a new readable stream needs no code here:
//  - fixed: the record's bytes, no payload;
//  - image (a `data` pointer and a `size`): the record with `data` replaced
//    by 1 (it had bytes) or 0, the `size` bytes as payload;
//  - image set (`images[]` of {data, width, height} and `image_count`): the
//    record with each entry's `data` replaced likewise, the payload the
//    width * height bytes of every entry that had bytes, in entry order.
#ifndef QZREC_RECORDS_H
#define QZREC_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_streams.h"

namespace qzrec {

enum class Shape { kFixed, kImage, kImageSet };

namespace detail {
template <typename R, typename = void>
struct has_image : std::false_type {};
template <typename R>
struct has_image<R, std::void_t<decltype(std::declval<R&>().data = nullptr), decltype(std::declval<R&>().size)>>
    : std::is_pointer<decltype(std::declval<R&>().data)> {};
template <typename R, typename = void>
struct has_image_set : std::false_type {};
template <typename R>
struct has_image_set<R, std::void_t<decltype(std::declval<R&>().images[0].data = nullptr),
                                    decltype(std::declval<R&>().image_count)>> : std::true_type {};
template <typename R, typename = void>
struct has_stamps : std::false_type {};
template <typename R>
struct has_stamps<R, std::void_t<decltype(std::declval<R&>().timestamp), decltype(std::declval<R&>().timestamp_ticks)>>
    : std::true_type {};
}  // namespace detail

template <typename R>
constexpr Shape shape_of() {
  return detail::has_image_set<R>::value ? Shape::kImageSet : detail::has_image<R>::value ? Shape::kImage : Shape::kFixed;
}

template <typename R>
constexpr Payload payload_of() {
  return shape_of<R>() == Shape::kFixed ? Payload::kNone : Payload::kZstd;
}

// The device time stamps of a record, if it has them. Read through memcpy:
// some records are packed.
template <typename R>
bool stamps_of(const R& record, double& seconds, int64_t& ns) {
  if constexpr (detail::has_stamps<R>::value) {
    std::memcpy(&seconds, reinterpret_cast<const unsigned char*>(&record) + offsetof(R, timestamp), sizeof seconds);
    std::memcpy(&ns, reinterpret_cast<const unsigned char*>(&record) + offsetof(R, timestamp_ticks), sizeof ns);
    return true;
  } else {
    (void)record;
    seconds = 0;
    ns = 0;
    return false;
  }
}

// One piece of a sample's payload, pointing into memory the caller owns.
struct Piece {
  const uint8_t* bytes;
  std::size_t size;
};

// Splits a record handed out by the library into the stored record bytes and
// the payload pieces. `pieces` holds at most QZ_MAX_IMAGES entries.
template <typename R>
std::size_t flatten(const R& in, R& stored, Piece* pieces) {
  std::memcpy(static_cast<void*>(&stored), &in, sizeof(R));
  constexpr Shape shape = shape_of<R>();
  if constexpr (shape == Shape::kImage) {
    stored.data = reinterpret_cast<decltype(stored.data)>(static_cast<uintptr_t>(in.data != nullptr && in.size > 0));
    if (!in.data || in.size == 0) return 0;
    pieces[0] = Piece{reinterpret_cast<const uint8_t*>(in.data), static_cast<std::size_t>(in.size)};
    return 1;
  } else if constexpr (shape == Shape::kImageSet) {
    std::size_t n = 0;
    const int count = in.image_count < 0 ? 0 : in.image_count > QZ_MAX_IMAGES ? QZ_MAX_IMAGES : in.image_count;
    for (int k = 0; k < QZ_MAX_IMAGES; ++k) {
      const auto& image = in.images[k];
      const bool has = k < count && image.data != nullptr;
      stored.images[k].data = reinterpret_cast<decltype(stored.images[k].data)>(static_cast<uintptr_t>(has));
      if (!has) continue;
      const uint64_t bytes =
          uint64_t{static_cast<uint32_t>(image.width)} * static_cast<uint32_t>(image.height);
      pieces[n++] = Piece{reinterpret_cast<const uint8_t*>(image.data), static_cast<std::size_t>(bytes)};
    }
    return n;
  } else {
    (void)pieces;
    return 0;
  }
}

// The stream description of a record type.
template <typename R>
StreamDesc describe(const std::string& stem, const std::string& name, const std::string& record) {
  StreamDesc d;
  d.stem = stem;
  d.name = name;
  d.record = record;
  d.record_size = sizeof(R);
  d.payload = payload_of<R>();
  return d;
}

// Appends the pieces to `out` (the payload a Writer takes uncompressed).
inline void gather(const Piece* pieces, std::size_t n, std::vector<uint8_t>& out) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += pieces[i].size;
  out.resize(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pieces[i].size) std::memcpy(out.data() + at, pieces[i].bytes, pieces[i].size);
    at += pieces[i].size;
  }
}

// The library's readers, in table order (QZREC_READER_TABLE).
struct ReaderRow {
  const char* getter;  // qz_get_<getter>, qz_pop_<getter>
  const char* stem;
  const char* record;  // the C record type
  uint32_t record_size;
  bool reference;  // REF: the record points at bytes the library keeps
};

inline const std::vector<ReaderRow>& reader_rows() {
  static const std::vector<ReaderRow> rows = {
#define QZREC_ROW(getter, stem, Record, kind) {#getter, #stem, #Record, sizeof(QZ_REC(Record)), qzrec_is_##kind},
#define qzrec_is_COPY false
#define qzrec_is_REF true
      QZREC_READER_TABLE(QZREC_ROW)
#undef qzrec_is_COPY
#undef qzrec_is_REF
#undef QZREC_ROW
  };
  return rows;
}

// The row a recording keeps for a stream: its reference reader if it has
// one (the bytes then go to the payload), else its copy reader; -1 for a
// stream without a reader.
inline int kept_row(const std::string& stem) {
  const auto& rows = reader_rows();
  int found = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (stem != rows[i].stem) continue;
    if (found < 0 || (rows[i].reference && !rows[static_cast<std::size_t>(found)].reference))
      found = static_cast<int>(i);
  }
  return found;
}

}  // namespace qzrec

#endif  // QZREC_RECORDS_H
