// The MCAP writer on its own: the CRC-32 it uses agrees with zlib's for every
// length and alignment; a written file is a chain of records from magic to
// magic whose summary, footer and chunk indexes point where they say, and a
// file whose writer died keeps every chunk it wrote. (The reference reader
// checks files whole: tests/mcap.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crc32.h"
#include "mcap.h"
#include "temp_dir.h"

namespace {

using qztest::TempDir;

TEST(McapWriter, CrcAgreesWithZlibForEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(70000);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4096, 65537})
    for (std::size_t offset : {0, 1, 5, 8}) {
      const uint8_t* p = bytes.data() + offset;
      const uint32_t expected = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(size)));
      EXPECT_EQ(expected, qzmcap::crc32_update(0, p, size)) << size << " at " << offset;
      // Continued from a CRC, as chunks and sections are.
      EXPECT_EQ(static_cast<uint32_t>(crc32(expected, p, 100)), qzmcap::crc32_update(expected, p, 100));
    }
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t u64(const std::string& s, std::size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}
uint32_t u32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

struct Record {
  uint8_t op;
  std::size_t at;      // of the opcode
  std::size_t length;  // of the content
};

// The records from after the leading magic to the end (or where they stop
// being whole).
std::vector<Record> records_of(const std::string& s) {
  std::vector<Record> out;
  std::size_t at = 8;
  while (at + 9 <= s.size()) {
    const uint64_t n = u64(s, at + 1);
    if (n > s.size() - at - 9) break;
    out.push_back({static_cast<uint8_t>(s[at]), at, static_cast<std::size_t>(n)});
    at += 9 + n;
    if (out.back().op == 0x02) break;  // the footer
  }
  return out;
}

void write_file(const std::string& path, int messages, bool close, bool background = false) {
  qzmcap::Options options;
  options.chunk_size = 4096;  // several chunks
  options.background = background;
  options.library = "test";
  auto w = std::make_unique<qzmcap::Writer>(path, options);
  const uint16_t schema = w->add_schema("pkg/msg/T", "ros2msg", "int32 x\n");
  const uint16_t a = w->add_channel(schema, "/a", "cdr", {{"k", "v"}});
  const uint16_t b = w->add_channel(schema, "/b", "cdr", {});
  w->add_metadata("info", {{"who", "test"}});
  std::vector<uint8_t> data(300);
  for (int i = 0; i < messages; ++i) {
    std::memset(data.data(), i, data.size());
    w->add_message(i % 3 ? a : b, static_cast<uint32_t>(i), 1000 + static_cast<uint64_t>(i), 2000, data.data(),
                   data.size());
  }
  if (close) {
    w->close();
  } else {
    w->flush();
    // A writer that dies here: what it wrote stays, nothing more is added.
    ::_exit(0);
  }
}

void check_chain(const std::string& s) {
  ASSERT_GE(s.size(), 16u);
  EXPECT_EQ(std::string("\x89MCAP0\r\n", 8), s.substr(0, 8));
  EXPECT_EQ(std::string("\x89MCAP0\r\n", 8), s.substr(s.size() - 8));
  const auto records = records_of(s);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(0x01, records.front().op);
  const Record& footer = records.back();
  ASSERT_EQ(0x02, footer.op);
  EXPECT_EQ(footer.at + 9 + footer.length + 8, s.size());
  std::map<uint8_t, int> count;
  std::size_t data_end = 0;
  for (const Record& r : records) {
    ++count[r.op];
    if (r.op == 0x0F) data_end = r.at;
  }
  EXPECT_EQ(count[0x06], count[0x08]);  // a chunk index per chunk
  EXPECT_GT(count[0x06], 3);
  EXPECT_EQ(1, count[0x0B]);  // statistics
  // Data End: the CRC of everything before it.
  ASSERT_GT(data_end, 0u);
  EXPECT_EQ(u32(s, data_end + 9), qzmcap::crc32_update(0, s.data(), data_end));
  // Footer: where the summary and its offsets begin, and their CRC.
  const uint64_t summary = u64(s, footer.at + 9), offsets = u64(s, footer.at + 17);
  EXPECT_EQ(data_end + 13, summary);
  EXPECT_EQ(u32(s, footer.at + 25), qzmcap::crc32_update(0, s.data() + summary, footer.at + 25 - summary));
  // Every chunk index names a chunk record, and its messages' count adds up.
  uint64_t messages = 0;
  for (const Record& r : records) {
    if (r.op == 0x0E) {
      const uint64_t start = u64(s, r.at + 10);
      EXPECT_GE(start, summary);
      EXPECT_LT(start, offsets);
      EXPECT_EQ(s[start], s[r.at + 9]) << "a group starts with its opcode";
    }
    if (r.op != 0x06) continue;
    const uint64_t raw = u64(s, r.at + 25);
    const uint32_t crc = u32(s, r.at + 33);
    const uint32_t compression_length = u32(s, r.at + 37);
    const std::size_t at = r.at + 41 + compression_length;
    const uint64_t packed = u64(s, at);
    std::string records_bytes(raw, '\0');
    ASSERT_EQ(raw, ZSTD_decompress(records_bytes.data(), raw, s.data() + at + 8, packed));
    EXPECT_EQ(crc, qzmcap::crc32_update(0, records_bytes.data(), raw));
    for (std::size_t k = 0; k + 9 <= raw; k += 9 + u64(records_bytes, k + 1)) messages += records_bytes[k] == 0x05;
  }
  EXPECT_EQ(100u, messages);
}

// The same file whether the calls or the writer's own thread compress and write.
TEST(McapWriter, RecordsChainFromMagicToMagicAndTheSummaryPointsAtThem) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    TempDir dir;
    const std::string path = dir.file("a.mcap");
    write_file(path, 100, true, background);
    check_chain(read_all(path));
  }
}

TEST(McapWriter, AWriterThatDiesLeavesEveryChunkItWrote) {
  TempDir dir;
  const std::string path = dir.file("cut.mcap");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) write_file(path, 50, false);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  const std::string s = read_all(path);
  const auto records = records_of(s);
  std::size_t end = 8;
  int chunks = 0;
  for (const Record& r : records) {
    end = r.at + 9 + r.length;
    chunks += r.op == 0x06;
    EXPECT_NE(0x02, r.op) << "no footer";
  }
  EXPECT_EQ(s.size(), end) << "nothing but whole records";
  EXPECT_GT(chunks, 2);
}

}  // namespace
