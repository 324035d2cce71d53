// The recording file: writer, reader and the zstd payload codec.
#include "qzrec.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace qzrec {

namespace {

// Stores samples of several streams in one SQLite database and reads them back. Writer creates the
// file, gathers its inserts in transactions that commit() or commit_if_due() end, and compresses
// payloads through Compressor. Reader checks the file's header and tables in its constructor;
// Reader::Cursor then walks one stream in sequence order and unpacks each sample. A stream must be
// added before its samples, since the id from add_stream() selects the description they are
// checked against. Problems with the file surface as Error with the path in front.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE device_info (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE streams (
  id INTEGER PRIMARY KEY,
  stem TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  record TEXT NOT NULL,
  record_size INTEGER NOT NULL,
  payload TEXT NOT NULL,
  dropped INTEGER NOT NULL DEFAULT 0);
CREATE TABLE samples (
  stream INTEGER NOT NULL REFERENCES streams(id),
  sequence INTEGER NOT NULL,
  device_time REAL,
  device_ns INTEGER,
  stored_ns INTEGER NOT NULL,
  record BLOB NOT NULL,
  payload BLOB,
  payload_size INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (stream, sequence));
CREATE TABLE settings (stored_ns INTEGER NOT NULL, stream TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);
)sql";

// value has no declared type in the meta table, so this one statement stores text and integers
// alike, and both set_meta() overloads share it. REPLACE lets a repeated key overwrite its old
// value instead of violating the primary key.
constexpr const char* kSetMeta = "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)";

// False means that stat failed for whatever reason, not just a missing file; errno then tells why,
// and Reader's constructor uses it for its message.
bool file_exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return ::stat(path.c_str(), st ? st : &local) == 0;
}

// Reads n bytes, most significant first, as SQLite's header stores them: 0x10 0x00 gives 4096. n
// may be at most 4, or the leading bytes are shifted out.
uint32_t big_endian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// RAII for one prepared statement.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves ok() false and does not throw, so the caller can report it in its
    // own words while the connection still holds SQLite's message. Finalizing null in the
    // destructor does nothing.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  int step() { return sqlite3_step(stmt_); }
  // An SQL NULL comes back as an empty string. SQLite converts integers to decimal text, which is
  // how load() gets meta values that were bound as int64. The text is fetched before its byte
  // count because the conversion can change the length.
  std::string text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// SQLite's verdicts can span lines; a diagnostic is one line: the first
// problem it names.
std::string one_line(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  // After the last line, at is one past text.size(), which ends the loop. Blank lines and "***"
  // headings are skipped: "*** in database main ***" followed by "Page 5 is never used" yields the
  // second line.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.rfind("***", 0) == 0) continue;
    out = line;
    break;
  }
  if (out.empty()) out = "unreadable";
  // 157 bytes plus three dots make exactly 160. The cut may split a UTF-8 character; load() runs
  // the result through printable(), which escapes the stray bytes.
  if (out.size() > 160) out = out.substr(0, 157) + "...";
  return out;
}

// Must run before db is closed, because the connection's own message is preferred to the generic
// text for the code; a null db falls back to that text.
std::string describe(int code, sqlite3* db) {
  // Extended result codes keep the primary code in the low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  if (primary == SQLITE_NOTADB) return "not an SQLite database";
  if (primary == SQLITE_CORRUPT) return "damaged (" + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) + ")";
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// An integer the way strtoll reads it, but whole: optional '-', digits.
bool parse_int64(const std::string& text, int64_t& value) {
  // Twenty characters hold every int64, "-9223372036854775808" being the longest. Digits are
  // checked by hand because strtoll would also take leading blanks and '+'. A number such as
  // 9999999999999999999 passes these checks, and ERANGE rejects it at the end.
  if (text.empty() || text.size() > 20) return false;
  std::size_t k = text[0] == '-' ? 1 : 0;
  if (k == text.size()) return false;
  for (std::size_t i = k; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // strtoll reports overflow through errno but does not clear it on success, so a leftover ERANGE
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno != ERANGE && *end == '\0';
}

}  // namespace

