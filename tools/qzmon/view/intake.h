// How the viewer takes requests off its connections, in front of cpp-httplib.
//
// cpp-httplib reads a request on the worker that serves it, with a time-out
// per read only: a client that sends a byte now and then holds that worker
// for ever, a head may grow without bound, and a chunked body passes the body
// limit. Here one thread reads every connection without blocking and hands a
// worker only a whole request, checked against the bounds below; the worker
// gives it to cpp-httplib's parser and router from memory. So:
//  - the head (request line and header lines) is bounded in bytes and lines,
//    the body in bytes however it is framed, each while it is read;
//  - a request must arrive whole within a time-out from its first byte, and a
//    connection with no request begun is closed after an idle time-out;
//  - slow senders hold no worker at all, and those that wait are bounded in
//    number (beyond it the longest waiting is dropped);
//  - a stop ends every connection at once, whatever its client does.
#ifndef QZVIEW_INTAKE_H
#define QZVIEW_INTAKE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzview {

struct IntakeLimits {
  std::size_t max_head = 32 * 1024;
  std::size_t max_header_lines = 100;
  std::size_t max_body = 16 * 1024;
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds write_timeout{5000};
  int workers = 32;
  int max_waiting = 128;
};

// Finds where one request at the front of a connection's bytes ends, and
// whether it keeps to the bounds. Fed the growing bytes again and again; it
// resumes where it stopped.
class RequestScanner {
 public:
  enum class State { More, Done, Refused };
  explicit RequestScanner(const IntakeLimits& limits) : limits_(limits) {}

  State scan(const std::string& in);
  void reset() { *this = RequestScanner(limits_); }

  // Refused: the status to answer and its text (never taken from the request).
  int status() const { return status_; }
  const char* reason() const { return reason_; }
  // Done: the bytes for the parser (the head without Expect, then the body
  // as sent) and how many bytes of `in` the request took.
  const std::string& request() const { return request_; }
  std::size_t used() const { return used_; }
  // The head asked for "100 Continue" and the body is still to come.
  bool wants_continue() const { return continue_ && !done_; }
  // Bytes a connection buffers at most for one request.
  std::size_t capacity() const;

 private:
  enum class Framing { None, Length, Chunked };
  enum class Chunk { Size, Data, DataEnd, Last };
  State refuse(int status, const char* reason);
  State parse_head(const std::string& in);
  State scan_body(const std::string& in);
  std::size_t raw_body_limit() const;

  IntakeLimits limits_;
  // Head.
  bool head_done_ = false;
  std::size_t line_start_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> lines_;  // offset, length without CRLF
  std::size_t head_end_ = 0;
  bool continue_ = false;
  // Body.
  Framing framing_ = Framing::None;
  uint64_t length_ = 0;
  Chunk chunk_ = Chunk::Size;
  std::size_t pos_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t body_ = 0;
  // Result.
  bool done_ = false;
  int status_ = 0;
  const char* reason_ = "";
  std::string request_;
  std::size_t used_ = 0;
};

// The connections: adopted from the accept loop, read on one thread, served
// by `limits.workers` threads through `serve`, which answers one request
// read from `request` and written to `fd`, and says whether the connection
// may carry another.
class Intake {
 public:
  using Serve = std::function<bool(int fd, const std::string& request, const std::atomic<bool>& stopping)>;
  Intake(const IntakeLimits& limits, Serve serve);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  void start();
  // Takes the accepted socket (closed here when stopping).
  void adopt(int fd);
  // Closes every connection, at once for those that wait and after the
  // current write for those being served, and joins the threads.
  void stop();
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  struct Connection;
  void read_loop();
  void work();
  void on_readable(Connection& c);
  void advance(std::unique_ptr<Connection>& slot);
  void refuse(Connection& c, int status, const char* reason);
  void wake();

  const IntakeLimits limits_;
  const Serve serve_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  std::thread reader_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::vector<std::unique_ptr<Connection>> inbox_;  // new, or back from a worker
  std::deque<std::unique_ptr<Connection>> ready_;   // a whole request each, for the workers
  bool started_ = false;

  std::vector<std::unique_ptr<Connection>> waiting_;  // reader thread only
};

// A response text the intake writes itself ("HTTP/1.1 431 ...", closing).
std::string plain_answer(int status, const std::string& text);

}  // namespace qzview

#endif  // QZVIEW_INTAKE_H
