// What qzlib's own reader holds for every sample of a recording, one JSON
// object per line, for the MCAP reader test to compare decoded messages with:
//   {"stem":..., "sequence":"..", "stored_ns":"..", "has_device_time":b, "device_ns":"..",
//    "device_time":x, "payload_size":n, "payload_crc":n, "f":{the record's fields}}
// Integers that may pass 2^53 are strings. The first line is {"meta":{...}}.
//   recording_json REC
#include <zlib.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, byte 0xe2 would be negative, pass the test for
  // control characters and print as more than four hex digits.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An escape takes six characters and the terminator, seven of the eight bytes.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
// Seventeen significant digits bring any finite double back to the same bits when parsed, so the
// test can compare for equality. The longest such text has 24 characters, well inside the buffer.
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}
std::string big(int64_t v) { return "\"" + std::to_string(v) + "\""; }
std::string nums(const double* v, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + num(v[i]);
  return out + "]";
}

// Copies the stored record into a typed struct. Zeroing first and copying the smaller of the two
// sizes leaves fields beyond a short record at zero. Pointer members are just bytes from the file,
// so they may be tested for null but not followed.
template <typename R>
R as(const qzrec::Sample& s) {
  R r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  std::memcpy(static_cast<void*>(&r), s.record.data(), std::min(sizeof r, s.record.size()));
  return r;
}

// Prints every slot up to QZ_MAX_IMAGES, whatever image_count says, so a filled slot past the
// count shows up too. The data pointer serves as a presence mark here.
template <typename Set>
std::string image_set(const Set& r) {
  std::string out = "\"image_count\":" + std::to_string(r.image_count) + ",\"images\":[";
  for (int k = 0; k < QZ_MAX_IMAGES; ++k)
    out += std::string(k ? "," : "") + "{\"has\":" + (r.images[k].data ? "true" : "false") +
           ",\"width\":" + std::to_string(r.images[k].width) + ",\"height\":" + std::to_string(r.images[k].height) +
           "}";
  return out + "]";
}

// The objects come from the start of the payload, where they lie back to back; r.objects lends its
// type alone.
template <typename List>
std::string objects(const List& r, const qzrec::Sample& s) {
  using Object = std::remove_pointer_t<decltype(r.objects)>;
  std::string out = "\"object_count\":" + std::to_string(r.object_count) + ",\"objects\":[";
  // Stops at the end of the payload: with a count of 3 and bytes for 2, two objects are printed
  // while object_count still says 3.
  for (uint32_t i = 0; i < r.object_count && (i + 1) * sizeof(Object) <= s.payload.size(); ++i) {
    // Copied out because a position in the payload need not be aligned for Object.
    Object o;
    std::memcpy(&o, s.payload.data() + i * sizeof(Object), sizeof o);
    out += std::string(i ? "," : "") + "{\"class_id\":" + std::to_string(o.class_id) +
           ",\"confidence\":" + num(o.confidence) + ",\"x\":" + num(o.x) +
           ",\"keypoint_count\":" + std::to_string(o.keypoint_count) +
           ",\"label\":" + quoted(std::string(o.label, strnlen(o.label, sizeof o.label))) + "}";
  }
  return out + "]";
}