// Makes text from a file fit for a one-line message: printable ASCII and well-formed UTF-8 pass,
// other bytes become \xNN one at a time. A newline gives \x0a; a lone 0xc3 gives \xc3 and scanning
// resumes at the very next byte. A backslash in the input stays as it is, so the result cannot be
// decoded back unambiguously.
std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole, shortest UTF-8 sequence of a character that is not a control.
    std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // The lead byte's low bits start the code point: 0xc3 0xa9 gives 3, then (3 << 6) | 0x29 =
    // 0xe9. Lead bytes 0xc0 and 0xc1 are left out above because they could only begin an overlong
    // form.
    uint32_t code = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xc0) != 0x80) {
        n = 0;
        break;
      }
      code = (code << 6) | (next & 0x3f);
    }
    // A sequence of the right shape is still refused when it is overlong, above 0x10ffff, a UTF-16
    // surrogate or a control from 0x80 to 0x9f.
    const bool valid = n > 0 && !(n == 3 && code < 0x800) && !(n == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                       !(code >= 0xd800 && code <= 0xdfff) && !(code >= 0x80 && code <= 0x9f);
    if (!valid) {
      escape(c);
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

// These strings go into streams.payload and load() compares against the same ones, so changing one
// here alone makes new files read as damaged.
const char* payload_name(Payload payload) {
  switch (payload) {
    case Payload::kZstd:
      return "zstd";
    case Payload::kRaw:
      return "raw";
    case Payload::kNone:
      break;
  }
  return "none";
}

// ---- codec ---------------------------------------------------------------------------

Compressor::Compressor() : ctx_(ZSTD_createCCtx()) {
  if (!ctx_) throw std::bad_alloc();
  // The frame's checksum lets a reader tell damaged pixels from pixels.
  ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(ctx_), ZSTD_c_compressionLevel, kZstdLevel);
  // Both parameters stay with the context, so each later ZSTD_compress2() on it uses them.
  ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(ctx_), ZSTD_c_checksumFlag, 1);
}
Compressor::~Compressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

// The inner call runs first and may leave out longer than the frame; the outer resize then cuts it
// to the frame's real size.
void Compressor::compress(const void* bytes, std::size_t size, std::vector<uint8_t>& out) {
  out.resize(compress_into(bytes, size, out));
}

// Returns the frame's length and leaves out at the size it has grown to; bytes beyond that length
// are leftovers. Writer::add() keeps one scratch buffer this way, so it is not reallocated for
// each sample.
std::size_t Compressor::compress_into(const void* bytes, std::size_t size, std::vector<uint8_t>& out) {
  const std::size_t bound = ZSTD_compressBound(size);
  if (out.size() < bound) out.resize(bound);
  return compress_to(bytes, size, out.data(), out.size());
}

// With room for at least bound(size) bytes the frame fits. With less, zstd may report an error,
// which is thrown as std::runtime_error and not as Error.
std::size_t Compressor::compress_to(const void* bytes, std::size_t size, uint8_t* out, std::size_t room) {
  const std::size_t n = ZSTD_compress2(static_cast<ZSTD_CCtx*>(ctx_), out, room, bytes, size);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
  return n;
}

std::size_t Compressor::bound(std::size_t size) { return ZSTD_compressBound(size); }

// ---- writer --------------------------------------------------------------------------

Writer::Writer(const std::string& path) : path_(path) {
  // Checked up front because the open below would accept an existing database.
  if (file_exists(path)) throw Error(path + ": already exists; not overwritten");
  // One thread at a time uses a Writer (a recorder's writer thread once it
  // runs): the connection needs no mutex of its own around every call, which
  // a sample's dozen calls would each take.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Even a failed open can leave a handle that must be closed, and its message has to be taken
  // first.
  if (rc != SQLITE_OK) {
    const std::string why = describe(rc, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(path + ": cannot create (" + why + ")");
  }
  // A call waits up to 2 seconds for a lock another connection holds instead of failing at once.
  sqlite3_busy_timeout(db_, 2000);
  // Large pages: a camera frame spans few overflow pages. WAL: readers see
  // each commit while recording goes on, and a killed recorder loses only
  // what it had not committed. NORMAL sync survives the process dying.
  const std::string setup = "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                            "PRAGMA application_id=" + std::to_string(kApplicationId) +
                            "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  char* message = nullptr;
  // The page size has to come first in setup: SQLite can no longer change it once the database is
  // in WAL mode.
  if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown";
    sqlite3_free(message);
    sqlite3_close(db_);
    db_ = nullptr;
    // A half-made file left behind would stop the next attempt at the check for an existing file.
    std::remove(path.c_str());
    throw Error(path + ": cannot create (" + why + ")");
  }
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO samples (stream, sequence, device_time, device_ns, stored_ns, record, payload,"
                         " payload_size) VALUES (?,?,?,?,?,?,?,?)",
                         -1, &insert_, nullptr) != SQLITE_OK)
    fail("preparing");
  // load() refuses a file without these two rows. They are committed at once, so a reader that
  // opens the file early finds them.
  set_meta("format", kFormat);
  set_meta("schema_version", int64_t{kSchemaVersion});
  commit();
}

Writer::~Writer() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; what was committed stays valid.
  }
}

