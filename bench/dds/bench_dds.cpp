// The DDS publisher's figures, on loopback (the Cyclone configuration names
// `lo` only, multicast off, the peer listed), with `qzmon subscribe` as the
// receiving process:
//  - the simulated device's IMU (1 kHz, reliable) and colour camera
//    (1280x720 RGB, 30 Hz, best effort) published for a few seconds: samples
//    lost, and latency from the library's store to the subscriber's receipt
//    (the store time travels in each stream's info topic; both processes
//    read the same steady clock);
//  - the CPU the publisher costs per published second (the process's CPU
//    beyond that of the same streams running without it), against a bare
//    Cyclone DDS publisher in the same run writing messages of the same
//    sizes at the same rates on the same QoS;
//  - the SDK thread's store p99 of IMU samples delivered every millisecond
//    (with a colour frame every 33 ms) while the publisher pops and
//    publishes them, against the same deliveries popped by a thread that
//    only discards them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain.h"
#include "publisher.h"
#include "qzlib.h"
#include "qzsim.h"
#include "raw_topic.h"
#include "subscriber.h"

extern char** environ;

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

double figure_seconds() {
  const char* text = std::getenv("QZBENCH_DDS_SECONDS");
  const double value = text ? std::atof(text) : 0.0;
  return value > 0 ? value : 5.0;
}

double cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int bench_domain() { return 1 + static_cast<int>(getpid() % 200); }

qzbridge::NetworkOptions loopback() {
  qzbridge::NetworkOptions net;
  net.interface = "lo";
  net.peers = {"127.0.0.1"};
  return net;
}

