// Shared pieces of the load tests: the run length, violation collection for
// worker threads, and the checker of the lines written under load.
#ifndef QZ_STRESS_SUPPORT_H
#define QZ_STRESS_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz_streams.h"

namespace qzstress {

// Seconds a load test runs: QZ_STRESS_SECONDS, else `fallback` (20 unless
// the test says otherwise).
inline double stress_seconds(double fallback = 20.0) {
  const char* text = std::getenv("QZ_STRESS_SECONDS");
  const double seconds = text ? std::atof(text) : fallback;
  return seconds > 0 ? seconds : fallback;
}

// Lets a load run for `seconds`, then on until `covered()` says every part of
// it has done its work at least once: on a starved two-core sanitizer run some
// threads get their first turns late. At most `give_up` seconds in all, so
// that a part which never gets going fails the test's own checks instead of
// hanging it. A healthy run is covered long before its seconds are over.
inline void run_load(double seconds, const std::function<bool()>& covered, double give_up = 120.0) {
  using Clock = std::chrono::steady_clock;
  const auto at_most = std::chrono::duration<double>(std::max(seconds, give_up));
  const Clock::time_point last = Clock::now() + std::chrono::duration_cast<Clock::duration>(at_most);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  while (!covered() && Clock::now() < last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- violations --------------------------------------------------------------------
//
// Worker threads never call gtest: they count what went wrong and keep the
// first messages; the test thread reports them once everything is joined.
class Violations {
 public:
  template <typename... Parts>
  void add(const Parts&... parts) {
    if (count_.fetch_add(1) >= kKept) return;
    std::string text;
    (text += ... += to_text(parts));
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::move(text));
  }
  long count() const { return count_.load(); }
  std::string summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : kept_) text += "  " + line + "\n";
    return text;
  }

 private:
  static constexpr long kKept = 25;
  static std::string to_text(const std::string& s) { return s; }
  static std::string to_text(const char* s) { return s; }
  template <typename Number>
  static std::string to_text(Number n) {
    return std::to_string(n);
  }
  std::atomic<long> count_{0};
  std::mutex mutex_;
  std::vector<std::string> kept_;
};

// ---- output under load --------------------------------------------------------------------
//
// While the load runs, fd 1 and fd 2 go to pipes drained by one thread that
// checks each line is one whole line of a known form.
class LineWatch {
 public:
  // `serial`: the device whose opening lines may appear. `also`: further
  // lines a test expects (stream 0 stdout, 1 stderr).
  using Extra = std::function<bool(int stream, const std::string& line)>;
  LineWatch(Violations& violations, std::string serial, Extra also = nullptr)
      : violations_(violations), serial_(std::move(serial)), also_(std::move(also)) {
    for (const char* name : kNames) names_.emplace_back(name);
  }

  void start() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < 2; ++k) {
      int fds[2];
      if (::pipe(fds) != 0) std::abort();
      saved_[k] = ::dup(k + 1);
      ::dup2(fds[1], k + 1);
      ::close(fds[1]);
      read_[k] = fds[0];
    }
    thread_ = std::thread([this] { drain(); });
  }

  void stop() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < 2; ++k) {
      ::dup2(saved_[k], k + 1);  // drops the last write end: the drain sees the end
      ::close(saved_[k]);
    }
    thread_.join();
    for (int k = 0; k < 2; ++k) ::close(read_[k]);
  }

  long lines(int stream) const { return lines_[stream]; }

 private:
  static constexpr const char* kNames[] = {
#define QZS_NAME(stem, ENUM, name, start) name,
      QZ_STREAM_TABLE(QZS_NAME)
#undef QZS_NAME
  };

  static bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  static bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
  static bool is_number(const std::string& s, std::size_t from) {
    if (from >= s.size()) return false;
    if (s[from] == '-') ++from;
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  }
  bool is_name_then(const std::string& line, const std::string& tail) const {
    for (const auto& name : names_)
      if (line == name + tail) return true;
    return false;
  }

  bool known(int stream, const std::string& line) const {
    if (stream == 0) {
      if (is_name_then(line, " initialized.") || is_name_then(line, " uninitialized.")) return true;
      if (starts_with(line, "qzdevice destroy with id ")) return is_number(line, 25);
      if (line == "Initializing device with serial number: " + serial_) return true;
      if (line == "*************** Device Info ***************" || line == std::string(43, '*')) return true;
      return starts_with(line, "* ") && line.find(" : ") != std::string::npos;
    }
    if (starts_with(line, "Invalid instance_id: ")) return is_number(line, 21);
    if (ends_with(line, " not started or no data received yet.")) return line.size() < 80;
    if (line == "SLAM not initialized." || line == "Device not initialized.") return true;
    return is_name_then(line, " not started");
  }

  void drain() {
    std::string partial[2];
    char chunk[65536];
    pollfd fds[2] = {{read_[0], POLLIN, 0}, {read_[1], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
        if (n <= 0) {
          fds[k].fd = -1;
          --open;
          continue;
        }
        partial[k].append(chunk, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = partial[k].find('\n', begin)) != std::string::npos; begin = end + 1) {
          const std::string line = partial[k].substr(begin, end - begin);
          ++lines_[k];
          if (!known(k, line) && !(also_ && also_(k, line))) violations_.add(k == 0 ? "stdout" : "stderr", " line not expected: '", line, "'");
        }
        partial[k].erase(0, begin);
      }
    }
    for (int k = 0; k < 2; ++k)
      if (!partial[k].empty()) violations_.add("unterminated line: '", partial[k], "'");
  }

  Violations& violations_;
  std::string serial_;
  Extra also_;
  std::vector<std::string> names_;
  int saved_[2] = {-1, -1};
  int read_[2] = {-1, -1};
  long lines_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace qzstress

#endif  // QZ_STRESS_SUPPORT_H