// Does not return. The message is built first, because the ROLLBACK would replace the connection's
// error text. A failure costs the whole open transaction and not just the failing row: with 100
// samples committed and 7 more added, samples_ goes back to 100.
void Writer::fail(const char* what) {
  const std::string line = path_ + ": " + what + " failed (" + (db_ ? sqlite3_errmsg(db_) : "closed") + ")";
  // What the open transaction held never reached the file: end it, so that
  // the counts and a later close tell the truth.
  if (db_ && in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  in_transaction_ = false;
  samples_ = committed_samples_;
  throw Error(line);
}

// The methods that write rows all come through here, so a write after close() throws "closed" and
// does not reach SQLite with a null handle. The start time taken here is what commit_if_due()
// measures from.
void Writer::begin_if_needed() {
  if (!db_) throw Error(path_ + ": closed");
  if (in_transaction_) return;
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("BEGIN");
  in_transaction_ = true;
  begun_ = std::chrono::steady_clock::now();
}

// kept refers to a member of Writer, so the statement is compiled on first use and reused
// afterwards; close() has to finalize each such member. Clearing the bindings turns a parameter
// left unbound into NULL instead of the previous call's value.
sqlite3_stmt* Writer::prepared(sqlite3_stmt*& kept, const char* sql, const char* what) {
  if (!kept && sqlite3_prepare_v2(db_, sql, -1, &kept, nullptr) != SQLITE_OK) {
    kept = nullptr;
    fail(what);
  }
  sqlite3_reset(kept);
  sqlite3_clear_bindings(kept);
  return kept;
}

// Reset before the result is looked at, so the statement can take new bindings even after fail()
// has thrown. The statements run here return no rows, so anything but SQLITE_DONE is a failure.
void Writer::run(sqlite3_stmt* st, const char* what) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) fail(what);
}

void Writer::set_meta(const std::string& key, const std::string& value) {
  begin_if_needed();
  // Kept prepared: a recorder sets the end time at every commit.
  sqlite3_stmt* st = prepared(meta_, kSetMeta, "meta");
  // SQLITE_TRANSIENT has SQLite copy the text, since the kept statement outlives this call while
  // key and value need not.
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  run(st, "meta");
}

void Writer::set_meta(const std::string& key, int64_t value) {
  begin_if_needed();
  sqlite3_stmt* st = prepared(meta_, kSetMeta, "meta");
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, value);
  run(st, "meta");
}

void Writer::set_device_info(const std::map<std::string, std::string>& info) {
  begin_if_needed();
  // Replaces the whole table. The delete and the inserts share one transaction, so another
  // connection sees the old set or the new one, not an empty table in between.
  if (sqlite3_exec(db_, "DELETE FROM device_info", nullptr, nullptr, nullptr) != SQLITE_OK) fail("device_info");
  Statement st(db_, "INSERT INTO device_info (key, value) VALUES (?, ?)");
  if (!st.ok()) fail("device_info");
  for (const auto& entry : info) {
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, entry.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, entry.second.c_str(), -1, SQLITE_TRANSIENT);
    if (st.step() != SQLITE_DONE) fail("device_info");
  }
}

// The row id SQLite assigns is the stream number that add(), add_encoded() and set_dropped() take.
// The description is also kept in streams_, so a sample can be checked without a query. Using a
// stem twice violates the table's UNIQUE rule and ends in fail().
int Writer::add_stream(const StreamDesc& desc) {
  begin_if_needed();
  Statement st(db_, "INSERT INTO streams (stem, name, record, record_size, payload) VALUES (?,?,?,?,?)");
  if (!st.ok()) fail("streams");
  sqlite3_bind_text(st.get(), 1, desc.stem.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 2, desc.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 3, desc.record.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.get(), 4, desc.record_size);
  sqlite3_bind_text(st.get(), 5, payload_name(desc.payload), -1, SQLITE_STATIC);
  if (st.step() != SQLITE_DONE) fail("streams");
  const int id = static_cast<int>(sqlite3_last_insert_rowid(db_));
  streams_[id] = desc;
  return id;
}

const StreamDesc& Writer::desc_of(int stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) throw Error(path_ + ": no stream " + std::to_string(stream));
  return it->second;
}

// Compresses where the stream calls for it and hands on to add_encoded(), which a caller with an
// already compressed payload can use directly. An empty payload on a zstd stream is not compressed
// but stored as zero bytes, which Cursor::next() expects for size 0.
void Writer::add(int stream, const SampleIn& sample) {
  const StreamDesc& desc = desc_of(stream);
  if (desc.payload == Payload::kZstd && sample.payload_size > 0) {
    const std::size_t n = compressor_.compress_into(sample.payload, sample.payload_size, scratch_);
    add_encoded(stream, sample, scratch_.data(), n);
  } else {
    add_encoded(stream, sample, sample.payload, sample.payload_size);
  }
}

