// printf into a std::string, for the bridge's log lines.
#ifndef QZBRIDGE_FORMAT_H
#define QZBRIDGE_FORMAT_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace qzbridge {

// At most 511 characters: a log line's words, never its payload.
inline std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

}  // namespace qzbridge

#endif  // QZBRIDGE_FORMAT_H
