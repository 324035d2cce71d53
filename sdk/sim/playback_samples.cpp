// Playback's table of decoders: which recorded record a stream's samples are
// made from, by the library's own way back from record to sample
// (samples/to_sdk.h, one to_sdk() per record type). A new readable stream
// needs its to_sdk() there and nothing here.
#include <cstring>
#include <type_traits>
#include <vector>

#include "playback.h"
#include "samples/to_sdk.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzrec_streams.h"

namespace qzsim {
namespace detail {

namespace {

using Bytes = std::vector<uint8_t>;

// A counted SDK buffer holding `size` bytes of the payload from `at`.
qz::DataHandle buffer_of(const Bytes& payload, std::size_t at, std::size_t size) {
  auto made = new_buffer(size);
  // An empty payload may have a null data pointer, so nothing is copied for size 0. The range from
  // `at` must lie inside the payload.
  if (size) std::memcpy(made.second, payload.data() + at, size);
  return std::move(made.first);
}

using jb_qz::detail::Payload;
using jb_qz::detail::to_sdk;


// Detects at compile time whether to_sdk() accepts this record and sample type: the specialization
// below drops out when the call would not compile, leaving false.
template <typename Record, typename T, typename = void>
struct convertible : std::false_type {};
template <typename Record, typename T>
struct convertible<Record, T,
                   std::void_t<decltype(to_sdk(std::declval<const Record&>(), std::declval<const Payload&>(),
                                               std::declval<T&>()))>> : std::true_type {};

// Turns the stored bytes back into a Record and hands it to to_sdk(). Pairs without a conversion
// still compile, because if constexpr discards the call, and they simply answer false.
template <typename Record, typename T>
bool decode_as(const qzrec::Sample& stored, T& sample) {
  if constexpr (convertible<Record, T>::value) {
    // The size must match exactly; a shorter or longer record is refused before the sample is
    // touched.
    if (stored.record.size() != sizeof(Record)) return false;
    Record record;
    // Copying into a real Record avoids reading the byte storage through a pointer of another type
    // or alignment.
    std::memcpy(static_cast<void*>(&record), stored.record.data(), sizeof record);
    return to_sdk(record, Payload{stored.payload, &buffer_of}, sample);
  } else {
    (void)stored;
    (void)sample;
    return false;
  }
}

// Each table row expands to +1, so three rows would give 0 +1 +1 +1 = 3. The arrays below expand
// the same table, which makes any row below kRows a valid index.
constexpr int kRows = 0
#define QZSIM_COUNT_ROW(...) +1
    QZREC_READER_TABLE(QZSIM_COUNT_ROW)
#undef QZSIM_COUNT_ROW
    ;

template <typename T>
bool playable_as(int row) {
  // One flag per reader row, in table order, for this sample type.
  static const bool table[] = {
#define QZSIM_PLAYABLE(getter, stem, Record, kind) convertible<jb_qz::Record, T>::value,
      QZREC_READER_TABLE(QZSIM_PLAYABLE)
#undef QZSIM_PLAYABLE
  };
  return row >= 0 && row < kRows && table[row];
}

}  // namespace

bool playable(int row, Kind kind) {
  // The range test comes first because it guards the index. Making a std::string compares the
  // stem's characters, not pointers.
  if (row < 0 || row >= kRows || qzrec::reader_rows()[static_cast<std::size_t>(row)].stem != std::string(kind_name(kind)))
    return false;
  // Maps the run-time kind to its compile-time sample type, so a row passes only if its record
  // converts to what that stream delivers.
  switch (kind) {
#define QZSIM_PLAYABLE_KIND(stem, ENUM, name, start) \
  case Kind::ENUM:                                                                    \
    return playable_as<QZ_STREAM_SAMPLE_TYPE(stem)>(row);
    QZ_STREAM_TABLE(QZSIM_PLAYABLE_KIND)
#undef QZSIM_PLAYABLE_KIND
  }
  // Reached only for a value that matches no kind in the stream table.
  return false;
}

template <typename T>
bool decode(int row, const qzrec::Sample& stored, T& sample) {
  using Decoder = bool (*)(const qzrec::Sample&, T&);
  // Holds a decoder for every row, including those that cannot yield T, so the row number indexes
  // it directly; the unsuitable entries return false.
  static const Decoder table[] = {
#define QZSIM_DECODER(getter, stem, Record, kind) &decode_as<jb_qz::Record, T>,
      QZREC_READER_TABLE(QZSIM_DECODER)
#undef QZSIM_DECODER
  };
  return row >= 0 && row < kRows && table[row](stored, sample);
}

// The template body is visible only in this file, so other sources link against these
// instantiations. A sample type used with decode() elsewhere needs its own line here.
template bool decode(int, const qzrec::Sample&, qz::Pose&);
template bool decode(int, const qzrec::Sample&, qz::Imu&);
template bool decode(int, const qzrec::Sample&, qz::Event&);
template bool decode(int, const qzrec::Sample&, qz::Orientation&);
template bool decode(int, const qzrec::Sample&, qz::FisheyeImages&);
template bool decode(int, const qzrec::Sample&, qz::ColorImage&);
template bool decode(int, const qzrec::Sample&, qz::DepthImage&);
template bool decode(int, const qzrec::Sample&, qz::SgbmImage&);
template bool decode(int, const qzrec::Sample&, qz::EyetrackingImage&);
template bool decode(int, const qzrec::Sample&, qz::QZ_ET_EYE_DATA_EX&);
template bool decode(int, const qzrec::Sample&, qz::QZ_IRIS_DATA&);
template bool decode(int, const qzrec::Sample&, qz::GestureData&);
template bool decode(int, const qzrec::Sample&, std::vector<unsigned char>&);
template bool decode(int, const qzrec::Sample&, qz::GPSDistanceData&);
template bool decode(int, const qzrec::Sample&, qz::TerrestrialMagnetismData&);
template bool decode(int, const qzrec::Sample&, qz::MicData&);
template bool decode(int, const qzrec::Sample&, std::vector<qz::Object>&);
template bool decode(int, const qzrec::Sample&, std::vector<qz::Det2dObject>&);
template bool decode(int, const qzrec::Sample&, qz::ClampData&);

}  // namespace detail
}  // namespace qzsim