// sample.payload_size remains the uncompressed size, and encoded_size is what gets stored: a
// 1000000-byte image compressed to 300000 stores payload_size 1000000 beside a 300000-byte blob.
// On a zstd stream, encoded must be a frame that records its content size, or next() reports
// damage.
void Writer::add_encoded(int stream, const SampleIn& sample, const void* encoded, std::size_t encoded_size) {
  const StreamDesc& desc = desc_of(stream);
  // Tested before any SQL and thrown directly, not through fail(), so a wrong record does not roll
  // back the samples already waiting in the transaction.
  if (sample.record_size != desc.record_size)
    throw Error(path_ + ": a " + desc.stem + " record of " + std::to_string(sample.record_size) + " bytes, not " +
                std::to_string(desc.record_size));
  begin_if_needed();
  sqlite3_stmt* st = insert_;
  sqlite3_reset(st);
  sqlite3_bind_int(st, 1, stream);
  sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(sample.sequence));
  // Without a device time both columns are NULL; next() tells the two cases apart by device_time
  // alone.
  if (sample.has_device_time) {
    sqlite3_bind_double(st, 3, sample.device_time);
    sqlite3_bind_int64(st, 4, sample.device_ns);
  } else {
    sqlite3_bind_null(st, 3);
    sqlite3_bind_null(st, 4);
  }
  sqlite3_bind_int64(st, 5, sample.stored_ns);
  sqlite3_bind_blob(st, 6, sample.record, static_cast<int>(sample.record_size), SQLITE_STATIC);
  // A stream without payloads stores NULL, one with payloads stores a blob even when it is empty.
  // The "" is needed because binding a null pointer would store NULL.
  if (desc.payload == Payload::kNone)
    sqlite3_bind_null(st, 7);
  else
    sqlite3_bind_blob64(st, 7, encoded_size ? encoded : "", encoded_size, SQLITE_STATIC);
  sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(desc.payload == Payload::kNone ? 0 : sample.payload_size));
  // Every parameter is bound again for the next sample (blobs SQLITE_STATIC,
  // read by the step only): no clearing needed.
  run(st, "storing a sample");
  // Reached only when the insert succeeded. Uncommitted samples are included until fail() takes
  // them back.
  ++samples_;
  raw_bytes_ += sample.record_size + sample.payload_size;
  stored_bytes_ += sample.record_size + (desc.payload == Payload::kNone ? 0 : encoded_size);
}

void Writer::add_setting(int64_t stored_ns, const std::string& stream, const std::string& name,
                         const std::string& value) {
  begin_if_needed();
  Statement st(db_, "INSERT INTO settings (stored_ns, stream, name, value) VALUES (?,?,?,?)");
  if (!st.ok()) fail("settings");
  sqlite3_bind_int64(st.get(), 1, stored_ns);
  sqlite3_bind_text(st.get(), 2, stream.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 3, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 4, value.c_str(), -1, SQLITE_TRANSIENT);
  if (st.step() != SQLITE_DONE) fail("settings");
}

// The given number replaces the stored one and is not added to it.
void Writer::set_dropped(int stream, uint64_t dropped) {
  // Called for its throw: an UPDATE with an unknown id would match no row and still succeed.
  desc_of(stream);
  begin_if_needed();
  sqlite3_stmt* st = prepared(dropped_, "UPDATE streams SET dropped = ? WHERE id = ?", "streams");
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(dropped));
  sqlite3_bind_int(st, 2, stream);
  run(st, "streams");
}

// Does nothing without an open transaction. committed_samples_ moves only after COMMIT has
// succeeded, because it is the count fail() falls back to.
void Writer::commit() {
  if (!db_ || !in_transaction_) return;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("COMMIT");
  in_transaction_ = false;
  committed_samples_ = samples_;
}

// Measures the age of the open transaction, not the time since the last commit: with an interval
// of 1 s and a first write at 5.0 s, calls before 6.0 s return false. Without a transaction there
// is nothing to commit, and the answer is false too.
bool Writer::commit_if_due(std::chrono::steady_clock::duration interval) {
  if (!in_transaction_ || std::chrono::steady_clock::now() - begun_ < interval) return false;
  commit();
  return true;
}

