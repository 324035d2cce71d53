/*
 * Builds a small, repeatable recording, damages copies of it in known ways and reads the result
 * back to a single line of text. write_fixture makes the file, a row of damages() then changes it
 * through raw bytes or through SQL, and read_everything returns "ok" or the refusal, which is to
 * start with the path and the row's problem text. The rows name streams, sequence numbers and
 * sizes as literals, so any change to the fixture's stream order, numbering or record layout has
 * to be carried into the table.
 */
#include "damaged.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "playback.h"
#include "qz_stream_types.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzsim.h"

namespace qzdamage {
namespace {

// The byte-level rows count in this unit: the half cut ends on a multiple of it and the garbling
// starts one unit in. They hit what their names say as long as the writer's database pages have
// this size.
constexpr std::size_t kPage = 65536;
constexpr int kSetSide = 8;  // fisheye images: 8 x 8

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation lets a shorter string shorten the file, which the cutting rows depend on.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damages the content through SQLite itself, so the file stays a well-formed database and the
// refusal has to come from the recording reader's checks. Several statements may be given,
// separated by semicolons. A path with no file gets a new, empty database, which the rows about
// foreign databases use.
void sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(path + ": cannot open for a damage");
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  // The text is copied before sqlite3_free releases it; the pointer is null when the statement
  // succeeds.
  const std::string why = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(statement + ": " + why);
}

// Overwrites `bytes` bytes of one sample's record at `offset` with `hex`.
std::string patch_record(int stream, int sequence, std::size_t offset, const char* hex) {
  // Two hex digits make a byte, so "09000000" replaces four, given in the order they lie in
  // memory: a little-endian 9. SQL's substr counts from 1: at offset 8 the statement keeps bytes 1
  // to 8 and resumes at 13. The record keeps its length, so a check of record size does not notice
  // the patch.
  const std::size_t size = std::strlen(hex) / 2;
  return "UPDATE samples SET record = substr(record, 1, " + std::to_string(offset) + ") || x'" + hex +
         "' || substr(record, " + std::to_string(offset + size + 1) + ") WHERE stream = " + std::to_string(stream) +
         " AND sequence = " + std::to_string(sequence);
}

// Stores one SDK sample the way the file format wants it: flatten_all fills the fixed record and
// lists the memory pieces it refers to, and gather joins these into one payload. The time stamps
// are taken from the flattened record.
template <typename Ref>
void add_flat(qzrec::Writer& w, int stream, const Ref& ref, uint64_t sequence, int64_t stored_ns) {
  Ref stored;
  std::vector<qzrec::Piece> pieces;
  qzrec::flatten_all(ref, stored, pieces);
  std::vector<uint8_t> payload;
  qzrec::gather(pieces.data(), pieces.size(), payload);
  qzrec::SampleIn s;
  s.sequence = sequence;
  s.has_device_time = qzrec::stamps_of(stored, s.device_time, s.device_ns);
  s.stored_ns = stored_ns;
  // The sample points at the local record and payload, which stay alive until add has returned.
  s.record = &stored;
  s.record_size = sizeof stored;
  s.payload = payload.data();
  s.payload_size = payload.size();
  w.add(stream, s);
}

// Whether a stored sample decodes into the SDK sample of a stream whose
// records are of type `record` (any stream with that reader will do: the
// decoding depends on the record type alone). True for record types no
// reader has: those are handed out as bytes.
bool fits(const std::string& record, const qzrec::Sample& sample) {
  // Several rows may carry the same record type. The search goes on until one has a stream kind
  // that can be played, and that first match decides the answer.
  const auto& rows = qzrec::reader_rows();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (record != rows[row].record) continue;
    for (const qzsim::Kind kind : qzsim::all_kinds()) {
      if (rows[row].stem != std::string(qzsim::kind_name(kind)) || !qzsim::detail::playable(static_cast<int>(row), kind))
        continue;
      switch (kind) {
// Expands to one case per line of the stream table, each declaring the sample type of its own
// stream, so a new stream there is covered without a change here.
#define QZDAMAGE_DECODE(stem, ENUM, name, start)                           \
  case qzsim::Kind::ENUM: {                                                \
    QZ_STREAM_SAMPLE_TYPE(stem) decoded{};                                 \
    return qzsim::detail::decode(static_cast<int>(row), sample, decoded);  \
  }
        QZ_STREAM_TABLE(QZDAMAGE_DECODE)
#undef QZDAMAGE_DECODE
      }
    }
  }
  return true;
}

}  // namespace

