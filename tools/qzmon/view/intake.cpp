/*
 * Turns bytes from non-blocking sockets into whole, bounded HTTP requests and passes them to
 * worker threads. A Connection travels by unique_ptr: adopt() puts it in inbox_, read_loop() takes
 * it into waiting_, advance() moves it to ready_ once its scanner reports Done, and work() serves
 * it and returns it to inbox_ if it may carry another request. One thread holds it at a time, so
 * its fields need no lock; mutex_ guards the two queues, and wake_fd_ gets the reader out of
 * poll(). stop(), which the destructor also runs, joins the threads.
 */
#include "intake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qzview {
namespace {

using Clock = std::chrono::steady_clock;

// A refused request's client may still be sending; its bytes are read and
// dropped for a little while, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr std::size_t kChunkLineMax = 1024;  // a chunk's size line with its extensions
constexpr unsigned kRequestsPerConnection = 1000;

// Only `a` is folded to lower case, so `b` must be given in lower case or it cannot match.
bool same_name(const char* a, std::size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A-Z onto a-z ('A' 0x41 becomes 0x61) and brings no other byte into that
  // range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so a zero byte has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Bytes from 0x80 up pass, which is why callers cast to unsigned char first; a CR inside a line
// does not.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Best effort: the socket is non-blocking and the answer small.
void send_now(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default would end the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string plain_answer(int status, const std::string& text) {
  const std::string body = text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n" + body;
}

// ---- one request ------------------------------------------------------------------------

std::size_t RequestScanner::raw_body_limit() const {
  // Chunk framing around the bytes: generous for any sender that is not
  // trying to make the framing itself the payload.
  return 2 * limits_.max_body + 4096;
}

// The extra byte keeps recv() from being asked for zero bytes, whose result of 0 would look like a
// closed peer. A buffer this full has passed the head limit or the raw body limit, so scan() no
// longer answers More. With the default limits it is 32768 + 36864 + 1 = 69633 bytes.
std::size_t RequestScanner::capacity() const { return limits_.max_head + raw_body_limit() + 1; }

// A non-zero status_ also latches the refusal: scan() returns Refused from then on, until reset().
RequestScanner::State RequestScanner::refuse(int status, const char* reason) {
  status_ = status;
  reason_ = reason;
  return State::Refused;
}

// Positions are kept as offsets into `in`, so between calls the caller may only append to it. Once
// bytes are erased from the front, reset() must come before the next scan.
RequestScanner::State RequestScanner::scan(const std::string& in) {
  if (done_) return State::Done;
  if (status_ != 0) return State::Refused;
  if (!head_done_) {
    for (;;) {
      const std::size_t nl = in.find('\n', line_start_);
      if (nl == std::string::npos) break;
      // The first test keeps in[nl - 1] from reading before the buffer when its very first byte is
      // LF.
      if (nl == line_start_ || in[nl - 1] != '\r') return refuse(400, "bad request: lines end with CR LF");
      const std::size_t length = nl - 1 - line_start_;
      if (length == 0) {
        if (lines_.empty()) return refuse(400, "bad request");
        // For "GET / HTTP/1.1" and an empty line, the first LF is at 15 and line_start_ becomes
        // 16; the next LF is at 17, the length is 17 - 1 - 16 = 0, and head_end_ is 18.
        head_end_ = nl + 1;
        head_done_ = true;
        break;
      }
      lines_.emplace_back(line_start_, length);
      // The request line, then the header lines.
      if (lines_.size() > limits_.max_header_lines + 1) return refuse(431, "request has too many header lines");
      line_start_ = nl + 1;
    }
    if (!head_done_) {
      if (in.size() > limits_.max_head) return refuse(431, "request head too large");
      return State::More;
    }
    // One read can bring the end of the head together with body bytes, so a finished head is
    // measured by head_end_ and not by in.size().
    if (head_end_ > limits_.max_head) return refuse(431, "request head too large");
    const State state = parse_head(in);
    if (state != State::More) return state;
  }
  return scan_body(in);
}

// Checks the head and rebuilds it in request_ line by line. More means that nothing was refused
// and the body can be scanned; the framing is settled only after the last header, so header order
// does not matter.
RequestScanner::State RequestScanner::parse_head(const std::string& in) {
  int lengths = 0, codings = 0;
  bool chunked = false;
  const auto [first, first_length] = lines_.front();
  for (std::size_t k = 0; k < first_length; ++k)
    if (!is_field_char(static_cast<unsigned char>(in[first + k])) || in[first + k] == '\t')
      return refuse(400, "bad request");
  request_.assign(in, first, first_length);
  request_ += "\r\n";
  for (std::size_t n = 1; n < lines_.size(); ++n) {
    const auto [at, length] = lines_[n];
    const char* line = in.data() + at;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon || colon == line) return refuse(400, "bad request: a header line without a name");
    const std::size_t name_length = static_cast<std::size_t>(colon - line);
    // A space is no token character, so this also refuses a blank before the colon and a folded
    // line that starts with white space.
    for (std::size_t k = 0; k < name_length; ++k)
      if (!is_token_char(static_cast<unsigned char>(line[k]))) return refuse(400, "bad request: a malformed header name");
    // [v, end) shrinks to the value without surrounding blanks: for "Host:  a " it goes from [5,
    // 9) to [7, 8).
    std::size_t v = name_length + 1, end = length;
    for (std::size_t k = v; k < length; ++k)
      if (!is_field_char(static_cast<unsigned char>(line[k]))) return refuse(400, "bad request: a control character in a header");
    while (v < end && (line[v] == ' ' || line[v] == '\t')) ++v;
    while (end > v && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    const char* value = line + v;
    const std::size_t value_length = end - v;
    if (same_name(line, name_length, "content-length")) {
      if (++lengths > 1) return refuse(400, "bad request: more than one Content-Length");
      // Nineteen digits reach at most 10^19 - 1, below 2^64, so the sum in the loop cannot
      // overflow. Longer values are refused as too large, even if they are padded with zeros.
      if (value_length == 0 || value_length > 19) return value_length > 19 ? refuse(413, "request body too large")
                                                                           : refuse(400, "bad request: Content-Length");
      length_ = 0;
      for (std::size_t k = 0; k < value_length; ++k) {
        if (value[k] < '0' || value[k] > '9') return refuse(400, "bad request: Content-Length");
        length_ = length_ * 10 + static_cast<uint64_t>(value[k] - '0');
      }
    } else if (same_name(line, name_length, "transfer-encoding")) {
      // The whole value must be "chunked", so a list such as "gzip, chunked" is refused, as is a
      // second header of this name.
      if (++codings > 1 || !same_name(value, value_length, "chunked"))
        return refuse(501, "not implemented: the only transfer coding taken is chunked");
      chunked = true;
    } else if (same_name(line, name_length, "content-encoding")) {
      if (!same_name(value, value_length, "identity")) return refuse(415, "unsupported: request bodies are not decoded");
    } else if (same_name(line, name_length, "expect")) {
      if (!same_name(value, value_length, "100-continue")) return refuse(417, "expectation failed");
      continue_ = true;
      continue;  // answered here, not by the parser
    }
    request_.append(line, length);
    request_ += "\r\n";
  }
  request_ += "\r\n";
  // Two framings could place the end of the body, and so the start of the next request, at
  // different bytes.
  if (chunked && lengths) return refuse(400, "bad request: both Content-Length and Transfer-Encoding");
  if (chunked) {
    framing_ = Framing::Chunked;
  } else if (lengths) {
    if (length_ > limits_.max_body) return refuse(413, "request body too large");
    framing_ = Framing::Length;
  }
  pos_ = head_end_;
  return State::More;
}

// Moves pos_ over the body as far as the received bytes allow. Without a framing header the
// request ends with its head, and whatever follows belongs to the next one.
RequestScanner::State RequestScanner::scan_body(const std::string& in) {
  const auto finish = [&](std::size_t end) {
    // A chunked body is copied with its size lines still in place, so request_ stays consistent
    // with the Transfer-Encoding header it carries.
    request_.append(in, head_end_, end - head_end_);
    used_ = end;
    done_ = true;
    lines_.clear();
    return State::Done;
  };
  switch (framing_) {
    case Framing::None:
      return finish(head_end_);
    case Framing::Length:
      if (in.size() - head_end_ < length_) return State::More;
      return finish(head_end_ + static_cast<std::size_t>(length_));
    case Framing::Chunked:
      break;
  }
  for (;;) {
    // For "5\r\nhello\r\n0\r\n\r\n", pos_ counted from the body's start goes 3 (Size), 8 (Data),
    // 10 (DataEnd), 13 (Size, zero), and Last finishes at 15 with body_ at 5.
    switch (chunk_) {
      case Chunk::Size: {
        const std::size_t nl = in.find("\r\n", pos_);
        if (nl == std::string::npos) {
          if (in.size() - pos_ > kChunkLineMax) return refuse(400, "bad request: a chunk size line too long");
          goto more;
        }
        if (nl - pos_ > kChunkLineMax) return refuse(400, "bad request: a chunk size line too long");
        std::size_t k = pos_;
        uint64_t size = 0;
        for (; k < nl && hex_value(in[k]) >= 0; ++k) {
          // Eight hex digits stay below 2^32, so `size` cannot overflow; a ninth is refused even
          // after leading zeros.
          if (k - pos_ >= 8) return refuse(413, "request body too large");
          size = size * 16 + static_cast<uint64_t>(hex_value(in[k]));
        }
        if (k == pos_) return refuse(400, "bad request: a chunk without a size");
        if (k < nl && in[k] != ';') return refuse(400, "bad request: a malformed chunk size");
        for (; k < nl; ++k)
          if (!is_field_char(static_cast<unsigned char>(in[k]))) return refuse(400, "bad request: a malformed chunk size");
        // body_ never exceeds max_body, so the subtraction cannot wrap. With 16000 of 16384 bytes
        // taken, a chunk of 0x190 (400) is refused here, before its data is awaited.
        if (size > limits_.max_body - body_) return refuse(413, "request body too large");
        pos_ = nl + 2;
        if (size == 0) {
          chunk_ = Chunk::Last;
        } else {
          chunk_left_ = size;
          chunk_ = Chunk::Data;
        }
        break;
      }
      case Chunk::Data: {
        const uint64_t take = std::min<uint64_t>(in.size() - pos_, chunk_left_);
        pos_ += static_cast<std::size_t>(take);
        chunk_left_ -= take;
        body_ += take;
        if (chunk_left_ > 0) goto more;
        chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        if (in.size() - pos_ < 2) goto more;
        if (in.compare(pos_, 2, "\r\n") != 0) return refuse(400, "bad request: a chunk longer than its size");
        pos_ += 2;
        chunk_ = Chunk::Size;
        break;
      case Chunk::Last:
        // After the zero chunk only the empty line may follow; its two bytes may arrive in
        // separate reads.
        if (in.size() - pos_ < 2) goto more;
        if (in.compare(pos_, 2, "\r\n") != 0) return refuse(400, "bad request: trailers are not taken");
        return finish(pos_ + 2);
    }
  }
// Tiny chunks stay under max_body while their framing grows: a one-byte chunk takes six bytes
// ("1\r\nx\r\n"), so the raw size is bounded as well.
more:
  if (in.size() - head_end_ > raw_body_limit()) return refuse(413, "request body too large");
  return State::More;
}

// ---- connections ------------------------------------------------------------------------

struct Intake::Connection {
  explicit Connection(int f, const IntakeLimits& limits) : fd(f), scanner(limits) {}
  // Destroying the Connection is what closes the socket, so dropping the unique_ptr anywhere ends
  // the connection. An fd of -1 marks one that is already closed.
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::string in;  // received and not yet served
  RequestScanner scanner;
  std::string request;  // a whole request, while with a worker
  // Idle: since when; in a request: since its first byte; draining: since the answer.
  Clock::time_point since = Clock::now();
  // Initialised from `since`, so it must stay declared after it. Unlike `since` it never moves,
  // and read_loop() uses it to find the oldest connection.
  const Clock::time_point accepted = since;
  bool in_request = false;
  bool draining = false;
  bool continue_sent = false;
  std::size_t drained = 0;
  unsigned served = 0;
};

Intake::Intake(const IntakeLimits& limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Intake::~Intake() {
  stop();
  ::close(wake_fd_);
}

void Intake::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call does nothing, and after stop() the threads cannot be started again.
  if (started_ || stopping_) return;
  started_ = true;
  reader_ = std::thread([this] { read_loop(); });
  for (int k = 0; k < std::max(1, limits_.workers); ++k) workers_.emplace_back([this] { work(); });
}

void Intake::wake() {
  const uint64_t one = 1;
  ssize_t n;
  // Writes add to the eventfd's counter, so several wakes before the reader looks merge into one.
  do n = ::write(wake_fd_, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void Intake::adopt(int fd) {
  // Takes ownership before anything else, so that each way out of this function leaves the socket
  // with an owner.
  auto c = std::make_unique<Connection>(fd, limits_);
  if (stopping_) return;  // closed by the destructor
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back(std::move(c));
  }
  // Must follow the push: a reader woken earlier could find inbox_ empty and sleep again for up to
  // about a second.
  wake();
}

void Intake::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the notification. stop() must not be called from within serve_, since a worker cannot
    // join itself.
    stopping_ = true;
  }
  ready_changed_.notify_all();
  wake();
  if (reader_.joinable()) reader_.join();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.clear();
  ready_.clear();
}

// Closes only the sending side: the client sees the end of the answer while read_loop() goes on
// reading what it still sends. Resetting `since` starts the drain time.
void Intake::refuse(Connection& c, int status, const char* reason) {
  send_now(c.fd, plain_answer(status, reason));
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.in.clear();
  c.in.shrink_to_fit();
  c.since = Clock::now();
}

// Scans what the connection holds: hands a whole request to the workers,
// answers a refused one, or leaves it waiting for more.
void Intake::advance(std::unique_ptr<Connection>& slot) {
  Connection& c = *slot;
  switch (c.scanner.scan(c.in)) {
    case RequestScanner::State::More:
      if (c.scanner.wants_continue() && !c.continue_sent) {
        send_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        c.continue_sent = true;
      }
      return;
    case RequestScanner::State::Refused:
      refuse(c, c.scanner.status(), c.scanner.reason());
      return;
    case RequestScanner::State::Done:
      break;
  }
  c.request = c.scanner.request();
  // Bytes past this request are the start of the next one and stay in the buffer while the worker
  // serves.
  c.in.erase(0, c.scanner.used());
  std::unique_lock<std::mutex> lock(mutex_);
  if (ready_.size() >= static_cast<std::size_t>(std::max(1, limits_.max_waiting))) {
    // Released first, so that sending the answer does not hold up the workers.
    lock.unlock();
    refuse(c, 503, "busy: too many requests waiting");
    return;
  }
  // From here the slot is null and a worker may already own the connection, so `c` must not be
  // touched again.
  ready_.push_back(std::move(slot));
  lock.unlock();
  ready_changed_.notify_one();
}

// Reports the end of a connection through its fields: fd becomes -1 when the peer closes or recv()
// fails, and `draining` falls back to false when a drain is over. read_loop() tests for both.
void Intake::on_readable(Connection& c) {
  char buffer[16384];
  if (c.draining) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0 || (c.drained += static_cast<std::size_t>(n)) > kDrainBytes) c.draining = false, c.since = {};
    return;
  }
  const std::size_t room = c.scanner.capacity() - std::min(c.in.size(), c.scanner.capacity());
  const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  // Later bytes do not move `since`, so sending slowly does not extend the request's time.
  if (!c.in_request) {
    c.in_request = true;
    c.since = Clock::now();
  }
  c.in.append(buffer, static_cast<std::size_t>(n));
}

void Intake::read_loop() {
  std::vector<pollfd> polled;
  while (!stopping_) {
    {
      std::vector<std::unique_ptr<Connection>> arrived;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the lock is free during the scan; advance() locks mutex_ itself and
        // would deadlock if it were still held.
        arrived.swap(inbox_);
      }
      for (auto& c : arrived) {
        waiting_.push_back(std::move(c));
        // Back from a worker with the next request already received.
        if (!waiting_.back()->in.empty()) advance(waiting_.back());
      }
    }
    // Beyond the bound, a refused connection goes first, then the one
    // connected longest: a new client, whose request comes at once, stays.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), nullptr), waiting_.end());
    while (waiting_.size() > static_cast<std::size_t>(std::max(1, limits_.max_waiting))) {
      const auto rank = [](const std::unique_ptr<Connection>& c) {
        // Pairs compare by the first member, then the second: draining connections (0) sort before
        // the others (1), and within each group the earliest accepted comes first.
        return std::make_pair(c->draining ? 0 : 1, c->accepted);
      };
      auto victim = std::min_element(waiting_.begin(), waiting_.end(),
                                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
      waiting_.erase(victim);
    }

    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& c : waiting_) {
      const Clock::time_point due = c->since + (c->draining     ? std::chrono::duration_cast<Clock::duration>(kDrainTime)
                                                : c->in_request ? limits_.request_timeout
                                                                : limits_.idle_timeout);
      next = std::min(next, due);
    }
    // Entry 0 is the wake descriptor and entry k + 1 belongs to waiting_[k]. Until the events are
    // handled, slots are therefore only emptied, and the erase at the top of the next round
    // removes them.
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& c : waiting_) polled.push_back(pollfd{c->fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The cast to milliseconds rounds down, so with 0.6 ms left poll() would return at once, again
    // and again; the added 1 prevents that. The max keeps a passed deadline from giving a negative
    // time, which means waiting without end.
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
    if (ready < 0 && errno != EINTR) break;
    if (polled[0].revents) {
      uint64_t count;
      // Reading resets the counter; left unread, it would make each later poll() return
      // immediately.
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
    }
    if (stopping_) break;
    const std::size_t polled_count = polled.size() - 1;
    for (std::size_t k = 0; k < polled_count; ++k) {
      std::unique_ptr<Connection>& slot = waiting_[k];
      if (polled[k + 1].revents == 0) continue;
      // Noted beforehand because on_readable() signals a finished drain by clearing the flag,
      // which afterwards looks like a connection that never drained.
      const bool was_draining = slot->draining;
      on_readable(*slot);
      if (slot->fd < 0 || (was_draining && !slot->draining)) {
        slot.reset();
        continue;
      }
      if (!slot->draining) advance(slot);
    }
    const Clock::time_point after = Clock::now();
    for (auto& slot : waiting_) {
      // Empty slots are connections closed above or handed to a worker.
      if (!slot) continue;
      Connection& c = *slot;
      if (c.draining) {
        if (after - c.since >= kDrainTime) slot.reset();
      } else if (c.in_request) {
        if (after - c.since >= limits_.request_timeout) {
          send_now(c.fd, plain_answer(408, "request timed out: a request must arrive whole within " +
                                               std::to_string(limits_.request_timeout.count()) + " ms"));
          slot.reset();
        }
      } else if (after - c.since >= limits_.idle_timeout) {
        slot.reset();
      }
    }
  }
  waiting_.clear();
}

void Intake::work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_changed_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      // Stopping takes precedence over queued requests; those left in ready_ are closed by stop().
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    const std::string request = std::move(c->request);
    // served is raised only when serve_ allows another request. The 1000th brings it to 1000,
    // which fails the test and closes the connection.
    const bool again = serve_(c->fd, request, stopping_) && ++c->served < kRequestsPerConnection;
    if (!again || stopping_) continue;  // closed with `c`
    // The old offsets refer to bytes already erased; what remains in `in` starts again at 0.
    c->scanner.reset();
    c->continue_sent = false;
    // Bytes already received count as a request begun, so the request time-out applies from now
    // instead of the idle one.
    c->in_request = !c->in.empty();
    c->since = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) continue;
      inbox_.push_back(std::move(c));
    }
    wake();
  }
}

}  // namespace qzview
