// qzrec: the recording file of qzlib (what `qzmon record` writes, what
// `qzmon info`, the simulator's playback and Python's qzlib.recording read).
//
// A recording is an SQLite database in WAL mode. Schema version 1 (see
// docs/recording.md for the full description):
//
//   meta(key TEXT PRIMARY KEY, value)        format, schema_version, serial,
//                                            library_version, started_ns, ...
//   device_info(key TEXT PRIMARY KEY, value TEXT)   the device's information block
//   streams(id INTEGER PRIMARY KEY, stem TEXT UNIQUE, name TEXT, record TEXT,
//           record_size INTEGER, payload TEXT, dropped INTEGER)
//   samples(stream INTEGER, sequence INTEGER, device_time REAL, device_ns INTEGER,
//           stored_ns INTEGER, record BLOB, payload BLOB, payload_size INTEGER,
//           PRIMARY KEY (stream, sequence))
//   settings(stored_ns INTEGER, stream TEXT, name TEXT, value TEXT)
//
// `record` holds the C record of qzlib.h byte for byte (image records: the
// reference record with each data pointer replaced by 1 when the image had
// bytes and 0 when not); `payload` the image or audio bytes, zstd-compressed
// when the stream's payload is "zstd", as they are when it is "raw".
//
// Not thread-safe: one Writer or Reader per thread (several Readers of one
// file may run at once, also while a Writer adds to it).
#ifndef QZREC_H
#define QZREC_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sink.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qzrec {

constexpr int kSchemaVersion = 1;
constexpr const char* kFormat = "qzlib recording";
constexpr int32_t kApplicationId = 0x515a5243;  // "QZRC" in the SQLite header
constexpr int kZstdLevel = 1;                   // fast: a recorder must keep up with the cameras
// Payloads past this size are refused when read: a damaged size field must
// not make the reader allocate gigabytes.
constexpr uint64_t kMaxPayload = uint64_t{64} << 20;

// Every failure, as one line naming the file and the problem: "<path>: <problem>".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` with every byte that could drive a terminal or split a line shown
// as \xNN: C0 controls, DEL, C1 controls and bytes that are not UTF-8. What
// a file says goes through this before it reaches a diagnostic or a listing.
std::string printable(const std::string& text);

enum class Payload : int { kNone = 0, kZstd = 1, kRaw = 2 };
const char* payload_name(Payload payload);  // "none", "zstd", "raw"

struct StreamDesc {
  std::string stem;    // the stream table's stem, e.g. "imu_sensor"
  std::string name;    // display name
  std::string record;  // C record type of `record`, e.g. "ImuData"
  uint32_t record_size = 0;
  Payload payload = Payload::kNone;
};

struct SampleIn {
  uint64_t sequence = 0;
  bool has_device_time = false;  // false for records without time stamps
  double device_time = 0;        // seconds
  int64_t device_ns = 0;
  int64_t stored_ns = 0;  // host steady clock when the library stored the sample
  const void* record = nullptr;
  std::size_t record_size = 0;
  const void* payload = nullptr;  // uncompressed bytes
  std::size_t payload_size = 0;
};

// A reusable zstd context: compress payloads on many threads, one each.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  // Replaces `out` with the zstd frame of the bytes.
  void compress(const void* bytes, std::size_t size, std::vector<uint8_t>& out);
  // Writes the zstd frame at the start of `out` and answers its size. `out`
  // grows to the frame's bound when it is smaller and never shrinks, so a
  // buffer kept for frames of one size is allocated and zeroed only once.
  std::size_t compress_into(const void* bytes, std::size_t size, std::vector<uint8_t>& out);
  // Writes the zstd frame into `out`, which holds `room` >= bound(size)
  // bytes, and answers its size.
  std::size_t compress_to(const void* bytes, std::size_t size, uint8_t* out, std::size_t room);
  // The largest frame of `size` bytes.
  static std::size_t bound(std::size_t size);

 private:
  void* ctx_;
};

// Writes a recording file. Not thread-safe: one thread at a time may call it
// (the connection takes no lock of its own).
class Writer final : public Sink {
 public:
  // Creates a new recording; refuses an existing file. Throws Error.
  explicit Writer(const std::string& path);
  ~Writer() override;  // commits and closes; never throws
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void set_meta(const std::string& key, const std::string& value) override;
  void set_meta(const std::string& key, int64_t value) override;
  void set_device_info(const std::map<std::string, std::string>& info) override;
  int add_stream(const StreamDesc& desc) override;  // the stream's id
  // Compresses the payload here (on the caller's thread) if the stream says so.
  void add(int stream, const SampleIn& sample);
  // The same with a payload already encoded for the stream (see Compressor);
  // `sample.payload_size` is then the uncompressed size.
  bool takes_encoded_payloads() const override { return true; }
  void add_encoded(int stream, const SampleIn& sample, const void* encoded, std::size_t encoded_size) override;
  void add_setting(int64_t stored_ns, const std::string& stream, const std::string& name,
                   const std::string& value) override;
  void set_dropped(int stream, uint64_t dropped) override;