// Every value follows from the loop index, so two fixtures with the same number of samples hold
// the same samples. The damage rows address sequences up to 10 and 103, which need at least seven
// samples.
void write_fixture(const std::string& path, int samples) {
  qzrec::Writer w(path);
  w.set_meta("serial", std::string("QZREC01"));
  w.set_meta("started_ns", int64_t{500});
  w.set_device_info({{"model", "test"}, {"serial", "QZREC01"}});
  // The order of the add_stream calls fixes the ids the damage rows use in their SQL: 1 for the
  // IMU, 2 for color, 3 for fisheye and 4 for objects.
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  const int color =
      w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
  const int fisheye = w.add_stream(
      qzrec::describe<jb_qz::FisheyeImagesDataRef>("fisheye_cameras", "Fisheye Cameras", "FisheyeImagesDataRef"));
  const int objects =
      w.add_stream(qzrec::describe<jb_qz::ObjectListData>("object_detector", "Object Detector", "ObjectListData"));
  std::vector<uint8_t> image(64 * 48 * 3);
  std::vector<uint8_t> set(2 * kSetSide * kSetSide);
  for (int i = 1; i <= samples; ++i) {
    jb_qz::ImuData r{};
    // Seconds and nanoseconds describe the same instant: sample 7 has 0.007 and 7000000.
    const double t = 0.001 * i;
    const int64_t ns = int64_t{i} * 1000000;
    // ImuData is packed, so the stamps are copied to their byte offsets instead of through
    // pointers that would assume alignment.
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(jb_qz::ImuData, timestamp), &t, sizeof t);
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(jb_qz::ImuData, timestamp_ticks), &ns, sizeof ns);
    r.flags[0] = static_cast<uint8_t>(i);
    // The four streams store sample i in the same millisecond, 1000 ns apart, which gives a fixed
    // order across streams: IMU, color, fisheye, objects.
    add_flat(w, imu, r, static_cast<uint64_t>(i), 1000 + int64_t{i} * 1000000);

    // Runs of seven equal bytes that shift with the sample: for i = 1 the first seven are 1 and
    // the next seven are 2. The image is compressible, yet neighbouring frames differ.
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<uint8_t>((k / 7 + static_cast<std::size_t>(i)) & 0xff);
    jb_qz::ColorImageDataRef c{};
    c.data = image.data();
    c.size = static_cast<uint32_t>(image.size());
    c.width = 64;
    c.height = 48;
    c.timestamp = 0.5 * i;
    c.timestamp_ticks = 500000000LL * i;
    add_flat(w, color, c, static_cast<uint64_t>(2 * i), 2000 + int64_t{i} * 1000000);  // every other number: gaps

    for (std::size_t k = 0; k < set.size(); ++k) set[k] = static_cast<uint8_t>(k * static_cast<std::size_t>(i));
    jb_qz::FisheyeImagesDataRef f{};
    f.image_count = 2;
    // Both images live in one buffer, the second starting 64 bytes in.
    f.images[0] = {set.data(), kSetSide, kSetSide};
    f.images[1] = {set.data() + kSetSide * kSetSide, kSetSide, kSetSide};
    f.timestamp = 0.1 * i;
    add_flat(w, fisheye, f, static_cast<uint64_t>(100 + i), 3000 + int64_t{i} * 1000000);

    jb_qz::ObjectData found[2] = {};
    found[0].class_id = i;
    found[0].keypoint_count = 1;
    std::snprintf(found[0].label, sizeof found[0].label, "cup");
    found[1].class_id = i + 1;
    // Keypoints are laid out with a fixed number of slots per object. Two objects at a capacity of
    // one need two slots, even though the second object has no keypoint.
    jb_qz::KeypointData points[2] = {{0.5, 0.25, 0.9}, {}};
    jb_qz::ObjectListData list{};
    list.objects = found;
    list.keypoints = points;
    list.object_capacity = 2;
    list.keypoint_capacity = 1;
    list.object_count = 2;
    list.max_keypoint_count = 1;
    // The list's own sequence is i, while the stored sample is numbered 100 + i; the damage rows
    // go by the stored number.
    list.sequence = static_cast<uint64_t>(i);
    add_flat(w, objects, list, static_cast<uint64_t>(100 + i), 4000 + int64_t{i} * 1000000);
    if (i % 10 == 0) w.commit();
  }
  w.add_setting(5000, "color_camera", "brightness", "7");
  w.set_dropped(imu, 3);
  // Lies after the last stored sample: with 40 samples the end is 41000000 ns and the last object
  // list is at 40004000 ns. The rows with extreme times rely on the ordinary samples being inside
  // the range.
  w.set_meta("ended_ns", int64_t{samples + 1} * 1000000);
  w.close();
}