// Repeated calls do nothing. If the final commit fails, fail() rolls back and throws with db_
// still open; a second call then finds no transaction and goes on to close.
void Writer::close() {
  if (!db_) return;
  commit();
  // sqlite3_close() refuses a connection with unfinalized statements, so the kept ones go first.
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_finalize(meta_);
  meta_ = nullptr;
  sqlite3_finalize(dropped_);
  dropped_ = nullptr;
  // One self-contained file once recording is over.
  sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
  db_ = nullptr;
}

// ---- reader --------------------------------------------------------------------------

Reader::Reader(const std::string& path, Check check) : path_(path) {
  struct stat st;
  if (!file_exists(path, &st)) fail(errno == ENOENT ? "no such file" : std::strerror(errno));
  // Opening a named pipe below would block until something opened it for writing.
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  // SQLite takes a file of zero bytes for a valid empty database, so it has to be caught here.
  if (st.st_size == 0) fail("empty file, not a recording");
  {
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    // A file shorter than 16 bytes sets eof and goes on; its missing bytes compare as zero. The
    // comparison covers 16 bytes because the terminating zero is part of SQLite's signature.
    if (!in && !in.eof()) fail("cannot read");
    if (std::memcmp(head, "SQLite format 3", 16) != 0) fail("not a recording (not an SQLite database)");
  }
  check_truncation();
  // Read only: a write-ahead log a recorder left is read through, never
  // merged (a read-write connection would check it into the file on close).
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = describe(rc, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    fail("cannot open (" + why + ")");
  }
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_exec(db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  try {
    // A constructor that throws gets no destructor call, so the handler closes the connection. The
    // statements in load() are finalized by then, as its locals are destroyed before the handler
    // runs.
    load(check);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Reader::~Reader() { sqlite3_close(db_); }

void Reader::fail(const std::string& problem) const { throw Error(path_ + ": " + problem); }

// Reads the error from the connection, so it must be called before another SQLite call replaces
// it. A missing column comes out as "damaged (no such column: dropped while reading streams)".
void Reader::fail_sqlite(const char* doing) const {
  const int rc = sqlite3_extended_errcode(db_);
  const std::string why = describe(rc, db_) + (doing && *doing ? std::string(" while ") + doing : std::string());
  // The queries are fixed: one that SQLite cannot run meets a table
  // without a column it must have.
  fail(printable((rc & 0xff) == SQLITE_ERROR ? "damaged (" + why + ")" : why));
}

// The header tells the database's size; a shorter file lost its tail. A WAL
// beside it may legitimately hold pages the main file does not have yet.
void Reader::check_truncation() const {
  struct stat wal;
  if (file_exists(path_ + "-wal", &wal) && wal.st_size > 0) return;
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  const auto size = static_cast<uint64_t>(in.tellg());
  unsigned char header[100] = {};
  in.seekg(0);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in) fail("truncated (" + std::to_string(size) + " bytes, shorter than an SQLite header)");
  // The two-byte field cannot hold 65536, so SQLite writes 1 for it. That is the page size Writer
  // asks for.
  uint32_t page = big_endian(header + 16, 2);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) fail("damaged (page size " + std::to_string(page) + ")");
  const uint32_t pages = big_endian(header + 28, 4);
  // The header's page count holds only if the change counter at offset 24 equals the copy at 92;
  // otherwise just the whole-page test below applies. With 65536-byte pages and a count of 3,
  // 196608 bytes are expected, and a file of 131072 is reported as truncated.
  const bool pages_valid = big_endian(header + 24, 4) == big_endian(header + 92, 4) && pages > 0;
  if (pages_valid && size < uint64_t{pages} * page)
    fail("truncated (" + std::to_string(size) + " of " + std::to_string(uint64_t{pages} * page) + " bytes)");
  if (size % page != 0) fail("truncated (" + std::to_string(size) + " bytes, not whole pages)");
}

// Goes from general to specific, so that another program's database or a newer schema is named as
// such before a missing table is called damage. Streams have to be read before samples, whose
// groups are matched to streams_ by id.
void Reader::load(Check check) {
  if (check == Check::kFull) {
    // Every page once: damage anywhere is found here, not halfway through a
    // replay.
    Statement check(db_, "PRAGMA quick_check");
    if (!check.ok() || check.step() != SQLITE_ROW) fail_sqlite("checking");
    const std::string verdict = check.text(0);
    if (verdict != "ok") fail("damaged (" + printable(one_line(verdict)) + ")");
  }
  // A query that cannot be prepared fails like one that cannot be run, with
  // the same words: what Python's reader, which cannot tell them apart, says.
  std::vector<std::string> tables;
  {
    Statement st(db_, "SELECT name FROM sqlite_master WHERE type='table'");
    // An end other than SQLITE_DONE means the rows are incomplete: a failed prepare skips the loop
    // with SQLITE_ERROR, a failed step leaves its own code in rc. The reads below use the same
    // pattern.
    int rc = st.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) tables.push_back(st.text(0));
    if (rc != SQLITE_DONE) fail_sqlite("reading the schema");
  }
  const auto has_table = [&](const std::string& name) {
    return std::find(tables.begin(), tables.end(), name) != tables.end();
  };
  if (!has_table("meta")) fail("not a qzlib recording (no meta table)");
  {
    Statement st(db_, "SELECT key, value FROM meta");
    int rc = st.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) meta_[st.text(0)] = st.text(1);
    if (rc != SQLITE_DONE) fail_sqlite("reading meta");
  }
  if (meta_text("format") != kFormat) fail("not a qzlib recording (meta has no format \"" + std::string(kFormat) + "\")");
  const std::string version = meta_text("schema_version");
  char* end = nullptr;
  // The test of *end makes "1x" damaged instead of version 1. A number too large for long comes
  // back as LONG_MAX and is reported as newer.
  const long parsed = std::strtol(version.c_str(), &end, 10);
  if (version.empty() || *end != '\0' || parsed < 1) fail("damaged (schema version \"" + printable(version) + "\")");
  if (parsed > kSchemaVersion)
    fail("schema version " + version + " is newer than this reader's " + std::to_string(kSchemaVersion) +
         "; use a newer qzlib");
  schema_version_ = static_cast<int>(parsed);
  for (const char* table : {"device_info", "streams", "samples", "settings"})
    if (!has_table(table)) fail("damaged (no " + std::string(table) + " table)");
  {
    Statement st(db_, "SELECT key, value FROM device_info");
    int rc = st.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) device_info_[st.text(0)] = st.text(1);
    if (rc != SQLITE_DONE) fail_sqlite("reading device_info");
  }
  {
    Statement st(db_, "SELECT id, stem, name, record, record_size, payload, dropped FROM streams ORDER BY id");
    int rc = st.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
      StreamInfo info;
      info.id = sqlite3_column_int(st.get(), 0);
      info.desc.stem = st.text(1);
      info.desc.name = st.text(2);
      info.desc.record = st.text(3);
      const sqlite3_int64 size = sqlite3_column_int64(st.get(), 4);
      // Accepts 1 to 1048576 bytes. The test is made in 64 bits, before the cast to uint32_t could
      // make a bad value look valid.
      if (size <= 0 || size > (1 << 20))
        fail("damaged (stream " + printable(info.desc.stem) + ": record size " + std::to_string(size) + ")");
      info.desc.record_size = static_cast<uint32_t>(size);
      const std::string payload = st.text(5);
      if (payload == "none")
        info.desc.payload = Payload::kNone;
      else if (payload == "zstd")
        info.desc.payload = Payload::kZstd;
      else if (payload == "raw")
        info.desc.payload = Payload::kRaw;
      else
        fail("damaged (stream " + printable(info.desc.stem) + ": payload \"" + printable(payload) + "\")");
      const sqlite3_int64 dropped = sqlite3_column_int64(st.get(), 6);
      // A negative count is taken as 0, since the cast alone would turn -1 into 2^64 - 1.
      info.dropped = dropped < 0 ? 0 : static_cast<uint64_t>(dropped);
      streams_.push_back(std::move(info));
    }
    if (rc != SQLITE_DONE) fail_sqlite("reading streams");
  }
  int64_t ended_ns = 0;
  // Without a readable ended_ns, has_end is false and the upper limit on store times below is not
  // applied.
  const bool has_end = parse_int64(meta_text("ended_ns"), ended_ns);
  {
    // total() gives a REAL, 0.0 even when all values are NULL, and does not fail on overflow as
    // sum() can; hence the reads as double. A stream without samples has no group here and keeps
    // the values its StreamInfo started with.
    Statement st(db_, "SELECT stream, count(*), min(sequence), max(sequence), min(stored_ns), max(stored_ns),"
                      " total(length(payload)), total(payload_size) FROM samples GROUP BY stream");
    int rc = st.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
      const sqlite3_int64 id = sqlite3_column_int64(st.get(), 0);
      StreamInfo* info = nullptr;
      for (auto& s : streams_)
        if (s.id == id) info = &s;
      if (!info) fail("damaged (samples of an unknown stream " + std::to_string(id) + ")");
      info->samples = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 1));
      info->first_sequence = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 2));
      info->last_sequence = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 3));
      info->first_stored_ns = sqlite3_column_int64(st.get(), 4);
      info->last_stored_ns = sqlite3_column_int64(st.get(), 5);
      info->payload_bytes = static_cast<uint64_t>(sqlite3_column_double(st.get(), 6));
      info->raw_payload_bytes = static_cast<uint64_t>(sqlite3_column_double(st.get(), 7));
      // Sequence numbers are unique within a stream, so 5 to 9 can hold at most 5 samples and a
      // count of 6 means damage; gaps are allowed. A range from a negative number to a positive
      // one is reversed by the unsigned cast and fails the first test.
      if (info->last_sequence < info->first_sequence ||
          info->last_sequence - info->first_sequence + 1 < info->samples)
        fail("damaged (stream " + printable(info->desc.stem) + ": sequence numbers)");
      // Store times come from a steady clock that starts at 0 and, while the
      // recorder commits, do not pass its end: outside, the file is damaged
      // (and durations computed from them could not be trusted).
      const int64_t outside = info->first_stored_ns < 0 ? info->first_stored_ns
                              : has_end && info->last_stored_ns > ended_ns ? info->last_stored_ns
                                                                           : 0;
      // 0 stands for nothing outside. With ended_ns 5000, a last sample at 6000 gives 6000, and a
      // first one at -3 gives -3; a sample exactly at the end is accepted.
      if (outside != 0)
        fail("damaged (stream " + printable(info->desc.stem) + ": a sample stored at " + std::to_string(outside) +
             " ns, outside the recording's time)");
    }
    if (rc != SQLITE_DONE) fail_sqlite("reading samples");
  }
  // Samples only in the write-ahead log: those the file alone does not hold.
  struct stat wal;
  if (file_exists(path_ + "-wal", &wal) && wal.st_size > 0) {
    uint64_t total = 0;
    for (const auto& s : streams_) total += s.samples;
    uint64_t merged = 0;
    sqlite3* main_only = nullptr;
    std::string uri = "file:";
    for (const char c : path_) {
      // These characters have a meaning of their own in a URI, so they are percent-encoded:
      // "a#1.db" becomes "file:a%231.db".
      if (c == '%' || c == '?' || c == '#') {
        static const char kHex[] = "0123456789ABCDEF";
        uri += '%';
        uri += kHex[static_cast<unsigned char>(c) >> 4];
        uri += kHex[c & 15];
      } else {
        uri += c;
      }
    }
    // The file as if no log were beside it.
    if (sqlite3_open_v2((uri + "?immutable=1").c_str(), &main_only, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK) {
      // When the table itself is still only in the log, this query fails, merged stays 0 and all
      // samples count as unmerged.
      Statement st(main_only, "SELECT count(*) FROM samples");
      if (st.ok() && st.step() == SQLITE_ROW) merged = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 0));
    }
    sqlite3_close(main_only);
    // The comparison keeps the unsigned subtraction from wrapping around.
    unmerged_samples_ = total > merged ? total - merged : 0;
  }
}

