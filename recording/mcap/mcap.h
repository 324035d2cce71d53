// qzmcap::Writer: an MCAP file (format version 0), written in one pass.
//
//   magic, Header, data section: Schema and Channel records as they are first
//   used, Metadata records, Chunks (zstd) each followed by its Message Index
//   records, Data End (CRC of everything before it); summary: Schemas,
//   Channels, Statistics, Metadata Indexes, Chunk Indexes; Summary Offsets;
//   Footer (summary CRC); magic.
//
// Everything before the open chunk is in the file (written, not only
// buffered), so a writer killed at any moment leaves a file that MCAP readers
// can read up to its last complete chunk without the summary. flush() ends the
// open chunk early; a recorder calls it at its commit interval.
//
// Not thread-safe: one thread writes a file (with Options::background the
// writer's own thread does the file's I/O and compression, in order).
#ifndef QZMCAP_H
#define QZMCAP_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qzmcap {

// Every failure, as one line naming the file: "<path>: <problem>".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Map = std::map<std::string, std::string>;

struct Options {
  std::string profile = "ros2";
  std::string library;                            // the Header's library field
  std::size_t chunk_size = std::size_t{4} << 20;  // uncompressed bytes that end a chunk
  int zstd_level = 1;                             // fast: a recorder must keep up with the cameras
  // Chunks compressed and everything written on a thread of the writer's
  // own, while the caller fills the next chunk (an exporter's throughput);
  // off, all of it happens in the calls (a recorder's writer thread).
  bool background = false;
};

class Writer {
 public:
  // Creates the file; refuses an existing one. Throws Error.
  Writer(const std::string& path, const Options& options);
  ~Writer();  // close(); never throws
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ids from 1; a schema or channel is written to the file at once.
  uint16_t add_schema(const std::string& name, const std::string& encoding, const std::string& data);
  uint16_t add_channel(uint16_t schema, const std::string& topic, const std::string& message_encoding,
                       const Map& metadata);
  void add_message(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time, const void* data,
                   std::size_t size);
  void add_metadata(const std::string& name, const Map& metadata);
  // Ends the open chunk (if it holds anything) and writes it out.
  void flush();
  // The last chunk, the summary and the footer; further calls throw.
  void close();

  const std::string& path() const { return path_; }
  uint64_t messages() const { return message_count_; }
  uint64_t message_bytes() const { return message_bytes_; }  // message data, uncompressed
  uint64_t file_bytes() const { return offset_; }

 private:
  struct ChunkIndex {
    uint64_t start_time, end_time, offset, length;
    std::map<uint16_t, uint64_t> index_offsets;
    uint64_t index_length, compressed_size, uncompressed_size;
  };
  struct MetadataIndex {
    uint64_t offset, length;
    std::string name;
  };
  // A chunk being filled: its records, and per channel its (log_time, offset) pairs.
  struct Chunk {
    std::vector<uint8_t> records;
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> index;
    uint64_t start = 0, end = 0;
  };
  // What goes to the file, in order: record bytes, a metadata record (its
  // index is made where it lands), or a chunk to compress and write.
  struct Job {
    enum Kind { kBytes, kMetadata, kChunk } kind = kBytes;
    std::vector<uint8_t> bytes;
    std::string name;
    Chunk chunk;
  };

  void check_open();
  [[noreturn]] void fail(const std::string& problem) const;
  void write(const void* bytes, std::size_t size);  // to the file, counted in the data CRC while in the data section
  void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }
  void submit(Job job);  // runs it here, or queues it for the writer's thread
  void process(Job& job);
  void write_chunk(Chunk& chunk);
  void finish_chunk();
  void drain();  // every job done, the thread ended; throws what it failed with
  void work();

  std::string path_;
  Options options_;
  int fd_ = -1;
  void* cctx_ = nullptr;
  std::atomic<uint64_t> offset_{0};
  uint32_t data_crc_ = 0;
  bool in_data_ = true;

  std::vector<std::vector<uint8_t>> schemas_, channels_;  // their records, for the summary
  std::vector<MetadataIndex> metadata_;
  std::vector<ChunkIndex> chunks_;
  std::map<uint16_t, uint64_t> channel_counts_;
  uint64_t message_count_ = 0, message_bytes_ = 0;
  uint64_t start_time_ = 0, end_time_ = 0;
  uint32_t metadata_count_ = 0, chunk_count_ = 0;

  Chunk chunk_;
  std::vector<uint8_t> compressed_, scratch_;

  // The writer's thread (Options::background).
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<Chunk> spare_;  // written chunks, their room kept
  int chunks_queued_ = 0;
  bool busy_ = false, stopping_ = false;
  std::string failure_;
};

}  // namespace qzmcap

#endif  // QZMCAP_H