// The table is built on the first call and lives until the program ends, so callers may keep
// references to its rows. Each change expects a fresh fixture, since a second damage could be
// reported in place of the first. Where the rest of a message depends on file size or library
// wording, the problem text stops early, as in "truncated (".
const std::vector<Damage>& damages() {
  // Offsets come from the struct definitions, so the patches follow a change of layout. The
  // lambdas capture these strings by value because the table outlives this call.
  const std::string object_count = std::to_string(offsetof(jb_qz::ObjectListData, object_count));
  const std::string image_count = std::to_string(offsetof(jb_qz::FisheyeImagesDataRef, image_count));
  static const std::vector<Damage> table = {
      {"missing", [](const std::string& p) { std::remove(p.c_str()); }, "no such file"},
      {"empty", [](const std::string& p) { write_bytes(p, ""); }, "empty file, not a recording"},
      {"text", [](const std::string& p) { write_bytes(p, "frame,timestamp\n1,0.5\n2,1.0\n"); },
       "not a recording (not an SQLite database)"},
      {"header overwritten",
       [](const std::string& p) {
         std::string b = read_bytes(p);
         // An SQLite file starts with a fixed 16-byte signature; replacing exactly that leaves the
         // rest of the file intact.
         std::memset(&b[0], 'x', 16);
         write_bytes(p, b);
       },
       "not a recording (not an SQLite database)"},
      {"cut after the header", [](const std::string& p) { write_bytes(p, read_bytes(p).substr(0, 50)); },
       "truncated (50 bytes, shorter than an SQLite header)"},
      {"cut to half",
       [](const std::string& p) {
         const std::string b = read_bytes(p);
         // Rounds down to whole pages, so 9 pages become 4. No page is left partial, and the cut
         // shows in the missing pages alone.
         write_bytes(p, b.substr(0, (b.size() / kPage / 2) * kPage));
       },
       "truncated ("},
      {"cut mid-page",
       [](const std::string& p) {
         const std::string b = read_bytes(p);
         // Less than a page is removed, so the file ends inside its last page, unlike the half
         // cut.
         write_bytes(p, b.substr(0, b.size() - 1000));
       },
       "truncated ("},
      {"one byte short",
       [](const std::string& p) {
         const std::string b = read_bytes(p);
         write_bytes(p, b.substr(0, b.size() - 1));
       },
       "truncated ("},
      {"meta table garbled",
       [](const std::string& p) {
         std::string b = read_bytes(p);
         // Starts in the second page, past the 8 bytes that form the header of an SQLite leaf
         // page, so the page still looks plausible while its cell pointers and part of its content
         // are wrong. The pattern is computed, not random, so each run damages the file alike.
         for (std::size_t i = 1 * kPage + 8; i < 1 * kPage + 4000; ++i) b[i] = static_cast<char>(i * 37);
         write_bytes(p, b);
       },
       "damaged ("},
      {"another program's database",
       [](const std::string& p) {
         // Without the removal the statement would add a table to the fixture, which would still
         // be a valid recording with its meta table.
         std::remove(p.c_str());
         sql(p, "CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO photos VALUES (1, 'x');");
       },
       "not a qzlib recording (no meta table)"},
      {"a meta table of another format",
       [](const std::string& p) {
         // The fixture already has a meta table, so CREATE TABLE would fail unless the file goes
         // first.
         std::remove(p.c_str());
         sql(p, "CREATE TABLE meta (key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES ('format', 'other');");
       },
       "not a qzlib recording (meta has no format \"qzlib recording\")"},
      {"newer schema", [](const std::string& p) { sql(p, "UPDATE meta SET value = 2 WHERE key = 'schema_version'"); },
       "schema version 2 is newer than this reader's 1; use a newer qzlib"},
      {"schema version garbled",
       [](const std::string& p) { sql(p, "UPDATE meta SET value = 'one' WHERE key = 'schema_version'"); },
       "damaged (schema version \"one\")"},
      {"schema version with a terminal escape",
       [](const std::string& p) { sql(p, "UPDATE meta SET value = x'1b5b324a' WHERE key = 'schema_version'"); },
       "damaged (schema version \"\\x1b[2J\")"},
      {"samples table dropped", [](const std::string& p) { sql(p, "DROP TABLE samples"); },
       "damaged (no samples table)"},
      {"a samples table without a column", [](const std::string& p) { sql(p, "ALTER TABLE samples DROP COLUMN payload_size"); },
       "damaged (no such column: payload_size while reading samples)"},
      {"unknown payload coding", [](const std::string& p) { sql(p, "UPDATE streams SET payload = 'lz9'"); },
       "damaged (stream imu_sensor: payload \"lz9\")"},
      {"a record size of none", [](const std::string& p) { sql(p, "UPDATE streams SET record_size = 0 WHERE id = 1"); },
       "damaged (stream imu_sensor: record size 0)"},
      {"a record of the wrong size",
       [](const std::string& p) { sql(p, "UPDATE samples SET record = x'0102' WHERE sequence = 7 AND stream = 1"); },
       "damaged (imu_sensor sample 7: a record of 2 bytes, not 99)"},
      {"a negative sequence number",
       [](const std::string& p) { sql(p, "UPDATE samples SET sequence = -1 WHERE stream = 1 AND sequence = 5"); },
       "damaged (stream imu_sensor: sequence numbers)"},
      {"a sample stored at the earliest time",
       [](const std::string& p) {
         // The smallest 64-bit integer: subtracting even the start time of 500 from it would
         // overflow, so a reader has to compare before it calculates.
         sql(p, "UPDATE samples SET stored_ns = -9223372036854775808 WHERE stream = 1 AND sequence = 3");
       },
       "damaged (stream imu_sensor: a sample stored at -9223372036854775808 ns, outside the recording's time)"},
      {"a sample stored at the latest time",
       [](const std::string& p) {
         // The other end of the range, where adding 1 would overflow.
         sql(p, "UPDATE samples SET stored_ns = 9223372036854775807 WHERE stream = 1 AND sequence = 3");
       },
       "damaged (stream imu_sensor: a sample stored at 9223372036854775807 ns, outside the recording's time)"},
      {"pixels garbled",
       [](const std::string& p) {
         // The first 20 bytes stay, enough for a whole zstd frame header, and the length is
         // unchanged. The damage therefore appears during decompression. The random bytes differ
         // between runs, so the expected text ends before the reason.
         sql(p, "UPDATE samples SET payload = substr(payload, 1, 20) || randomblob(length(payload) - 20)"
                " WHERE stream = 2 AND sequence = 10");
       },
       "damaged (color_camera sample 10: "},
      {"a payload size of a terabyte",
       [](const std::string& p) {
         // This is 2^40, while the stored bytes stay small: a reader that reserved the claimed
         // size before checking it would ask for a terabyte.
         sql(p, "UPDATE samples SET payload_size = 1099511627776 WHERE stream = 2 AND sequence = 4");
       },
       "damaged (color_camera sample 4: payload size 1099511627776)"},
      {"a payload size just over the limit",
       [](const std::string& p) { sql(p, "UPDATE samples SET payload_size = 67108865 WHERE stream = 2 AND sequence = 4"); },
       "damaged (color_camera sample 4: payload size 67108865)"},
      {"a negative payload size",
       [](const std::string& p) { sql(p, "UPDATE samples SET payload_size = -1 WHERE stream = 2 AND sequence = 4"); },
       "damaged (color_camera sample 4: payload size -1)"},
      {"a payload size in words",
       [](const std::string& p) { sql(p, "UPDATE samples SET payload_size = 'many' WHERE stream = 2 AND sequence = 4"); },
       "damaged (color_camera sample 4: payload size)"},
      {"a payload size that does not match",
       [](const std::string& p) { sql(p, "UPDATE samples SET payload_size = 5 WHERE stream = 2 AND sequence = 4"); },
       "damaged (color_camera sample 4: compressed payload does not hold 5 bytes)"},
      {"a missing payload",
       [](const std::string& p) { sql(p, "UPDATE samples SET payload = NULL WHERE stream = 2 AND sequence = 4"); },
       "damaged (color_camera sample 4: no payload)"},
      {"a missing payload of no size",
       [](const std::string& p) {
         // Here the missing payload and the size of 0 agree with each other. What gives it away is
         // the record, which still claims an image of 64 x 48 x 3 = 9216 bytes.
         sql(p, "UPDATE samples SET payload = NULL, payload_size = 0 WHERE stream = 2 AND sequence = 4");
       },
       "damaged (color_camera sample 4: the payload does not fit the record)"},
      {"compressed bytes on a stream without payloads",
       [](const std::string& p) { sql(p, "UPDATE streams SET payload = 'none' WHERE stem = 'color_camera'"); },
       "damaged (color_camera sample 2: a payload on a stream without)"},
      {"compressed bytes taken as raw",
       [](const std::string& p) { sql(p, "UPDATE streams SET payload = 'raw' WHERE stem = 'color_camera'"); },
       "damaged (color_camera sample 2: payload of "},
      {"an image set of nine images",
       [image_count](const std::string& p) { sql(p, patch_record(3, 101, std::stoul(image_count), "09000000")); },
       "damaged (fisheye_cameras sample 101: the payload does not fit the record)"},
      {"an object count of 2^32-1",
       [object_count](const std::string& p) { sql(p, patch_record(4, 102, std::stoul(object_count), "ffffffff")); },
       "damaged (object_detector sample 102: the payload does not fit the record)"},
      {"an object list cut short",
       [](const std::string& p) {
         // The stored size is changed along with the bytes, so the two match and the refusal has
         // to come from the record, which still counts two objects.
         sql(p, "UPDATE samples SET payload = substr(payload, 1, 10), payload_size = 10 WHERE stream = 4 AND "
                "sequence = 103");
       },
       "damaged (object_detector sample 103: the payload does not fit the record)"},
      {"samples of no stream", [](const std::string& p) { sql(p, "UPDATE samples SET stream = 9 WHERE sequence = 3"); },
       "damaged (samples of an unknown stream 9)"},
  };
  return table;
}

// Goes through three layers in turn: opening checks the file as a whole, the cursor checks each
// stored sample, and fits checks the payload against its record. The first refusal ends the read,
// so damage in a later stream shows after the earlier streams have been read in full. Exceptions
// other than qzrec::Error pass through to the caller.
std::string read_everything(const std::string& path) {
  try {
    qzrec::Reader reader(path);
    for (const auto& s : reader.streams()) {
      qzrec::Reader::Cursor cursor(reader, s.id);
      qzrec::Sample sample;
      while (cursor.next(sample))
        if (!fits(s.desc.record, sample))
          throw qzrec::Error(path + ": damaged (" + qzrec::printable(s.desc.stem) + " sample " +
                             std::to_string(sample.sequence) + ": the payload does not fit the record)");
    }
    return "ok";
  } catch (const qzrec::Error& e) {
    return e.what();
  }
}

}  // namespace qzdamage
