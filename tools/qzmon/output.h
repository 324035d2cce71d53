// Output of qzmon: whole lines to stdout and stderr, captures of what the
// library writes on its own (dropped, held, or passed through), JSON text.
#ifndef QZMON_OUTPUT_H
#define QZMON_OUTPUT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qzmon {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One whole line on a descriptor with a single write; false when it failed.
bool write_fd_line(int fd, const std::string& text);

// Keeps the real stdout and stderr for qzmon's own output, whatever the
// captures below do with descriptors 1 and 2. Called once, first in main().
void init_output();

// Machine-readable output: from here on the library's own lines (which it
// writes to descriptor 1) go to stderr, so that stdout carries only what
// out_text() writes.
void keep_stdout_for_data();

// "qzmon: <text>" on the real stderr.
void fail_line(const std::string& text);

// Text to the real stdout; a failed write (nobody reads any more) asks the
// running command to stop.
void out_text(const std::string& text);
// Collects what out_text() writes in `text` instead (null: stdout again).
void out_to_string(std::string* text);
// Whether out_text() is collecting into a string.
bool out_is_string();

// Whether the real stdout is a terminal, and its width in columns (0 when
// it is not a terminal).
bool stdout_is_terminal();
int terminal_columns();

// Sends what is written to descriptor `fd` (1 or 2) while it lives, line by
// line, to `on_line`, then restores the descriptor. `on_line` may pass a line
// on with pass(). Writers never block on it: a full pipe drops lines.
class Capture {
 public:
  using LineHandler = std::function<void(Capture& self, const std::string& line)>;
  Capture(int fd, LineHandler on_line);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Handles the complete lines written so far.
  void drain();
  // Writes `line` to where the descriptor pointed before the capture.
  void pass(const std::string& line);

 private:
  int fd_;
  LineHandler on_line_;
  int read_ = -1;
  int saved_ = -1;
  std::string partial_;
};

// While polling, every getter without a sample writes a "... not started or
// no data received yet." line. Expected here, hundreds a second: those are
// dropped; anything else the library says passes through to stderr.
class StderrFilter {
 public:
  StderrFilter();
  void drain() { capture_.drain(); }

 private:
  Capture capture_;
};

// The library's stderr lines during one call whose failure qzmon reports
// itself, so that the failure is reported once, in qzmon's line, with the
// library's reason. Lines not taken pass through when it goes.
class HeldErrors {
 public:
  HeldErrors();
  ~HeldErrors();
  HeldErrors(const HeldErrors&) = delete;
  HeldErrors& operator=(const HeldErrors&) = delete;

  // The lines held so far, joined with "; ", and forgets them.
  std::string take();
  // Forgets them: qzmon's own line says all there is.
  void drop() { take(); }

 private:
  std::vector<std::string> lines_;
  Capture capture_;
};

// "<what>: <reason>" when the library gave a reason, "<what> (code N)" when not.
std::string with_reason(const std::string& what, const std::string& reason, int code);

// JSON text: numbers in their shortest round-trip form (null when not
// finite), strings, arrays of numbers.
std::string json_number(double value);
std::string json_string(const std::string& value);
template <std::size_t N>
std::string json_array(const double (&values)[N]) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + json_number(values[i]);
  return text + "]";
}

}  // namespace qzmon

#endif  // QZMON_OUTPUT_H
