// The device's clock model: made at the first clock call and fed from then
// on by every slot's stores (see qz_clock.h).
#include "qz_clock.h"
#include "qz_device.h"

namespace jb_qz {

detail::ClockModel& QZDevice::clock_model() {
  if (detail::ClockModel* model = clock_.get()) return *model;
  detail::ClockModel* model = clock_.make();
  // Attaching twice (two first calls at once) changes nothing.
#define QZ_ATTACH_CLOCK(stem, ENUM, name, start) \
  stem##_.attach_clock(model, QZ_STREAM_##ENUM);
  QZ_STREAM_TABLE(QZ_ATTACH_CLOCK)
#undef QZ_ATTACH_CLOCK
  return *model;
}

int QZDevice::device_time_to_host(int64_t device_ns, int64_t* host_ns) {
  return clock_model().to_host(device_ns, host_ns);
}

int QZDevice::get_clock_model(QZClockModel* model) {
  clock_model().read(model);
  return 0;
}

int QZDevice::set_clock_latency(int stream, int64_t latency_ns) {
  clock_model().set_latency(stream, latency_ns);
  return 0;
}

}  // namespace jb_qz
