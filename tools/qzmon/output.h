// Output of qzmon: whole lines to stdout and stderr, the filter for the
// library's expected "no data yet" lines while polling, and JSON text.
#ifndef QZMON_OUTPUT_H
#define QZMON_OUTPUT_H

#include <cstddef>
#include <string>

namespace qzmon {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One whole line on a descriptor with a single write.
void write_fd_line(int fd, const std::string& text);

// "qzmon: <text>" on the real stderr, also while the library's is filtered.
void fail_line(const std::string& text);

// Text to stdout, flushed; a failed write (nobody reads any more) asks the
// running command to stop.
void out_text(const std::string& text);

// While polling, every getter without a sample writes a "... not started or
// no data received yet." line. Expected here, hundreds a second: those are
// dropped; anything else the library says passes through to the real stderr.
class StderrFilter {
 public:
  StderrFilter();
  ~StderrFilter();
  StderrFilter(const StderrFilter&) = delete;
  StderrFilter& operator=(const StderrFilter&) = delete;

  void drain();

 private:
  void pass(const std::string& line);

  int read_ = -1;
  int saved_ = -1;
  std::string partial_;
};

// JSON text: numbers (null when not finite), strings, arrays of numbers.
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
