#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "signals.h"

namespace qzmon {

namespace {
int stderr_fd = STDERR_FILENO;  // the real stderr, also while the library's is filtered
}  // namespace

std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

void write_fd_line(int fd, const std::string& text) {
  std::string line = text;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fail_line(const std::string& text) { write_fd_line(stderr_fd, "qzmon: " + text); }

void out_text(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) g_stop = 1;  // nobody reads any more
}

StderrFilter::StderrFilter() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  saved_ = ::dup(STDERR_FILENO);
  if (saved_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // Non-blocking on both ends: a full pipe drops lines, it never stalls the library.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  read_ = fds[0];
  stderr_fd = saved_;
}

StderrFilter::~StderrFilter() {
  if (read_ < 0) return;
  drain();
  ::dup2(saved_, STDERR_FILENO);
  drain();
  if (!partial_.empty()) pass(partial_);
  ::close(read_);
  ::close(saved_);
  stderr_fd = STDERR_FILENO;
}

void StderrFilter::drain() {
  if (read_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) break;
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = partial_.find('\n')) != std::string::npos) {
      pass(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
}

void StderrFilter::pass(const std::string& line) {
  static const std::string kNoData = "not started or no data received yet.";
  if (line.size() >= kNoData.size() && line.compare(line.size() - kNoData.size(), kNoData.size(), kNoData) == 0)
    return;
  write_fd_line(saved_, line);
}

std::string json_number(double value) { return std::isfinite(value) ? format("%.17g", value) : "null"; }

std::string json_string(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      text += '\\';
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