// A missing key and an empty value look the same to the caller; load() rejects an empty schema
// version, which covers both.
std::string Reader::meta_text(const std::string& key) const {
  auto it = meta_.find(key);
  return it == meta_.end() ? std::string() : it->second;
}

// The pointer leads into streams_, so it must not be used after the Reader is gone; an unknown
// stem gives null.
const StreamInfo* Reader::stream(const std::string& stem) const {
  for (const auto& s : streams_)
    if (s.desc.stem == stem) return &s;
  return nullptr;
}

std::vector<SettingChange> Reader::settings() {
  std::vector<SettingChange> out;
  // Ordering by rowid as well keeps changes with the same store time in the order they were
  // inserted.
  Statement st(db_, "SELECT stored_ns, stream, name, value FROM settings ORDER BY stored_ns, rowid");
  if (!st.ok()) fail_sqlite("reading settings");
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    out.push_back(SettingChange{sqlite3_column_int64(st.get(), 0), st.text(1), st.text(2), st.text(3)});
  if (rc != SQLITE_DONE) fail_sqlite("reading settings");
  return out;
}

// The log is counted too, since samples may still be only there; a file that cannot be found adds
// 0.
uint64_t Reader::file_bytes() const {
  uint64_t total = 0;
  struct stat st;
  if (file_exists(path_, &st)) total += static_cast<uint64_t>(st.st_size);
  if (file_exists(path_ + "-wal", &st)) total += static_cast<uint64_t>(st.st_size);
  return total;
}

