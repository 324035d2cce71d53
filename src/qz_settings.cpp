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

// The request's value form by the table's pass column (qz_stream_types.h).
#define QZ_PASTE_(head, pass) QZ_PASTE2_(head, pass)
#define QZ_PASTE2_(head, pass) head##pass
#define QZ_PASS_BYVAL(value) value
#define QZ_PASS_BYREF(value) copy
#define QZ_COPY_BYVAL(type, value)
#define QZ_COPY_BYREF(type, value) const type copy = value;
#define QZ_DEFINE_SETTER(name, ENUM, camera, type, value)                         \
  int QZDevice::set_##name(type value) {                                                   \
    return apply_setting(camera##_, [value](auto& stream) {                                \
      QZ_PASTE_(QZ_COPY_, QZ_SETTING_PASS(name))(type, value) return stream.QZ_SETTING_REQUEST(name)(QZ_PASTE_(QZ_PASS_, QZ_SETTING_PASS(name))(value));            \
    });                                                                                    \
  }
QZ_SETTING_TABLE(QZ_DEFINE_SETTER)
#undef QZ_DEFINE_SETTER
#undef QZ_COPY_BYREF
#undef QZ_COPY_BYVAL
#undef QZ_PASS_BYREF
#undef QZ_PASS_BYVAL
#undef QZ_PASTE2_
#undef QZ_PASTE_

}  // namespace jb_qz
