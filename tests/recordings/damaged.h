// The one table of damaged and foreign recordings, for every reader of
// recordings: the C++ reader's tests link it, the Python reader's tests reach
// it through qzrec_check, and the recording fuzzer starts from its files. A
// row is a change to a fresh fixture and the one line the readers refuse the
// result with, after "<path>: ".
#ifndef QZTEST_DAMAGED_H
#define QZTEST_DAMAGED_H

#include <functional>
#include <string>
#include <vector>

namespace qzdamage {

// A small recording as a recorder leaves it (meta with start and end times):
// imu_sensor (fixed records, sequences 1..n), color_camera (zstd images,
// sequences 2, 4, ..., 2n), fisheye_cameras (zstd sets of two 8x8 images) and
// object_detector (raw lists of two objects, one keypoint), those two with
// sequences 101..100+n.
void write_fixture(const std::string& path, int samples = 40);

struct Damage {
  std::string name;
  std::function<void(const std::string& path)> apply;  // on a fresh fixture
  std::string problem;                                  // the start of the line after "<path>: "
};
const std::vector<Damage>& damages();

// Reads the whole file as a player does: opens it, reads every sample of
// every stream and checks that each payload fits its record. "ok", or the
// one line of the refusal.
std::string read_everything(const std::string& path);

}  // namespace qzdamage

#endif  // QZTEST_DAMAGED_H
