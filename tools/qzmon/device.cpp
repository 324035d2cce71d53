/*
 * Finds the attached devices, opens one by serial number, and starts and stops its streams.
 * open_device chooses a serial from what attached_serials found and passes it to open_serial;
 * Session keeps the id that comes back and the streams it started. An id of 0 stands for no open
 * device throughout. HeldErrors is set up ahead of the library calls, so that what the library
 * reports can be joined to the failure line.
 */
#include "device.h"

#include "output.h"
#include "qzlib.h"

namespace qzmon {

namespace {
constexpr int kMaxDevices = 16;
}  // namespace

bool attached_serials(double timeout, std::vector<std::string>& serials) {
  std::vector<char> slots(static_cast<std::size_t>(kMaxDevices) * QZ_SERIAL_SLOT_SIZE, '\0');
  int count = 0;
  int result;
  {
    HeldErrors held;
    result = qz_get_devices(slots.data(), &count, kMaxDevices, timeout);
    if (result != 0) {
      fail_line(with_reason("device discovery failed", held.take(), result));
      return false;
    }
    if (count == 0) {
      // The library's "No devices detected." says the same; anything else
      // (the simulator refusing a recording) is the reason.
      const std::string lines = held.take();
      std::string reason;
      std::size_t at = 0;
      // Goes through the held lines, joined by "; ". With "No devices detected.; x" the first
      // piece ends at 20, the next starts at 22, and only "x" is kept. The last piece sets `at`
      // past the end, which stops the loop.
      while (at <= lines.size()) {
        std::size_t end = lines.find("; ", at);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(at, end - at);
        if (!line.empty() && line != "No devices detected.") reason += (reason.empty() ? "" : "; ") + line;
        at = end + 2;
      }
      fail_line(reason.empty() ? std::string("no device attached") : "no device attached: " + reason);
      return false;
    }
  }
  for (int i = 0; i < count; ++i) serials.emplace_back(&slots[static_cast<std::size_t>(i) * QZ_SERIAL_SLOT_SIZE]);
  return true;
}

int open_serial(const std::string& serial) {
  HeldErrors held;
  const int id = qz_init(serial.c_str(), false, false, false, false);
  if (id <= 0) {
    fail_line(with_reason("cannot open device " + serial, held.take(), id));
    return 0;
  }
  return id;
}

int open_device(const std::string& wanted, std::string& serial) {
  std::vector<std::string> serials;
  if (!attached_serials(kDefaultDiscoveryTimeout, serials)) return 0;
  if (wanted.empty()) {
    serial = serials.front();
  } else {
    bool found = false;
    for (const std::string& s : serials) found = found || s == wanted;
    if (!found) {
      fail_line(format("no attached device has serial number '%s'", wanted.c_str()));
      return 0;
    }
    serial = wanted;
  }
  return open_serial(serial);
}

bool close_device(int id, const std::string& serial) {
  HeldErrors held;
  const int result = qz_uninit(id);
  if (result == 0) return true;
  fail_line(with_reason("closing device " + serial + " failed", held.take(), result));
  return false;
}

bool Session::open(const std::string& wanted) {
  id_ = open_device(wanted, serial_);
  return id_ > 0;
}

bool Session::start(const StreamEntry& entry, std::string* reason) {
  HeldErrors held;
  const int result = entry.start(id_);
  // Starting a stream reports success as 1, whereas qz_get_devices and qz_uninit use 0.
  if (result != 1) {
    if (reason) *reason = with_reason(std::string("cannot start ") + entry.name, held.take(), result);
    return false;
  }
  started_.push_back(&entry);
  return true;
}

void Session::stop_streams() {
  if (id_ <= 0) return;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->stop(id_);
  started_.clear();
}

void Session::close() {
  // Makes a second close do nothing, as when a command closes the session itself and the
  // destructor follows.
  if (id_ <= 0) return;
  stop_streams();
  close_device(id_, serial_);
  // Cleared even if closing failed, so it is not tried again.
  id_ = 0;
}

}  // namespace qzmon
