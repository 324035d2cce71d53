// The damaged-recordings table for readers outside this process (the Python
// reader's tests):
//   qzrec_check make DIR        one damaged file per row in DIR, and a line
//                               "name<TAB>file<TAB>problem" per row
//   qzrec_check fixture FILE N  the valid fixture with N samples a stream
//   qzrec_check read FILE...    per file one line: "ok" or the refusal
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "damaged.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "make") == 0) {
    const std::string dir = argv[2];
    int n = 0;
    for (const qzdamage::Damage& d : qzdamage::damages()) {
      const std::string path = dir + "/damaged-" + std::to_string(++n) + ".qzrec";
      qzdamage::write_fixture(path);
      d.apply(path);
      std::printf("%s\t%s\t%s\n", d.name.c_str(), path.c_str(), d.problem.c_str());
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "fixture") == 0) {
    qzdamage::write_fixture(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) {
    for (int k = 2; k < argc; ++k) std::printf("%s\n", qzdamage::read_everything(argv[k]).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: qzrec_check make DIR | fixture FILE N | read FILE...\n");
  return 2;
}
