/*
 * Encodes records into byte vectors on the calling thread and appends them to the file, either at
 * once or through a queue served by one worker thread. Messages gather in chunk_ until it is full;
 * schemas, channels and metadata are submitted straight away. submit() hands a job to process()
 * directly or by way of work(), in the order given. mu_ guards what the two threads share: the
 * queue, its counters, the spare buffers and the failure text. offset_, data_crc_, chunks_ and
 * metadata_ belong to whichever thread writes, which is the caller again once close() has drained
 * the worker.
 */
#include "mcap.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crc32.h"

namespace qzmcap {
namespace {

// Stands at both ends of the file: the constructor writes it first, close() last.
const uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum Op : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// ---- field encoders: one per field type of the format ----------------------------

// Bytes with a uint32 length before them (Schema data).
struct Bytes32 {
  // Borrowed, not owned: the buffer has to live until the record() call that encodes it returns.
  const void* data;
  std::size_t size;
};
// Bytes to the end of the record (Message data).
struct Tail {
  const void* data;
  std::size_t size;
};
using IdCounts = std::map<uint16_t, uint64_t>;
using IndexEntries = std::vector<std::pair<uint64_t, uint64_t>>;

// Least significant byte first, whatever the width: the uint16_t 0x0102 becomes 02 01.
template <typename T>
void put_int(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  out.insert(out.end(), b, b + sizeof(T));
}
// The overload, and so the width in the file, follows from the argument's static type. Callers
// therefore cast or write uint32_t{0}; a plain int would not pick the intended field size.
void put(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void put(std::vector<uint8_t>& out, uint16_t v) { put_int(out, v); }
void put(std::vector<uint8_t>& out, uint32_t v) { put_int(out, v); }
void put(std::vector<uint8_t>& out, uint64_t v) { put_int(out, v); }
void put_raw(std::vector<uint8_t>& out, const void* data, std::size_t size) {
  if (size) out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}
void put(std::vector<uint8_t>& out, const std::string& s) {
  put(out, static_cast<uint32_t>(s.size()));
  put_raw(out, s.data(), s.size());
}
void put(std::vector<uint8_t>& out, const Bytes32& b) {
  put(out, static_cast<uint32_t>(b.size));
  put_raw(out, b.data, b.size);
}
void put(std::vector<uint8_t>& out, const Tail& b) { put_raw(out, b.data, b.size); }
// Maps and arrays: a uint32 byte length, then the entries.
template <typename F>
void put_sized(std::vector<uint8_t>& out, F entries) {
  // An index, not a pointer, because entries() may grow the vector and move its storage.
  const std::size_t at = out.size();
  put(out, uint32_t{0});
  entries();
  // Counts bytes, not entries, and leaves out the 4 of the length itself: an IdCounts of two
  // entries gives 2 * (2 + 8) = 20.
  const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
  std::memcpy(out.data() + at, &n, 4);  // the host is little-endian, as the format (asserted below)
}
void put(std::vector<uint8_t>& out, const Map& m) {
  put_sized(out, [&] {
    for (const auto& kv : m) {
      put(out, kv.first);
      put(out, kv.second);
    }
  });
}
void put(std::vector<uint8_t>& out, const IdCounts& m) {
  put_sized(out, [&] {
    for (const auto& kv : m) {
      put(out, kv.first);
      put(out, kv.second);
    }
  });
}
void put(std::vector<uint8_t>& out, const IndexEntries& entries) {
  put_sized(out, [&] {
    for (const auto& e : entries) {
      put(out, e.first);
      put(out, e.second);
    }
  });
}

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "qzmcap patches little-endian lengths in place"
#endif

// One record: opcode, uint64 content length, the fields in the order the
// format lists them. Every record the writer makes is one call of this:
//   Header         record(out, kHeader, profile, library)
//   Schema         record(out, kSchema, id, name, encoding, Bytes32 data)
//   Channel        record(out, kChannel, id, schema_id, topic, message_encoding, Map metadata)
//   Message        record(out, kMessage, channel_id, sequence, log_time, publish_time, Tail data)
//   Message Index  record(out, kMessageIndex, channel_id, IndexEntries)
//   Chunk Index    record(out, kChunkIndex, start, end, offset, length, IdCounts offsets, index_length,
//                         compression, compressed_size, uncompressed_size)
//   Statistics     record(out, kStatistics, messages, schemas, channels, attachments, metadata, chunks,
//                         start, end, IdCounts per channel)
//   Metadata       record(out, kMetadata, name, Map)
//   Metadata Index record(out, kMetadataIndex, offset, length, name)
//   Summary Offset record(out, kSummaryOffset, opcode, start, length)
//   Data End       record(out, kDataEnd, crc)
//   Footer         record(out, kFooter, summary_start, summary_offset_start, crc)
// The Chunk alone is written by hand: its compressed records go to the file
// without a copy.
template <typename... Fields>
void record(std::vector<uint8_t>& out, Op op, const Fields&... fields) {
  out.push_back(op);
  const std::size_t at = out.size();
  // A placeholder, patched once the fields are in and their size is known.
  put(out, uint64_t{0});
  (put(out, fields), ...);
  // Leaves out the opcode and the length field: a Data End put into an empty vector ends at 13
  // bytes with at = 1, so n = 13 - 1 - 8 = 4, the CRC alone.
  const uint64_t n = out.size() - at - 8;
  std::memcpy(out.data() + at, &n, 8);
}

uint32_t crc_update(uint32_t crc, const void* data, std::size_t size) { return crc32_update(crc, data, size); }

}  // namespace

Writer::Writer(const std::string& path, const Options& options) : path_(path), options_(options) {
  // O_EXCL makes the open fail if the path exists, so an earlier file is not truncated.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) fail(errno == EEXIST ? "already exists; not overwritten" : std::strerror(errno));
  cctx_ = ZSTD_createCCtx();
  if (!cctx_) {
    ::close(fd_);
    fd_ = -1;
    fail("no memory for the compressor");
  }
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  record(out, kHeader, options_.profile, options_.library);
  // Written before the worker starts, so the header precedes whatever is queued and offset_ needs
  // no lock.
  write(out);
  if (options_.background) thread_ = std::thread([this] { work(); });
}

// Finishes the file if nobody called close(), dropping errors because a destructor must not throw.
// If close() gave up before joining the worker, the flag set here lets the thread end, and it is
// joined before the compressor it uses is freed.
Writer::~Writer() {
  try {
    if (fd_ >= 0) close();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
}

void Writer::fail(const std::string& problem) const { throw Error(path_ + ": " + problem); }

void Writer::check_open() {
  if (fd_ < 0) fail("the MCAP file is closed");
  if (options_.background) {
    std::lock_guard<std::mutex> lk(mu_);
    // failure_ already holds the path from fail(), so it is thrown as it is. A background error
    // thus surfaces at the caller's next call, not at the one that caused it.
    if (!failure_.empty()) throw Error(failure_);
  }
}

// Without a worker the job runs here and its error goes straight to the caller.
void Writer::submit(Job job) {
  if (!options_.background) return process(job);
  std::unique_lock<std::mutex> lk(mu_);
  // At most two chunks wait: the caller fills the next while one is written.
  if (job.kind == Job::kChunk) {
    // The count drops when a chunk has been written, not when it is taken from the queue: with one
    // being written and one waiting, a third blocks here. A failure also ends the wait, since the
    // worker then discards jobs without lowering the count.
    changed_.wait(lk, [&] { return chunks_queued_ < 2 || !failure_.empty(); });
    ++chunks_queued_;
  }
  if (!failure_.empty()) throw Error(failure_);
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void Writer::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    changed_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
    // Reached with an empty queue only when stopping, so jobs queued before the stop are still
    // written.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop; otherwise drain() could see an empty queue while this
    // job is still being written.
    busy_ = true;
    // Compressing and writing go on unlocked, so the caller can keep queueing meanwhile.
    lk.unlock();
    std::string failed;
    try {
      process(job);
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the process; its text is kept for
      // the caller instead.
      failed = e.what();
    }
    lk.lock();
    busy_ = false;
    if (job.kind == Job::kChunk) {
      --chunks_queued_;
      // Goes back with its old contents but also its capacity; finish_chunk() takes it up and
      // clears it.
      spare_.push_back(std::move(job.chunk));
    }
    if (!failed.empty() && failure_.empty()) failure_ = failed;
    // After the first failure nothing more is written, and the emptied queue lets drain() finish
    // waiting.
    if (!failure_.empty()) jobs_.clear();
    changed_.notify_all();
  }
}

void Writer::drain() {
  // Nothing to wait for without a worker, or once it has been joined.
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lk(mu_);
    changed_.wait(lk, [&] { return jobs_.empty() && !busy_; });
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  // Read without the lock: the worker has been joined, so no other thread of the writer is left.
  if (!failure_.empty()) throw Error(failure_);
}

void Writer::process(Job& job) {
  switch (job.kind) {
    case Job::kBytes:
      write(job.bytes);
      break;
    case Job::kMetadata:
      // The offset is known only here, when the jobs ahead have been written; add_metadata() could
      // not tell it in background mode.
      metadata_.push_back(MetadataIndex{offset_, job.bytes.size(), job.name});
      write(job.bytes);
      break;
    case Job::kChunk:
      write_chunk(job.chunk);
      break;
  }
}

void Writer::write(const void* bytes, std::size_t size) {
  if (in_data_) data_crc_ = crc_update(data_crc_, bytes, size);
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    // A signal before any byte was written is no error; the same range is tried again. A short
    // write also loops, from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, or the loop could spin forever.
    if (n <= 0) fail(std::string("cannot write: ") + (n < 0 ? std::strerror(errno) : "no progress"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  offset_ += size;
}

uint16_t Writer::add_schema(const std::string& name, const std::string& encoding, const std::string& data) {
  check_open();
  if (schemas_.size() >= 0xFFFF) fail("too many schemas");
  // Ids start at 1, as the format reserves schema id 0 for "no schema". The limit above keeps the
  // cast from wrapping: 65535 is the last id given out.
  const uint16_t id = static_cast<uint16_t>(schemas_.size() + 1);
  Job job;
  record(job.bytes, kSchema, id, name, encoding, Bytes32{data.data(), data.size()});
  // A copy for the summary, taken before the job is moved away.
  schemas_.push_back(job.bytes);
  submit(std::move(job));
  return id;
}

uint16_t Writer::add_channel(uint16_t schema, const std::string& topic, const std::string& message_encoding,
                             const Map& metadata) {
  check_open();
  if (channels_.size() >= 0xFFFF) fail("too many channels");
  const uint16_t id = static_cast<uint16_t>(channels_.size() + 1);
  Job job;
  record(job.bytes, kChannel, id, schema, topic, message_encoding, metadata);
  channels_.push_back(job.bytes);
  // Gives a channel without messages its zero entry in the Statistics.
  channel_counts_[id] = 0;
  // Goes out ahead of the chunk still being filled. Messages need the channel's id first and jobs
  // keep their order, so a Channel record precedes each chunk that uses it.
  submit(std::move(job));
  return id;
}

void Writer::add_message(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                         const void* data, std::size_t size) {
  check_open();
  if (channel == 0 || channel > channels_.size())
    fail("a message on channel " + std::to_string(channel) + " that was never added");
  std::vector<uint8_t>& records = chunk_.records;
  // An empty buffer marks a new chunk, whose time range starts from this message.
  if (records.empty()) {
    chunk_.start = chunk_.end = log_time;
    // Room for the message that crosses the limit, if it is no larger than this one. A record adds
    // 31 bytes to its data: opcode 1, length 8, fields 2 + 4 + 8 + 8.
    records.reserve(options_.chunk_size + size + 64);
  }
  // Taken before the record is appended, so it is where the record starts in the uncompressed
  // chunk: after a first message of 100 bytes, the second gets 131.
  chunk_.index[channel].emplace_back(log_time, records.size());
  record(records, kMessage, channel, sequence, log_time, publish_time, Tail{data, size});
  chunk_.start = std::min(chunk_.start, log_time);
  chunk_.end = std::max(chunk_.end, log_time);
  if (message_count_ == 0) start_time_ = end_time_ = log_time;
  start_time_ = std::min(start_time_, log_time);
  end_time_ = std::max(end_time_, log_time);
  ++message_count_;
  message_bytes_ += size;
  ++channel_counts_[channel];
  // Tested after the append: a message is not split, and a chunk may exceed chunk_size.
  if (records.size() >= options_.chunk_size) finish_chunk();
}

void Writer::add_metadata(const std::string& name, const Map& metadata) {
  check_open();
  Job job;
  job.kind = Job::kMetadata;
  job.name = name;
  record(job.bytes, kMetadata, name, metadata);
  ++metadata_count_;
  submit(std::move(job));
}

// Ends the current chunk early. In background mode it is queued, not yet on disk, when this
// returns.
void Writer::flush() {
  check_open();
  finish_chunk();
}

void Writer::finish_chunk() {
  // Also keeps flush() and close() from writing an empty chunk.
  if (chunk_.records.empty()) return;
  ++chunk_count_;
  if (!options_.background) {
    write_chunk(chunk_);
    chunk_.records.clear();  // its room serves the next
    chunk_.index.clear();
    return;
  }
  Job job;
  job.kind = Job::kChunk;
  job.chunk = std::move(chunk_);
  chunk_ = Chunk{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!spare_.empty()) {
      chunk_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // A spare still holds its previous records, and add_message() relies on empty() to notice a new
  // chunk. clear() keeps the capacity.
  chunk_.records.clear();
  chunk_.index.clear();
  submit(std::move(job));
}

void Writer::write_chunk(Chunk& chunk) {
  const std::vector<uint8_t>& records = chunk.records;
  // Over the uncompressed records, as the format wants, hence before compressing.
  const uint32_t crc = crc_update(0, records.data(), records.size());
  // The worst case for this input size, so compression cannot run out of room.
  compressed_.resize(ZSTD_compressBound(records.size()));
  const std::size_t packed = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_), compressed_.data(), compressed_.size(),
                                               records.data(), records.size(), options_.zstd_level);
  if (ZSTD_isError(packed)) fail(std::string("cannot compress a chunk: ") + ZSTD_getErrorName(packed));

  ChunkIndex ci{};
  ci.start_time = chunk.start;
  ci.end_time = chunk.end;
  ci.offset = offset_;
  ci.compressed_size = packed;
  ci.uncompressed_size = records.size();
  // The Chunk record: its fields, then the compressed records straight from
  // their buffer.
  std::vector<uint8_t>& head = scratch_;
  head.clear();
  head.push_back(kChunk);
  const std::string compression = "zstd";
  // Must match the puts below. With "zstd" the fixed part is 44 bytes, so 1000 packed bytes give
  // 1044.
  const uint64_t content = 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + packed;
  put(head, content);
  put(head, chunk.start);
  put(head, chunk.end);
  put(head, static_cast<uint64_t>(records.size()));
  put(head, crc);
  put(head, compression);
  put(head, static_cast<uint64_t>(packed));
  write(head);
  write(compressed_.data(), packed);
  // Covers the Chunk record alone, opcode and length included, so it is taken before the indexes
  // are written.
  ci.length = offset_ - ci.offset;

  // One Message Index per channel in the chunk, its entries in log_time order.
  std::vector<uint8_t> indexes;
  for (auto& kv : chunk.index) {
    // Messages may arrive out of time order. Being stable, the sort leaves those with equal times
    // in the order they were added.
    std::stable_sort(kv.second.begin(), kv.second.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // offset_ stays put until all indexes are written in one go, so the sum is the record's place
    // in the file.
    ci.index_offsets[kv.first] = offset_ + indexes.size();
    record(indexes, kMessageIndex, kv.first, kv.second);
  }
  ci.index_length = indexes.size();
  write(indexes);
  chunks_.push_back(std::move(ci));
}

void Writer::close() {
  check_open();
  finish_chunk();
  drain();  // from here on this thread writes
  std::vector<uint8_t> out;
  const uint32_t data_crc = data_crc_;
  record(out, kDataEnd, data_crc);
  write(out);
  // The summary has its own CRC in the footer, so data_crc_ stops here.
  in_data_ = false;

  // The summary, grouped by opcode, each group's place kept for its Summary Offset.
  const uint64_t summary_start = offset_;
  std::vector<uint8_t> summary;
  std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>> groups;
  const auto group = [&](uint8_t op, auto fill) {
    const std::size_t at = summary.size();
    fill();
    // A group without records, such as metadata indexes when no metadata was added, gets no
    // Summary Offset.
    if (summary.size() > at) groups.push_back({op, {summary_start + at, summary.size() - at}});
  };
  group(kSchema, [&] {
    for (const auto& r : schemas_) put_raw(summary, r.data(), r.size());
  });
  group(kChannel, [&] {
    for (const auto& r : channels_) put_raw(summary, r.data(), r.size());
  });
  group(kStatistics, [&] {
    record(summary, kStatistics, message_count_, static_cast<uint16_t>(schemas_.size()),
           static_cast<uint32_t>(channels_.size()), uint32_t{0}, metadata_count_, chunk_count_, start_time_, end_time_,
           channel_counts_);
  });
  group(kMetadataIndex, [&] {
    for (const auto& m : metadata_) record(summary, kMetadataIndex, m.offset, m.length, m.name);
  });
  group(kChunkIndex, [&] {
    for (const auto& c : chunks_)
      record(summary, kChunkIndex, c.start_time, c.end_time, c.offset, c.length, c.index_offsets, c.index_length,
             std::string("zstd"), c.compressed_size, c.uncompressed_size);
  });
  const uint64_t summary_offset_start = summary_start + summary.size();
  for (const auto& g : groups) record(summary, kSummaryOffset, g.first, g.second.first, g.second.second);
  // Footer: the CRC covers the summary and the footer up to the CRC itself.
  summary.push_back(kFooter);
  // Footer content: two offsets of 8 bytes and the CRC of 4.
  put(summary, uint64_t{20});
  put(summary, summary_start);
  put(summary, summary_offset_start);
  // The argument is computed before put() appends, so the CRC does not cover itself.
  put(summary, crc_update(0, summary.data(), summary.size()));
  put_raw(summary, kMagic, 8);
  write(summary);
  if (::close(fd_) != 0) {
    // Cleared before the throw, so the destructor does not close the descriptor a second time.
    fd_ = -1;
    fail(std::string("cannot close: ") + std::strerror(errno));
  }
  fd_ = -1;
}

}  // namespace qzmcap