// Picks the layout by the record type named in the stream's description, not by stem, so streams
// sharing a record type share a branch. The result has no outer braces; main adds them.
std::string fields(const std::string& record, const qzrec::Sample& s) {
  using namespace jb_qz;
  if (record == "PoseData") {
    const auto r = as<PoseData>(s);
    return "\"position\":" + nums(r.position, 3) + ",\"quaternion\":" + nums(r.quaternion, 4) +
           ",\"scalar\":" + num(r.scalar);
  }
  if (record == "ImuData") {
    // Packed: the vectors are copied out, never pointed into.
    const auto r = as<ImuData>(s);
    double v[3][3];
    std::memcpy(v[0], s.record.data() + offsetof(ImuData, vector1), sizeof v[0]);
    std::memcpy(v[1], s.record.data() + offsetof(ImuData, vector2), sizeof v[1]);
    std::memcpy(v[2], s.record.data() + offsetof(ImuData, vector3), sizeof v[2]);
    const double scalar = r.scalar;
    return "\"vector1\":" + nums(v[0], 3) + ",\"vector2\":" + nums(v[1], 3) + ",\"vector3\":" + nums(v[2], 3) +
           ",\"flags\":[" + std::to_string(r.flags[0]) + "," + std::to_string(r.flags[1]) + "," +
           std::to_string(r.flags[2]) + "],\"scalar\":" + num(scalar);
  }
  if (record == "EventData") return "\"code\":" + big(as<EventData>(s).code);
  if (record == "OrientationData") {
    const auto r = as<OrientationData>(s);
    return "\"quaternion\":" + nums(r.quaternion, 4) + ",\"rotation\":" + nums(r.rotation, 9);
  }
  if (record == "ClampData") {
    const auto r = as<ClampData>(s);
    return "\"value0\":" + num(r.value0) + ",\"value1\":" + num(r.value1);
  }
  // Both record names are read through ColorImageDataRef, so the fields printed here must sit at
  // the same offsets in the two.
  if (record == "ColorImageDataRef" || record == "SgbmImageDataRef") {
    const auto r = as<ColorImageDataRef>(s);
    return "\"format\":" + std::to_string(r.format) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + ",\"size\":" + std::to_string(r.size);
  }
  if (record == "DepthImageDataRef") {
    const auto r = as<DepthImageDataRef>(s);
    return "\"format\":" + std::to_string(r.format) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + ",\"size\":" + std::to_string(r.size) +
           ",\"scalar\":" + num(r.scalar);
  }
  if (record == "FisheyeImagesDataRef") {
    const auto r = as<FisheyeImagesDataRef>(s);
    return image_set(r) + ",\"trailing_value\":" + big(r.trailing_value);
  }
  if (record == "EyetrackingImageDataRef") return image_set(as<EyetrackingImageDataRef>(s));
  if (record == "GazeData") {
    const auto r = as<GazeData>(s);
    return "\"origin\":" + nums(r.gaze_origin, 3) + ",\"direction\":" + nums(r.gaze_direction, 3) +
           ",\"pupil_diameter\":" + nums(r.pupil_diameter, 2) + ",\"openness\":" + nums(r.openness, 2);
  }
  if (record == "IrisData") {
    const auto r = as<IrisData>(s);
    return "\"user_id\":" + big(r.user_id) + ",\"left_size\":" + std::to_string(r.left_size) +
           ",\"right_size\":" + std::to_string(r.right_size);
  }
  if (record == "GestureData") return "\"values\":" + nums(as<GestureData>(s).values, 10);
  if (record == "ByteListData")
    return "\"size\":" + std::to_string(as<ByteListData>(s).size) +
           ",\"text\":" + quoted(std::string(s.payload.begin(), s.payload.end()));
  if (record == "GPSDistanceData") {
    const auto r = as<GPSDistanceData>(s);
    return "\"distance\":" + num(r.distance) + ",\"valid\":" + std::to_string(r.valid);
  }
  if (record == "TerrestrialMagnetismData") {
    const auto r = as<TerrestrialMagnetismData>(s);
    return "\"field\":" + nums(r.field, 3) + ",\"heading\":" + num(r.heading) + ",\"timestamp\":" + num(r.timestamp);
  }
  if (record == "MicDataRef") return "\"size\":" + std::to_string(as<MicDataRef>(s).size);
  if (record == "ObjectListData") return objects(as<ObjectListData>(s), s);
  if (record == "Det2dObjectListData") return objects(as<Det2dObjectListData>(s), s);
  // An unknown record type prints as "f":{} and the line stays valid JSON.
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recording_json REC\n");
    return 2;
  }
  // A failure midway leaves the lines already printed on stdout, so callers have to check the exit
  // status: 1 for a failed read, 2 for wrong usage.
  try {
    qzrec::Reader reader(argv[1]);
    std::string meta = "{\"meta\":{";
    bool first = true;
    for (const auto& kv : reader.meta()) {
      meta += (first ? "" : ",") + quoted(kv.first) + ":" + quoted(kv.second);
      first = false;
    }
    std::printf("%s}}\n", meta.c_str());
    // Lines are grouped by stream, each read through its own cursor, and are not merged by time
    // across streams.
    for (const auto& stream : reader.streams()) {
      qzrec::Reader::Cursor cursor(reader, stream.id);
      qzrec::Sample s;
      while (cursor.next(s)) {
        // CRC-32 as zlib computes it, over the payload as the cursor hands it out; an empty
        // payload gives 0.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, s.payload.data(), static_cast<uInt>(s.payload.size())));
        // The sequence is unsigned, so it is printed with PRIu64 instead of going through big,
        // which takes a signed value.
        std::printf("{\"stem\":%s,\"sequence\":\"%" PRIu64
                    "\",\"stored_ns\":%s,\"has_device_time\":%s,\"device_ns\":%s,"
                    "\"device_time\":%s,\"payload_size\":%zu,\"payload_crc\":%u,\"f\":{%s}}\n",
                    quoted(stream.desc.stem).c_str(), s.sequence, big(s.stored_ns).c_str(),
                    s.has_device_time ? "true" : "false", big(s.device_ns).c_str(), num(s.device_time).c_str(),
                    s.payload.size(), crc, fields(stream.desc.record, s).c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