  // Makes everything added so far durable; a recorder killed after it
  // leaves a file holding all of it.
  void commit() override;
  // Commits when the open transaction is older than `interval`.
  bool commit_if_due(std::chrono::steady_clock::duration interval);
  void close() override;  // commits, checkpoints and closes; further calls throw

  uint64_t samples() const { return samples_; }
  // Samples the file holds for certain: those of the last commit that
  // succeeded. A failed write ends the open transaction (its samples are not
  // in the file) and throws; what was committed before stays.
  uint64_t committed_samples() const { return committed_samples_; }
  uint64_t raw_bytes() const { return raw_bytes_; }      // records + uncompressed payloads
  uint64_t stored_bytes() const { return stored_bytes_; }  // records + payloads as stored
  const std::string& path() const override { return path_; }

 private:
  void begin_if_needed();
  [[noreturn]] void fail(const char* what);
  const StreamDesc& desc_of(int stream) const;
  // `kept`, prepared from `sql` on first use, reset and without bindings.
  sqlite3_stmt* prepared(sqlite3_stmt*& kept, const char* sql, const char* what);
  // Steps a kept statement once and resets it; `what` names a failure.
  void run(sqlite3_stmt* st, const char* what);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* meta_ = nullptr;
  sqlite3_stmt* dropped_ = nullptr;
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point begun_{};
  std::map<int, StreamDesc> streams_;
  Compressor compressor_;
  std::vector<uint8_t> scratch_;
  uint64_t samples_ = 0;
  uint64_t committed_samples_ = 0;
  uint64_t raw_bytes_ = 0;
  uint64_t stored_bytes_ = 0;
};

struct StreamInfo {
  int id = 0;
  StreamDesc desc;
  uint64_t dropped = 0;
  uint64_t samples = 0;
  uint64_t first_sequence = 0;
  uint64_t last_sequence = 0;
  int64_t first_stored_ns = 0;
  int64_t last_stored_ns = 0;
  uint64_t payload_bytes = 0;  // as stored
  uint64_t raw_payload_bytes = 0;
  // Sequence numbers missing between the first and the last.
  uint64_t gaps() const { return samples == 0 ? 0 : last_sequence - first_sequence + 1 - samples; }
};

struct Sample {
  uint64_t sequence = 0;
  bool has_device_time = false;
  double device_time = 0;
  int64_t device_ns = 0;
  int64_t stored_ns = 0;
  std::vector<uint8_t> record;
  std::vector<uint8_t> payload;  // uncompressed
};

struct SettingChange {
  int64_t stored_ns = 0;
  std::string stream;
  std::string name;
  std::string value;
};

// How much a Reader checks when it opens a file: kFull reads every page once
// (damage anywhere is found at open), kHeader trusts a file checked before.
enum class Check { kFull, kHeader };

class Reader {
 public:
  // Opens and checks a recording. Read only: nothing is ever written, a
  // write-ahead log is read but not merged (SQLite may add the "-shm" index
  // beside it). Throws Error for a missing, truncated, damaged or foreign
  // file (a sample stored at a negative time or after the recording's end
  // included) and for a newer schema.
  explicit Reader(const std::string& path, Check check = Check::kFull);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& path() const { return path_; }
  int schema_version() const { return schema_version_; }
  const std::map<std::string, std::string>& meta() const { return meta_; }
  std::string meta_text(const std::string& key) const;  // "" when absent
  const std::map<std::string, std::string>& device_info() const { return device_info_; }
  const std::vector<StreamInfo>& streams() const { return streams_; }
  const StreamInfo* stream(const std::string& stem) const;
  std::vector<SettingChange> settings();
  uint64_t file_bytes() const;  // the database and its WAL
  // Samples that are only in the write-ahead log beside the file (a
  // recorder that did not finish, or one still recording): read like the
  // others, but lost if the file is copied or moved without its "-wal".
  uint64_t unmerged_samples() const { return unmerged_samples_; }

  // One stream's samples in sequence order, read in batches.
  class Cursor {
   public:
    Cursor(Reader& reader, int stream);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    // Fills `out` with the next sample; false at the end. Throws Error.
    bool next(Sample& out);

   private:
    Reader& reader_;
    const StreamInfo* info_;
    sqlite3_stmt* stmt_ = nullptr;
    void* dctx_ = nullptr;
  };

 private:
  friend class Cursor;
  [[noreturn]] void fail(const std::string& problem) const;
  [[noreturn]] void fail_sqlite(const char* doing) const;
  void check_truncation() const;
  void load(Check check);

  std::string path_;
  sqlite3* db_ = nullptr;
  int schema_version_ = 0;
  std::map<std::string, std::string> meta_;
  std::map<std::string, std::string> device_info_;
  std::vector<StreamInfo> streams_;
  uint64_t unmerged_samples_ = 0;
};

}  // namespace qzrec

#endif  // QZREC_H
