/*
 * Writes the tool's own text to private copies of stdout and stderr, and turns what arrives on the
 * public descriptors into lines that can be dropped, held or forwarded. init_output() makes those
 * copies, so it has to run before anything redirects descriptors 1 or 2. A Capture replaces a
 * descriptor with a pipe that is read only when drain() runs or the capture ends; StderrFilter and
 * HeldErrors differ just in the handler they give it. The rest builds strings, both printf-style
 * and JSON.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "signals.h"

namespace qzmon {

namespace {
// Plain 1 and 2 serve until init_output() runs, and afterwards if duplicating fails.
int real_out = STDOUT_FILENO;
int real_err = STDERR_FILENO;
std::string* sink = nullptr;
}  // namespace

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up its argument list, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  std::string text;
  // The result excludes the terminating NUL, so 1024 characters already miss the 1024-byte buffer:
  // the string grows to 1025, is filled, then trimmed to 1024. A formatting error gives an empty
  // string.
  if (n >= 0 && static_cast<std::size_t>(n) >= sizeof buffer) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(buffer, static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

namespace {
// Continues after partial writes and interrupted calls; any other error, or a write of zero bytes,
// ends it with false.
bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool write_fd_line(int fd, const std::string& text) {
  std::string line = text;
  line += '\n';
  return write_all(fd, line.data(), line.size());
}

void init_output() {
  // Duplicates close on exec and stay valid whatever is dup2()ed onto 1 and 2.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out >= 0) real_out = out;
  if (err >= 0) real_err = err;
}

// Needs init_output() first: with real_out still being descriptor 1, out_text() would end up on
// stderr too.
void keep_stdout_for_data() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }

void fail_line(const std::string& text) { write_fd_line(real_err, "qzmon: " + text); }

void out_text(const std::string& text) {
  if (sink) {
    *sink += text;
    return;
  }
  if (!write_all(real_out, text.data(), text.size())) g_stop = 1;  // nobody reads any more
}

void out_to_string(std::string* text) { sink = text; }

bool out_is_string() { return sink != nullptr; }

bool stdout_is_terminal() { return ::isatty(real_out) == 1; }

int terminal_columns() {
  if (!stdout_is_terminal()) return 0;
  struct winsize size {};
  if (::ioctl(real_out, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  // Used when the terminal reports no width; text that is not a number becomes 0 and falls through
  // to 80.
  const char* columns = std::getenv("COLUMNS");
  const int n = columns ? std::atoi(columns) : 0;
  return n > 0 ? n : 80;
}

Capture::Capture(int fd, LineHandler on_line) : fd_(fd), on_line_(std::move(on_line)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  // On failure read_ stays -1, so drain() and the destructor do nothing, and pass() writes to the
  // untouched descriptor.
  if (saved_ < 0 || ::dup2(fds[1], fd_) < 0) {
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // dup2 clears close-on-exec on fd_; the write end stays non-blocking, so a
  // full pipe drops lines instead of stalling the library.
  ::close(fds[1]);
  read_ = fds[0];
}

Capture::~Capture() {
  if (read_ < 0) return;
  // Text still buffered in stdio must enter the pipe before the descriptor is restored. The second
  // drain picks up what was written between the first one and the restore, and a last line without
  // a newline is then handed over as well.
  std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
  drain();
  ::dup2(saved_, fd_);
  drain();
  if (!partial_.empty()) {
    std::string rest;
    rest.swap(partial_);
    on_line_(*this, rest);
  }
  ::close(read_);
  ::close(saved_);
}

void Capture::drain() {
  if (read_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    // The pipe is non-blocking, so an empty one ends the loop instead of waiting.
    if (n <= 0) break;
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // After "ab\ncd" the handler gets "ab", and "cd" waits in partial_ for its newline.
    while ((end = partial_.find('\n')) != std::string::npos) {
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      on_line_(*this, line);
    }
  }
}

void Capture::pass(const std::string& line) { write_fd_line(saved_ >= 0 ? saved_ : fd_, line); }

StderrFilter::StderrFilter()
    : capture_(STDERR_FILENO, [](Capture& self, const std::string& line) {
        static const std::string kNoData = "not started or no data received yet.";
        // Compares only the end of the line, so any prefix is accepted.
        if (line.size() >= kNoData.size() &&
            line.compare(line.size() - kNoData.size(), kNoData.size(), kNoData) == 0)
          return;
        self.pass(line);
      }) {}

// The handler stores into lines_, which is declared before capture_ and therefore outlives it,
// even while the capture's destructor delivers its last lines.
HeldErrors::HeldErrors()
    : capture_(STDERR_FILENO, [this](Capture&, const std::string& line) { lines_.push_back(line); }) {}

HeldErrors::~HeldErrors() {
  capture_.drain();
  for (const std::string& line : lines_) capture_.pass(line);
  lines_.clear();
}

std::string HeldErrors::take() {
  capture_.drain();
  std::string joined;
  for (const std::string& line : lines_) joined += (joined.empty() ? "" : "; ") + line;
  lines_.clear();
  return joined;
}

std::string with_reason(const std::string& what, const std::string& reason, int code) {
  return reason.empty() ? format("%s (code %d)", what.c_str(), code) : what + ": " + reason;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  // The longest shortest-form double takes 24 characters, so 32 always suffice.
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string json_string(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      text += '\\';
      // Without the unsigned cast below, bytes from 0x80 up could be negative and pass for control
      // characters; they are copied unchanged.
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      text += format("\\u%04x", c);
    } else {
      text += c;
    }
  }
  return text + "\"";
}

}  // namespace qzmon
