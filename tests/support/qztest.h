// Shared test support: a fixture that starts every test from an empty
// simulated world, and capture of the library's stdout/stderr lines.
#ifndef QZTEST_H
#define QZTEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qz_device.h"
#include "qzlib.h"
#include "qzsim.h"

namespace qztest {

// Captures what the library writes to fd 1 and fd 2 between construction and
// finish() (or destruction). One capture at a time.
class Output {
 public:
  Output();
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void finish();  // stops capturing; idempotent
  const std::string& out();  // finishes first
  const std::string& err();
  std::vector<std::string> out_lines();
  std::vector<std::string> err_lines();

 private:
  bool capturing_ = true;
  std::string out_;
  std::string err_;
};

std::vector<std::string> split_lines(const std::string& text);

// Records filled with a byte pattern, so a test sees every byte a call wrote.
// Heap-allocated: the image records are megabytes.
template <typename T>
std::unique_ptr<T> patterned_record(unsigned char pattern) {
  auto record = std::make_unique<T>();
  std::memset(static_cast<void*>(record.get()), pattern, sizeof(T));
  return record;
}

template <typename T>
std::unique_ptr<T> copy_of(const T& record) {
  auto copy = std::make_unique<T>();
  std::memcpy(static_cast<void*>(copy.get()), &record, sizeof(T));
  return copy;
}

template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Runs a call with the library's output swallowed.
template <typename F>
int quietly(F&& call) {
  Output quiet;
  return call();
}

// What one call returned and wrote.
struct Outcome {
  int result;
  std::vector<std::string> err;
  std::string out;
};
template <typename Call>
Outcome observe(Call call) {
  Output output;
  const int result = call();
  return {result, output.err_lines(), output.out()};
}

// The line a C entry point writes when the simulator's fault `op` throws.
inline std::string fault_line(const std::string& entry, const std::string& op) {
  return entry + " failed: simulated fault: " + op;
}

// Every test starts from qzsim::reset() with the devices it attaches; every
// device it opened through qz_init is closed at the end (tear-down closes any
// instance id it finds still registered, quietly).
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Attaches a device with the given streams (default: all 22).
  static void attach(const std::string& serial, std::vector<qzsim::Kind> streams = qzsim::all_kinds(),
                     std::map<std::string, std::string> info = {{"model", "QZ-SIM"}});
  // qz_init with the four flags, output swallowed; asserts success.
  static int open(const std::string& serial, bool slam = false, bool clamp = false, bool color = false,
                  bool fisheye = false);
  // qz_uninit, output swallowed.
  static void close(int id);
};

// Every stream of the table, in slot order: its stem and simulator kind,
// started and stopped by number (qz_start_stream, qz_stop_stream). The SGBM
// camera's start takes a configuration text, so each test gives its own.
struct StreamRow {
  const char* stem;
  qzsim::Kind kind;
  const char* config;  // the start's configuration text, null for a stream that takes none
  int number() const { return static_cast<int>(kind); }  // the kinds are in slot order
  int start(int id) const { return qz_start_stream(id, number(), config); }
  int stop(int id) const { return qz_stop_stream(id, number()); }
};
std::vector<StreamRow> stream_rows(const char* sgbm_config);

// Every setter of the settings table; `set` converts the value to the
// setter's own type.
struct SetterRow {
  const char* name;
  const char* camera;   // the camera's stem
  const char* request;  // the SDK request it makes, e.g. "setBrightness"
  bool is_float;
  int (*set)(int, double);
};
std::vector<SetterRow> setter_rows();
inline void PrintTo(const SetterRow& row, std::ostream* os) { *os << row.name; }

}  // namespace qztest

#endif  // QZTEST_H