// `qzmon subscribe` on loopback, logging every sample, until the writers go.
class SubscriberProcess {
 public:
  SubscriberProcess(const std::string& ns, const std::string& log) {
    std::vector<std::string> args = {QZMON_PATH,   "subscribe",   "--until-gone", "--seconds",
                                     "300",        "--domain",    std::to_string(bench_domain()),
                                     "--namespace", ns,           "--interface",  "lo",
                                     "--peers",    "127.0.0.1",   "--log",        log};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, QZMON_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SubscriberProcess() { wait(); }
  bool ok() const { return pid_ > 0; }
  // Until it has seen the writers go (bounded).
  void wait() {
    if (pid_ <= 0) return;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string temp_log(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qzbench-dds-" + std::to_string(getpid()) + "-" + name)).string();
}

struct LogEntry {
  std::string topic;
  std::map<std::string, std::string> v;
};

std::vector<LogEntry> read_log(const std::string& path) {
  std::vector<LogEntry> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    LogEntry e;
    words >> e.topic;
    for (std::string w; words >> w;) {
      const std::size_t eq = w.find('=');
      if (eq != std::string::npos) e.v[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(std::move(e));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Waits until every topic the publisher writes has a matched reader.
bool wait_for_match(const qzbridge::Publisher& publisher) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (publisher.unmatched() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const char* const kStems[] = {"imu_sensor", "color_camera"};
int start_streams(int id) { return qz_imu_sensor_init(id) == 1 && qz_color_camera_init(id) == 1; }
void stop_streams(int id) {
  qz_color_camera_uninit(id);
  qz_imu_sensor_uninit(id);
}

// The default simulated device's IMU and colour camera at their own rates,
// published; then the same streams without the publisher for the CPU they
// cost alone.
void dds_publish(benchmark::State& state) {
  const double seconds = figure_seconds();
  const std::string ns = "/qzbench/p" + std::to_string(getpid());
  const std::string log = temp_log("publish.log");
  for (auto _ : state) {
    char serial[QZ_SERIAL_SLOT_SIZE] = {0};
    int count = 0;
    if (qz_get_devices(serial, &count, 1, 1.0) != 0 || count < 1) {
      state.SkipWithError("no simulated device");
      return;
    }
    const int id = qz_init(serial, false, false, false, false);
    // The streams alone.
    double cpu0 = cpu_seconds();
    start_streams(id);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_streams(id);
    const double alone = cpu_seconds() - cpu0;

    SubscriberProcess subscriber(ns, log);
    qzbridge::PublishOptions po;
    po.domain = bench_domain();
    po.network = loopback();
    po.ns = ns;
    std::vector<std::string> stems(std::begin(kStems), std::end(kStems));
    qzbridge::Publisher publisher(id, serial, stems, po);
    std::string error;
    if (!subscriber.ok() || !publisher.open(error) || !wait_for_match(publisher)) {
      state.SkipWithError(("publisher: " + error).c_str());
      qz_uninit(id);
      return;
    }
    cpu0 = cpu_seconds();
    start_streams(id);
    publisher.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_streams(id);
    publisher.finish();
    const double published = cpu_seconds() - cpu0;
    qz_uninit(id);
    subscriber.wait();

    // Store time of each sample (its info topic), by header stamp.
    std::map<std::string, int64_t> stored;
    std::map<std::string, std::vector<double>> latency;
    std::map<std::string, uint64_t> received;
    const auto entries = read_log(log);
    for (const LogEntry& e : entries)
      if (e.topic.size() > 5 && e.topic.compare(e.topic.size() - 5, 5, "/info") == 0)
        stored[e.topic.substr(0, e.topic.rfind('/')) + " " + e.v.at("stamp")] = std::stoll(e.v.at("stored_ns"));
    for (const LogEntry& e : entries) {
      ++received[e.topic];
      const std::string base = e.topic.rfind("/image_raw") == e.topic.size() - 10 ? e.topic.substr(0, e.topic.size() - 10)
                                                                                   : e.topic;
      auto it = stored.find(base + " " + e.v.at("stamp"));
      if (it != stored.end()) latency[e.topic].push_back(static_cast<double>(std::stoll(e.v.at("recv_steady")) - it->second) / 1e6);
    }
    std::map<std::string, uint64_t> written;
    for (const auto& t : publisher.topics()) written[t.topic] = t.written;
    const std::string imu = ns + "/imu", colour = ns + "/color/image_raw";
    state.counters["imu_written"] = static_cast<double>(written[imu]);
    state.counters["imu_lost"] = static_cast<double>(written[imu] - std::min(written[imu], received[imu]));
    state.counters["imu_p50_ms"] = percentile(latency[imu], 0.50);
    state.counters["imu_p99_ms"] = percentile(latency[imu], 0.99);
    state.counters["colour_written"] = static_cast<double>(written[colour]);
    state.counters["colour_lost"] = static_cast<double>(written[colour] - std::min(written[colour], received[colour]));
    state.counters["colour_p50_ms"] = percentile(latency[colour], 0.50);
    state.counters["colour_p99_ms"] = percentile(latency[colour], 0.99);
    state.counters["cpu_s_per_s"] = (published - alone) / seconds;
    std::filesystem::remove(log);
  }
}

// What the publisher writes, without qzlib, the message layer or the
// device: per topic, messages of the sizes the publisher's are (qz_msgs
// ByteList, so the subscriber decodes them) at the same rates and QoS.
void dds_bare(benchmark::State& state) {
  const double seconds = figure_seconds();
  const std::string ns = "/qzbench/b" + std::to_string(getpid());
  const std::string log = temp_log("bare.log");
  struct Flow {
    const char* topic;
    std::size_t bytes;
    double hz;
    bool reliable;
  };
  // The sizes of the publisher's messages: sensor_msgs/Imu 332 B, Image of
  // 1280x720 RGB 2764860 B, each with its SampleInfo (156 B).
  const Flow flows[] = {{"imu", 332, 1000, true},
                        {"imu/info", 156, 1000, true},
                        {"color/image_raw", 2764860, 30, false},
                        {"color/info", 156, 30, true}};
  for (auto _ : state) {
    SubscriberProcess subscriber(ns, log);
    qzbridge::Participant participant;
    std::string error;
    if (!subscriber.ok() || !participant.create(bench_domain(), loopback(), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    struct Writer {
      qzbridge::RawTopic topic;
      dds_entity_t writer;
      Flow flow;
    };
    std::vector<Writer> writers;
    for (const Flow& f : flows) {
      dds_qos_t* qos = qzbridge::make_qos(f.reliable, f.reliable ? qzbridge::kReliableDepth : qzbridge::kBestEffortDepth);
      Writer w{qzbridge::create_raw_topic(participant.handle(), "rt" + ns + "/" + f.topic, "qz_msgs::msg::dds_::ByteList_", qos), 0, f};
      w.writer = dds_create_writer(participant.handle(), w.topic.topic, qos, nullptr);
      dds_delete_qos(qos);
      writers.push_back(w);
    }
    const Clock::time_point match_end = Clock::now() + std::chrono::seconds(20);
    for (const Writer& w : writers) {
      dds_publication_matched_status_t st{};
      while (Clock::now() < match_end && (dds_get_publication_matched_status(w.writer, &st), st.current_count == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double cpu0 = cpu_seconds();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // One thread per stream, as the publisher has one pump per stream.
    for (int s = 0; s < 2; ++s) {
      threads.emplace_back([&, s] {
        Writer& data = writers[static_cast<std::size_t>(2 * s)];
        Writer& info = writers[static_cast<std::size_t>(2 * s + 1)];
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / data.flow.hz));
        Clock::time_point next = Clock::now();
        std::vector<uint8_t> source(data.flow.bytes, 0x5a);
        uint32_t n = 0;
        auto message = [&](std::size_t bytes) {
          // The encapsulation header, the message header (stamp at 4 and
          // 8, frame_id "" as length 1 at 12 and its NUL at 16), then the
          // byte sequence's length at 20 and its bytes: ByteList's CDR.
          std::vector<uint8_t> cdr(bytes, 0);
          cdr[1] = 1;
          const uint32_t length = static_cast<uint32_t>(bytes - 24);
          std::memcpy(cdr.data() + 4, &n, 4);
          cdr[12] = 1;
          std::memcpy(cdr.data() + 20, &length, 4);
          std::memcpy(cdr.data() + 24, source.data(), length);
          return cdr;
        };
        while (!stop.load()) {
          ++n;
          qzbridge::write_raw(data.writer, data.topic, message(data.flow.bytes));
          qzbridge::write_raw(info.writer, info.topic, message(info.flow.bytes));
          next += period;
          std::this_thread::sleep_until(next);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    participant.close();
    state.counters["cpu_s_per_s"] = (cpu_seconds() - cpu0) / seconds;
    subscriber.wait();
    std::filesystem::remove(log);
  }
}

enum class Popper { kDiscard, kPublisher, kPublisherNoReader };

// The SDK thread's IMU store, timed, with the publisher popping and
// publishing to a subscriber (or to none: its share without the network
// and the receiving process), or threads popping and discarding.
void dds_store(benchmark::State& state, Popper popper) {
  const bool publish = popper != Popper::kDiscard;
  const int kDeliveries = static_cast<int>(figure_seconds() * 1000);  // at 1 kHz
  const std::string ns = "/qzbench/s" + std::to_string(getpid());
  const std::string log = temp_log("store.log");
  for (auto _ : state) {
    qzsim::reset();
    qzsim::DeviceSpec spec;
    spec.serial = "QZBENCH-DDS";
    qzsim::attach(spec);
    const int id = qz_init(spec.serial.c_str(), false, false, false, false);
    std::unique_ptr<SubscriberProcess> subscriber;
    std::unique_ptr<qzbridge::Publisher> publisher;
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    if (publish) {
      if (popper == Popper::kPublisher) subscriber = std::make_unique<SubscriberProcess>(ns, log);
      qzbridge::PublishOptions po;
      po.domain = bench_domain();
      po.network = loopback();
      po.ns = ns;
      publisher = std::make_unique<qzbridge::Publisher>(id, spec.serial, std::vector<std::string>(std::begin(kStems), std::end(kStems)), po);
      std::string error;
      if (!publisher->open(error) || (subscriber && !wait_for_match(*publisher))) {
        state.SkipWithError(error.c_str());
        return;
      }
      start_streams(id);
      publisher->start();
    } else {
      qz_enable_queue(id, jb_qz::QZ_STREAM_IMU_SENSOR, 4096);
      qz_enable_queue(id, jb_qz::QZ_STREAM_COLOR_CAMERA, 8);
      start_streams(id);
      drains.emplace_back([&] {
        std::vector<QZ_REC(ImuData)> records(256);
        while (qz_pop_imu_sensor_data(id, records.data(), nullptr, 256, 50) >= 0) {}
      });
      drains.emplace_back([&] {
        QZ_REC(ColorImageDataRef) ref[8];
        while (qz_pop_color_camera_data_ref(id, ref, nullptr, 8, 50) >= 0) {}
      });
    }
    qz::Imu imu{};
    imu.accelerometer[2] = 9.81;
    qz::ColorImage frame;
    frame.format = qz::COLOR_FORMAT_RGB;
    frame.width = 1280;
    frame.height = 720;
    frame.data = qzsim::make_buffer(1280 * 720 * 3, 0x5a);
    frame.dataSize = 1280 * 720 * 3;
    std::vector<double> waits;
    waits.reserve(kDeliveries);
    Clock::time_point next = Clock::now();
    for (int k = 0; k < kDeliveries; ++k) {
      imu.timestamp = k * 1e-3;
      imu.hostTimestamp = int64_t{k} * 1000000;
      const Clock::time_point t0 = Clock::now();
      qzsim::deliver(spec.serial, qzsim::Kind::IMU_SENSOR, imu);
      waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (k % 33 == 0) {
        frame.timestamp = imu.timestamp;
        frame.hostTimestamp = imu.hostTimestamp;
        qzsim::deliver(spec.serial, qzsim::Kind::COLOR_CAMERA, frame);
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    stop_streams(id);
    if (publisher) publisher->finish();
    for (auto& t : drains) t.join();
    qz_uninit(id);
    if (subscriber) subscriber->wait();
    std::filesystem::remove(log);
    state.counters["store_p50_us"] = percentile(waits, 0.50);
    state.counters["store_p99_us"] = percentile(waits, 0.99);
  }
}

BENCHMARK(dds_publish)->Name("dds/publish_imu_colour")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(dds_bare)->Name("dds/bare_cyclone_same_sizes")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dds_store, without, Popper::kDiscard)
    ->Name("dds/store_popped_and_dropped")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dds_store, with, Popper::kPublisher)
    ->Name("dds/store_published")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dds_store, no_reader, Popper::kPublisherNoReader)
    ->Name("dds/store_published_no_reader")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qzbench
