// Camera settings: forwarded to the SDK stream of a running camera.
#include "qz_device.h"
#include "qz_stream.h"

namespace jb_qz {

using detail::error_line;

namespace {

// No lock: started_ is atomic, and stream_ is stored before started_ is set
// and never emptied while the device lives.
template <typename Slot, typename Request>
int apply_setting(Slot& slot, Request request) {
  if (!slot.started_) {
    error_line(slot.name_, " not started");
    return -1;
  }
  return request(*slot.stream_) ? 1 : 0;
}

}  // namespace

#define QZ_PASS_BYVAL(value) value
#define QZ_PASS_BYREF(value) copy
#define QZ_COPY_BYVAL(type, value)
#define QZ_COPY_BYREF(type, value) const type copy = value;
#define QZ_DEFINE_SETTER(name, camera, type, value, request, pass)                         \
  int QZDevice::set_##name(type value) {                                                   \
    return apply_setting(camera##_, [value](auto& stream) {                                \
      QZ_COPY_##pass(type, value) return stream.request(QZ_PASS_##pass(value));            \
    });                                                                                    \
  }
QZ_SETTING_TABLE(QZ_DEFINE_SETTER)
#undef QZ_DEFINE_SETTER
#undef QZ_COPY_BYREF
#undef QZ_COPY_BYVAL
#undef QZ_PASS_BYREF
#undef QZ_PASS_BYVAL

}  // namespace jb_qz
