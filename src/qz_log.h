// The library's diagnostic lines: built whole, then written at once (to the
// program's log handler, or to the standard stream) by emit_line.
#ifndef QZ_LOG_H
#define QZ_LOG_H

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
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
//
// Every piece is added with the bytes that could drive a terminal or end the
// line shown as \xNN (C0 controls, DEL, C1 controls, bytes that are not
// UTF-8): text from the device (its information, its serial number, an SDK
// message) stays one line of one event, and cannot clear a screen or set a
// window's title. The library's own texts have none of them.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() {
    if (text_ != inline_) std::free(text_);
  }

  void add(std::string_view text) noexcept {
    std::size_t run = 0;  // bytes from `text`'s start that are shown as they are
    while (run < text.size()) {
      const std::size_t safe = shown_as_is(text, run);
      if (safe > 0) {
        run += safe;
        continue;
      }
      add_raw(text.substr(0, run));
      static const char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[run]);
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      add_raw(std::string_view(escaped, sizeof escaped));
      text.remove_prefix(run + 1);
      run = 0;
    }
    add_raw(text);
  }
  void add(const char* text) noexcept { add(std::string_view(text ? text : "")); }
  void add(const std::string& text) noexcept { add(std::string_view(text)); }
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  void add(Int value) noexcept {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add_raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // How many bytes at `at` are shown as they are: a printable ASCII byte, or
  // a whole, shortest UTF-8 sequence of a character that is not a control;
  // 0 for a byte to escape.
  static std::size_t shown_as_is(std::string_view text, std::size_t at) noexcept {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f) return 1;
    const std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    uint32_t code = n == 2 ? c & 0x1fu : n == 3 ? c & 0x0fu : c & 0x07u;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[at + k]);
      if ((next & 0xc0) != 0x80) return 0;
      code = (code << 6) | (next & 0x3fu);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff))) return 0;
    if ((code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code <= 0x9f)) return 0;
    return n;
  }

 private:
  void add_raw(std::string_view text) noexcept {
    if (cut_) return;
    if (!reserve(text.size())) {
      text = text.substr(0, capacity_ - kTail - size_);
      cut_ = true;
    }
    std::memcpy(text_ + size_, text.data(), text.size());
    size_ += text.size();
  }

 public:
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
