// Finding and opening a device, and closing everything a command started.
#ifndef QZMON_DEVICE_H
#define QZMON_DEVICE_H

#include <string>
#include <vector>

#include "streams.h"

namespace qzmon {

constexpr double kDefaultDiscoveryTimeout = 1.0;

// The attached serial numbers (at least one), or false after one line on
// stderr.
bool attached_serials(double timeout, std::vector<std::string>& serials);

// Opens the device `serial` with no stream started. Returns the instance id,
// or 0 after one line on stderr.
int open_serial(const std::string& serial);

// Closes an open device; false after one line on stderr.
bool close_device(int id, const std::string& serial);

// Opens the device `wanted` (or the first attached one) with no stream started.
// Returns the instance id, or 0 after one line on stderr.
int open_device(const std::string& wanted, std::string& serial);

// The device and the streams this run started; everything is stopped and the
// device closed when it goes, whichever way the command ends.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  bool open(const std::string& wanted);
  int id() const { return id_; }
  const std::string& serial() const { return serial_; }

  // Starts the stream. On failure `reason` (when given) receives one line
  // saying why, with the library's own words; without it they go to stderr.
  bool start(const StreamEntry& entry, std::string* reason = nullptr);
  // Stops the streams this run started, last first, keeping the device open
  // (what their queues hold can still be popped).
  void stop_streams();
  void close();

 private:
  int id_ = 0;
  std::string serial_;
  std::vector<const StreamEntry*> started_;
};

}  // namespace qzmon

#endif  // QZMON_DEVICE_H