// ---- cursor --------------------------------------------------------------------------

Reader::Cursor::Cursor(Reader& reader, int stream) : reader_(reader), info_(nullptr) {
  // info_ points into the reader's streams_ and the statement belongs to its connection, so a
  // Cursor must be destroyed before its Reader.
  for (const auto& s : reader.streams_)
    if (s.id == stream) info_ = &s;
  if (!info_) reader.fail("no stream " + std::to_string(stream));
  if (sqlite3_prepare_v2(reader.db_,
                         "SELECT sequence, device_time, device_ns, stored_ns, record, payload, payload_size"
                         " FROM samples WHERE stream = ? ORDER BY sequence",
                         -1, &stmt_, nullptr) != SQLITE_OK)
    reader.fail_sqlite(("reading " + printable(info_->desc.stem)).c_str());
  sqlite3_bind_int(stmt_, 1, stream);
}

Reader::Cursor::~Cursor() {
  sqlite3_finalize(stmt_);
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

// Returns false after the last sample; calling again then starts over, because sqlite3_step()
// resets a finished statement by itself. Damage throws and may leave out partly filled. Passing
// the same Sample each time reuses its buffers.
bool Reader::Cursor::next(Sample& out) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) reader_.fail_sqlite(("reading " + printable(info_->desc.stem)).c_str());
  const std::string where = printable(info_->desc.stem) + " sample " + std::to_string(sqlite3_column_int64(stmt_, 0));
  out.sequence = static_cast<uint64_t>(sqlite3_column_int64(stmt_, 0));
  // The type is asked before the value is read. A NULL time reads as 0, so has_device_time is the
  // only way to tell it from a real 0.
  out.has_device_time = sqlite3_column_type(stmt_, 1) != SQLITE_NULL;
  out.device_time = sqlite3_column_double(stmt_, 1);
  out.device_ns = sqlite3_column_int64(stmt_, 2);
  out.stored_ns = sqlite3_column_int64(stmt_, 3);
  const void* record = sqlite3_column_blob(stmt_, 4);
  const int record_size = sqlite3_column_bytes(stmt_, 4);
  if (record_size < 0 || static_cast<uint32_t>(record_size) != info_->desc.record_size)
    reader_.fail("damaged (" + where + ": a record of " + std::to_string(record_size) + " bytes, not " +
                 std::to_string(info_->desc.record_size) + ")");
  const auto* r = static_cast<const uint8_t*>(record);
  // SQLite's pointer is good only until the next step, so the bytes are copied.
  out.record.assign(r, r + record_size);
  const sqlite3_int64 declared = sqlite3_column_int64(stmt_, 6);
  // Checked before the output is sized, so a damaged number cannot ask for an enormous buffer.
  if (declared < 0 || static_cast<uint64_t>(declared) > kMaxPayload)
    reader_.fail("damaged (" + where + ": payload size " + std::to_string(declared) + ")");
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, 5));
  const int stored = sqlite3_column_bytes(stmt_, 5);
  out.payload.clear();
  switch (info_->desc.payload) {
    case Payload::kNone:
      if (declared != 0 || stored != 0) reader_.fail("damaged (" + where + ": a payload on a stream without)");
      break;
    case Payload::kRaw:
      if (stored != declared) reader_.fail("damaged (" + where + ": payload of " + std::to_string(stored) + " bytes, not " + std::to_string(declared) + ")");
      // SQLite returns a null pointer for an empty blob, so at size 0 there is nothing to copy
      // from.
      if (stored > 0) out.payload.assign(p, p + stored);
      break;
    case Payload::kZstd: {
      // This is how add() stores an empty payload: no zstd frame at all, so the frame checks below
      // would fail on it.
      if (declared == 0) {
        if (stored != 0) reader_.fail("damaged (" + where + ": payload size)");
        break;
      }
      if (!p || stored <= 0) reader_.fail("damaged (" + where + ": no payload)");
      // The frame's header tells the size before anything is unpacked. For an unknown size or a
      // broken header zstd returns one of the two largest 64-bit numbers, which no declared size
      // can equal.
      const unsigned long long content = ZSTD_getFrameContentSize(p, static_cast<std::size_t>(stored));
      if (content != static_cast<unsigned long long>(declared))
        reader_.fail("damaged (" + where + ": compressed payload does not hold " + std::to_string(declared) + " bytes)");
      // Created at the first compressed sample and reused afterwards, so a cursor that meets none
      // needs no context.
      if (!dctx_) dctx_ = ZSTD_createDCtx();
      if (!dctx_) throw std::bad_alloc();
      out.payload.resize(static_cast<std::size_t>(declared));
      const std::size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), out.payload.data(), out.payload.size(),
                                                p, static_cast<std::size_t>(stored));
      // zstd verifies the checksum Compressor adds while it decompresses, so altered payload bytes
      // end up here as an error.
      if (ZSTD_isError(n) || n != out.payload.size())
        reader_.fail("damaged (" + where + ": " + (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short payload") + ")");
      break;
    }
  }
  return true;
}

}  // namespace qzrec
