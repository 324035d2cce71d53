// libFuzzer harness of the recording reader and the playback's decoding: each
// input picks one of the files made at start-up (a small valid recording, the
// valid fixture of the damaged-recordings table, and each of that table's
// damaged files, which the Python reader's tests use too) and applies a list
// of damages (byte changes, a cut) to it; the file is opened, every sample of
// every stream read, and every sample the simulator would play decoded into
// its SDK sample. Refusals (qzrec::Error, std::runtime_error) are expected;
// crashes, leaks, sanitizer reports and any other exception are findings.
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "damaged.h"
#include "playback.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzsim.h"

namespace {

std::string g_dir;
std::vector<std::string> g_bases;  // the files an input starts from

void add_fixed(qzrec::Writer& w, int stream, const void* record, std::size_t size, uint64_t seq) {
  qzrec::SampleIn s;
  s.sequence = seq;
  s.stored_ns = static_cast<int64_t>(seq) * 1000000;
  s.record = record;
  s.record_size = size;
  w.add(stream, s);
}

std::string read_file(const std::string& path);

std::string make_good() {
  const std::string path = g_dir + "/good.qzrec";
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZFUZZ"));
    w.set_device_info({{"model", "fuzz"}});
    const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
    const int pose = w.add_stream(qzrec::describe<jb_qz::PoseData>("slam", "Slam", "PoseData"));
    const int color =
        w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
    const int fish = w.add_stream(
        qzrec::describe<jb_qz::FisheyeImagesDataRef>("fisheye_cameras", "Fisheye Cameras", "FisheyeImagesDataRef"));
    const int mic = w.add_stream(qzrec::describe<jb_qz::MicDataRef>("mic_stream", "Mic Stream", "MicDataRef"));
    std::vector<uint8_t> bytes(64 * 3);
    for (uint64_t i = 1; i <= 3; ++i) {
      jb_qz::ImuData r{};
      r.flags[0] = static_cast<uint8_t>(i);
      add_fixed(w, imu, &r, sizeof r, i);
      jb_qz::PoseData p{};
      p.quaternion[0] = 1;
      add_fixed(w, pose, &p, sizeof p, i);
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * i);
      jb_qz::ColorImageDataRef c{};
      c.data = bytes.data();
      c.size = 64 * 3;
      c.width = 8;
      c.height = 8;
      jb_qz::FisheyeImagesDataRef f{};
      f.image_count = 2;
      f.images[0] = {bytes.data(), 8, 8};
      f.images[1] = {bytes.data() + 64, 8, 8};
      jb_qz::MicDataRef m{};
      m.data = bytes.data();
      m.size = 32;
      qzrec::Piece pieces[QZ_MAX_IMAGES];
      std::vector<uint8_t> gathered;
      auto add_image = [&](int stream, const auto& ref) {
        auto flat = ref;
        const std::size_t n = qzrec::flatten(ref, flat, pieces);
        qzrec::gather(pieces, n, gathered);
        qzrec::SampleIn s;
        s.sequence = i;
        s.stored_ns = static_cast<int64_t>(i) * 1000000 + 1;
        s.record = &flat;
        s.record_size = sizeof flat;
        s.payload = gathered.data();
        s.payload_size = gathered.size();
        w.add(stream, s);
      };
      add_image(color, c);
      add_image(fish, f);
      add_image(mic, m);
    }
  }
  return read_file(path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
void decode_all(qzrec::Reader& reader, const qzsim::detail::Feed& feed) {
  qzrec::Reader::Cursor cursor(reader, feed.stream_id);
  qzrec::Sample stored;
  T sample{};
  while (cursor.next(stored)) qzsim::detail::decode(feed.row, stored, sample);
}

void play_through(const std::string& path) {
  qzsim::DeviceSpec spec;
  qzsim::detail::Feeds feeds;
  qzsim::detail::open_recording(path, qzsim::PlaybackOptions{}, spec, feeds);
  qzrec::Reader reader(path, qzrec::Check::kHeader);
  for (const auto& feed : feeds) {
    if (!feed) continue;
    switch (feed->kind) {
#define QZFUZZ_DECODE(stem, ENUM, name, start) \
  case qzsim::Kind::ENUM:                                                       \
    decode_all<QZ_STREAM_SAMPLE_TYPE(stem)>(reader, *feed);                                      \
    break;
      QZ_STREAM_TABLE(QZFUZZ_DECODE)
#undef QZFUZZ_DECODE
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qzfuzz-rec-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_dir = pattern;
  g_bases.push_back(make_good());
  const std::string fixture = g_dir + "/fixture.qzrec";
  qzdamage::write_fixture(fixture, 6);
  g_bases.push_back(read_file(fixture));
  for (const qzdamage::Damage& d : qzdamage::damages()) {
    std::remove(fixture.c_str());
    qzdamage::write_fixture(fixture, 6);
    d.apply(fixture);
    g_bases.push_back(read_file(fixture));
  }
  std::remove(fixture.c_str());
  return 0;
}

// Input: a byte choosing the file to start from (modulo their number), a
// 4-byte cut (the file's new length modulo its size + 1, 0xffffffff for
// none) then 5-byte edits: a 4-byte offset (modulo the length) and the byte
// to xor in there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = g_bases[size ? data[0] % g_bases.size() : 0];
  if (size) {
    ++data;
    --size;
  }
  if (size >= 4) {
    uint32_t cut;
    std::memcpy(&cut, data, 4);
    if (cut != 0xffffffffu) bytes.resize(cut % (bytes.size() + 1));
    data += 4;
    size -= 4;
  }
  for (; size >= 5 && !bytes.empty(); data += 5, size -= 5) {
    uint32_t at;
    std::memcpy(&at, data, 4);
    bytes[at % bytes.size()] = static_cast<char>(bytes[at % bytes.size()] ^ data[4]);
  }
  const std::string path = g_dir + "/input.qzrec";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    qzrec::Reader reader(path);
    for (const auto& s : reader.streams()) {
      qzrec::Reader::Cursor cursor(reader, s.id);
      qzrec::Sample sample;
      while (cursor.next(sample)) {
      }
    }
    play_through(path);
  } catch (const qzrec::Error&) {
  } catch (const std::runtime_error&) {
  }
  try {
    qzdamage::read_everything(path);
  } catch (const qzrec::Error&) {
  } catch (const std::runtime_error&) {
  }
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  return 0;
}
