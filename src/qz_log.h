// The library's diagnostic lines: built whole, then written at once (to the
// program's log handler, or to the standard stream) by emit_line.
#ifndef QZ_LOG_H
#define QZ_LOG_H

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "qzlib.h"

namespace jb_qz {
namespace detail {

// Builds one diagnostic line. Up to 4 KiB it lives on the stack and nothing
// is allocated, so it is safe on getter paths and inside exception handlers;
// a longer line (a long device-information value or serial number) moves to
// the heap and is written whole. Only if that allocation fails is the line
// cut, and then it ends in "..." rather than silently.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() {
    if (text_ != inline_) std::free(text_);
  }

  void add(std::string_view text) noexcept {
    if (cut_) return;
    if (!reserve(text.size())) {
      text = text.substr(0, capacity_ - kTail - size_);
      cut_ = true;
    }
    std::memcpy(text_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void add(const char* text) noexcept { add(std::string_view(text ? text : "")); }
  void add(const std::string& text) noexcept { add(std::string_view(text)); }
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  void add(Int value) noexcept {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // Ends the line with a newline; a NUL follows it (not counted), so the
  // text can also be handed on as a C string.
  char* line() noexcept {
    if (cut_) {
      const std::size_t mark = std::min<std::size_t>(3, size_);
      std::memset(text_ + size_ - mark, '.', mark);
    }
    text_[size_] = '\n';
    text_[size_ + 1] = '\0';
    return text_;
  }
  // Bytes of the ended line, the newline included.
  std::size_t size() const noexcept { return size_ + 1; }

 private:
  static constexpr std::size_t kTail = 2;  // room for the newline and the NUL

  bool reserve(std::size_t more) noexcept {
    if (more <= capacity_ - kTail - size_) return true;
    if (more > (std::numeric_limits<std::size_t>::max() - kTail) / 2 - size_) return false;
    const std::size_t want = std::max(capacity_ * 2, size_ + more + kTail);
    char* bigger = static_cast<char*>(std::malloc(want));
    if (!bigger) return false;
    std::memcpy(bigger, text_, size_);
    if (text_ != inline_) std::free(text_);
    text_ = bigger;
    capacity_ = want;
    return true;
  }

  char inline_[4096];
  char* text_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t size_ = 0;
  bool cut_ = false;
};

// Writes one ended line (text[size - 1] == '\n', text[size] == '\0') to the
// log handler the program set (qz_set_log_handler), or else to `stream` with a
// single write(2) after flushing the stream's pending stdio output, so lines
// from concurrent threads never interleave and keep the order a caller
// expects. Lines below the minimum level (qz_set_log_level) are dropped.
// Allocates nothing; defined in the library, so every line of the process
// meets the same handler.
void emit_line(int level, std::FILE* stream, char* text, std::size_t size) noexcept;

// The texts of the lines are part of the interface and never change. A line
// the library adds beyond them follows the same form: progress on stdout
// ("<Name> initialized."), failures on stderr as "<entry point or object>
// failed: <reason>" (the reason the exception's own text, or "unknown
// exception"), or as a sentence ending in a full stop, and never with a
// prefix of its own.
//
// The standard stream's level: progress on stdout, failures on stderr.
inline int level_of(std::FILE* stream) noexcept { return stream == stdout ? QZ_LOG_INFO : QZ_LOG_ERROR; }

template <typename... Pieces>
void write_line(std::FILE* stream, const Pieces&... pieces) noexcept {
  LineBuffer buffer;
  (buffer.add(pieces), ...);
  char* text = buffer.line();
  emit_line(level_of(stream), stream, text, buffer.size());
}

template <typename... Pieces>
void info_line(const Pieces&... pieces) {
  write_line(stdout, pieces...);
}
template <typename... Pieces>
void error_line(const Pieces&... pieces) {
  write_line(stderr, pieces...);
}

// One line naming what `failure` threw: `head`, its text, then `tail`.
template <typename... Tail>
void failure_line(const std::exception_ptr& failure, const char* head, const Tail&... tail) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    error_line(head, e.what(), tail...);
  } catch (...) {
    error_line(head, "unknown exception", tail...);
  }
}

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_LOG_H
