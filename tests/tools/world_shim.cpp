// Preloaded into qzmon by its tests: shapes the simulated world before main()
// runs, as QZMON_TEST_WORLD says, so that a subprocess can meet a world with
// no device or a stream that refuses to start.
#include <cstdlib>
#include <cstring>

#include "qzsim.h"

namespace {

__attribute__((constructor)) void shape_world() {
  const char* world = std::getenv("QZMON_TEST_WORLD");
  if (world == nullptr) return;
  if (std::strcmp(world, "empty") == 0) qzsim::reset();  // nothing attached
  if (std::strcmp(world, "colour_refuses") == 0)
    qzsim::inject_fault(qzsim::kDefaultSerial, qzsim::Kind::COLOR_CAMERA, "start", -1);
}

}  // namespace
