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
  const int result = qz_get_devices(slots.data(), &count, kMaxDevices, timeout);
  if (result != 0) {
    fail_line(format("device discovery failed (code %d)", result));
    return false;
  }
  for (int i = 0; i < count; ++i) serials.emplace_back(&slots[static_cast<std::size_t>(i) * QZ_SERIAL_SLOT_SIZE]);
  return true;
}

int open_device(const std::string& wanted, std::string& serial) {
  std::vector<std::string> serials;
  if (!attached_serials(kDefaultDiscoveryTimeout, serials)) return 0;
  if (serials.empty()) {
    fail_line("no device attached");
    return 0;
  }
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
  const int id = qz_init(serial.c_str(), false, false, false, false);
  if (id <= 0) {
    fail_line(format("cannot open device %s (code %d)", serial.c_str(), id));
    return 0;
  }
  return id;
}

bool Session::open(const std::string& wanted) {
  id_ = open_device(wanted, serial_);
  return id_ > 0;
}

bool Session::start(const StreamEntry& entry) {
  if (entry.start(id_) != 1) return false;
  started_.push_back(&entry);
  return true;
}

void Session::close() {
  if (id_ <= 0) return;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->stop(id_);
  started_.clear();
  if (qz_uninit(id_) != 0) fail_line(format("closing device %s failed", serial_.c_str()));
  id_ = 0;
}

}  // namespace qzmon
