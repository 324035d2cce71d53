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
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_streams.h"

namespace qzrec {

enum class Shape { kFixed, kImage, kImageSet, kList };

// Records read into buffers the caller attaches (byte lists, iris, object
// lists): how a recorder attaches and grows them, and which bytes of them a
// sample filled. Specialised per record type below.
template <typename R>
struct ListTraits {
  static constexpr bool is_list = false;
};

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
  return ListTraits<R>::is_list               ? Shape::kList
         : detail::has_image_set<R>::value    ? Shape::kImageSet
         : detail::has_image<R>::value        ? Shape::kImage
                                              : Shape::kFixed;
}

template <typename R>
constexpr Payload payload_of() {
  // Lists are small: compression would cost more than it saves.
  return shape_of<R>() == Shape::kFixed ? Payload::kNone : shape_of<R>() == Shape::kList ? Payload::kRaw : Payload::kZstd;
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

// Any shape, into any number of pieces: lists give one piece per buffer
// run they filled. In a stored list record every buffer pointer is replaced
// by 1 (it held bytes) or 0 and every capacity by 0: those are the reader's
// buffers, not the sample.
template <typename R>
std::size_t flatten_all(const R& in, R& stored, std::vector<Piece>& pieces) {
  if constexpr (shape_of<R>() == Shape::kList) {
    std::memcpy(static_cast<void*>(&stored), &in, sizeof(R));
    pieces.clear();
    ListTraits<R>::pieces(in, pieces);
    ListTraits<R>::strip(stored);
    return pieces.size();
  } else {
    pieces.resize(QZ_MAX_IMAGES);
    const std::size_t n = flatten(in, stored, pieces.data());
    pieces.resize(n);
    return n;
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

// ---- lists ------------------------------------------------------------------------

namespace detail {
template <typename P>
P flag(const void* pointer, bool had) {
  (void)pointer;
  return reinterpret_cast<P>(static_cast<uintptr_t>(had));
}
inline Piece piece(const void* bytes, std::size_t size) { return Piece{static_cast<const uint8_t*>(bytes), size}; }
}  // namespace detail

template <>
struct ListTraits<QZ_REC(ByteListData)> {
  using R = QZ_REC(ByteListData);
  static constexpr bool is_list = true;
  struct Buffers {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
  };
  static void attach(R& r, Buffers& b) {
    r.data = b.bytes.data();
    r.capacity = static_cast<uint32_t>(b.bytes.size());
  }
  static void grow(const R& need, Buffers& b) {
    if (need.size > b.bytes.size()) b.bytes.resize(need.size);
  }
  static void pieces(const R& r, std::vector<Piece>& out) {
    if (r.data && r.size) out.push_back(detail::piece(r.data, r.size));
  }
  static void strip(R& r) {
    r.data = detail::flag<uint8_t*>(r.data, r.data && r.size);
    r.capacity = 0;
  }
};

template <>
struct ListTraits<QZ_REC(IrisData)> {
  using R = QZ_REC(IrisData);
  static constexpr bool is_list = true;
  struct Buffers {
    std::vector<uint8_t> left = std::vector<uint8_t>(1024), right = std::vector<uint8_t>(1024);
  };
  static void attach(R& r, Buffers& b) {
    r.left_iris = b.left.data();
    r.right_iris = b.right.data();
    r.left_capacity = static_cast<uint32_t>(b.left.size());
    r.right_capacity = static_cast<uint32_t>(b.right.size());
  }
  static void grow(const R& need, Buffers& b) {
    if (need.left_size > b.left.size()) b.left.resize(need.left_size);
    if (need.right_size > b.right.size()) b.right.resize(need.right_size);
  }
  static void pieces(const R& r, std::vector<Piece>& out) {
    if (r.left_iris && r.left_size) out.push_back(detail::piece(r.left_iris, r.left_size));
    if (r.right_iris && r.right_size) out.push_back(detail::piece(r.right_iris, r.right_size));
  }
  static void strip(R& r) {
    r.left_iris = detail::flag<uint8_t*>(r.left_iris, r.left_iris && r.left_size);
    r.right_iris = detail::flag<uint8_t*>(r.right_iris, r.right_iris && r.right_size);
    r.left_capacity = r.right_capacity = 0;
  }
};

// Objects, then each object's keypoints (keypoint_count of them), packed.
template <typename R, typename Object>
struct ObjectListTraits {
  static constexpr bool is_list = true;
  struct Buffers {
    std::vector<Object> objects = std::vector<Object>(16);
    std::vector<QZ_REC(KeypointData)> keypoints = std::vector<QZ_REC(KeypointData)>(16 * 8);
    uint32_t keypoint_capacity = 8;
  };
  static void attach(R& r, Buffers& b) {
    r.objects = b.objects.data();
    r.keypoints = b.keypoints.data();
    r.object_capacity = static_cast<uint32_t>(b.objects.size());
    r.keypoint_capacity = b.keypoint_capacity;
  }
  static void grow(const R& need, Buffers& b) {
    const std::size_t objects = std::max<std::size_t>(need.object_count, b.objects.size());
    b.keypoint_capacity = std::max(b.keypoint_capacity, need.max_keypoint_count);
    b.objects.resize(objects);
    b.keypoints.resize(objects * b.keypoint_capacity);
  }
  static void pieces(const R& r, std::vector<Piece>& out) {
    if (!r.objects || r.object_count == 0) return;
    out.push_back(detail::piece(r.objects, std::size_t{r.object_count} * sizeof(Object)));
    for (uint32_t i = 0; i < r.object_count; ++i) {
      const uint32_t n = std::min(r.objects[i].keypoint_count, r.keypoint_capacity);
      if (r.keypoints && n)
        out.push_back(detail::piece(r.keypoints + std::size_t{i} * r.keypoint_capacity,
                                    n * sizeof(QZ_REC(KeypointData))));
    }
  }
  static void strip(R& r) {
    r.objects = detail::flag<Object*>(r.objects, r.objects && r.object_count);
    r.keypoints = detail::flag<QZ_REC(KeypointData)*>(r.keypoints, r.keypoints && r.object_count);
    r.object_capacity = r.keypoint_capacity = 0;
  }
};
template <>
struct ListTraits<QZ_REC(ObjectListData)> : ObjectListTraits<QZ_REC(ObjectListData), QZ_REC(ObjectData)> {};
template <>
struct ListTraits<QZ_REC(Det2dObjectListData)>
    : ObjectListTraits<QZ_REC(Det2dObjectListData), QZ_REC(Det2dObjectData)> {};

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
