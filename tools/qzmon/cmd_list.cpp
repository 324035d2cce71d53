// qzmon list: the serial numbers of the attached devices.
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "output.h"
#include "qzlib.h"

namespace qzmon {
namespace {

int run_list(const Command& self, int argc, char** argv) {
  double timeout = kDefaultDiscoveryTimeout;
  bool info = false;
  const std::vector<Option> options = {
      seconds_option("--timeout", "S", "how long discovery waits for devices", timeout, true),
      flag_option("--info", "also print each device's information block", info)};
  if (!parse_options(self, options, argc, argv)) return kExitUsage;

  std::vector<std::string> serials;
  if (!attached_serials(timeout, serials)) return kExitFailure;
  if (serials.empty()) {
    fail_line("no device attached");
    return kExitFailure;
  }
  for (const std::string& serial : serials) out_text(serial + "\n");
  if (!info) return kExitOk;
  int status = kExitOk;
  for (const std::string& serial : serials) {
    // Opening prints the device-information block.
    const int id = qz_init(serial.c_str(), false, false, false, false);
    if (id <= 0) {
      fail_line(format("cannot open device %s (code %d)", serial.c_str(), id));
      status = kExitFailure;
      continue;
    }
    qz_uninit(id);
  }
  return status;
}

const RegisterCommand registered{{"list", "[--timeout S] [--info]",
                                  "serial numbers of the attached devices; --info also prints each\n"
                                  "device's information block (the device is opened and closed)",
                                  run_list}};

}  // namespace
}  // namespace qzmon
