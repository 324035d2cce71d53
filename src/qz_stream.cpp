// The slots of every stream kind, made here once: qz_device.h declares them
// extern, so programs and the library's other files use these.
#include "qz_stream.h"

namespace jb_qz {

#define QZ_MAKE_SLOT(stem, ENUM, name, start) \
  template class QZStream<QZ_STREAM_SDK_TYPE(stem), QZ_STREAM_SAMPLE_TYPE(stem)>;
QZ_STREAM_TABLE(QZ_MAKE_SLOT)
#undef QZ_MAKE_SLOT

}  // namespace jb_qz
