// qzmon list: the serial numbers of the attached devices.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "output.h"
#include "qzlib.h"

namespace qzmon {
namespace {

// Opens and closes the device; its information block, which the library
// prints on opening, is collected into `info` instead of passing to stdout.
bool read_info(const std::string& serial, std::map<std::string, std::string>& info) {
  // The block is recognised by its exact frame: this heading, then a line of asterisks of the same
  // length.
  static const std::string kFirst = "*************** Device Info ***************";
  static const std::string kLast(kFirst.size(), '*');
  bool inside = false;
  int id;
  {
    // The inner scope ends the capture before the device is closed, so only lines printed while
    // opening are examined. `id` is declared outside because it is needed afterwards.
    Capture capture(STDOUT_FILENO, [&](Capture& self, const std::string& line) {
      if (line == kFirst) {
        inside = true;
      } else if (inside && line == kLast) {
        inside = false;
      } else if (inside && line.rfind("* ", 0) == 0 && line.find(" : ") != std::string::npos) {
        // For "* Model : X1" the separator is at 7, giving the key "Model" and the value "X1". The
        // first separator splits, so a value may itself contain " : "; a repeated key keeps its
        // last value.
        const std::size_t colon = line.find(" : ");
        info[line.substr(2, colon - 2)] = line.substr(colon + 3);
      } else {
        self.pass(line);
      }
    });
    id = open_serial(serial);
  }
  // Closes only a device that did open. A failed close counts as failure too, although `info` may
  // already be filled.
  return id > 0 && close_device(id, serial);
}

int run_list(const Command& self, int argc, char** argv) {
  double timeout = kDefaultDiscoveryTimeout;
  bool info = false;
  bool json = false;
  const std::vector<Option> options = {
      seconds_option("--timeout", "S", "how long discovery waits for devices, seconds (default 1)", timeout, true),
      flag_option("--info", "also open each device with no stream started and print its information block", info),
      flag_option("--json", "one JSON object per device and line: {\"serial\": ...[, \"info\": {...}]}", json)};
  int status;
  if (!parse_options(self, options, argc, argv, status)) return status;
  // Has to come before a device is opened, because opening makes the library print and stdout is
  // meant to carry only the JSON lines.
  if (json) keep_stdout_for_data();

  std::vector<std::string> serials;
  if (!attached_serials(timeout, serials)) return kExitFailure;
  // Needed because parse_options leaves kExitUsage behind even when it succeeds.
  status = kExitOk;
  if (!json) {
    // The complete list is written before any device is opened, so a device that fails to open
    // cannot keep the others from being listed.
    for (const std::string& serial : serials) out_text(serial + "\n");
    if (!info) return kExitOk;
    for (const std::string& serial : serials) {
      // Opening prints the device-information block.
      const int id = open_serial(serial);
      // A failure is remembered in the status and the loop goes on to the next device.
      if (id <= 0 || !close_device(id, serial)) status = kExitFailure;
    }
    return status;
  }
  for (const std::string& serial : serials) {
    std::string line = "{\"serial\": " + json_string(serial);
    std::map<std::string, std::string> fields;
    if (info) {
      // The line is printed even after a failure, with whatever fields were collected, so there is
      // still one object per device; the exit status carries the error.
      if (!read_info(serial, fields)) status = kExitFailure;
      line += ", \"info\": {";
      bool first = true;
      // A std::map is walked in key order, so the fields come out sorted and not in the order the
      // library printed them.
      for (const auto& field : fields) {
        line += (first ? "" : ", ") + json_string(field.first) + ": " + json_string(field.second);
        first = false;
      }
      line += "}";
    }
    out_text(line + "}\n");
  }
  return status;
}

const RegisterCommand registered{
    {"list", "[--timeout S] [--info] [--json]",
     "serial numbers of the attached devices, one per line; --info also\n"
     "prints each device's information block (the device is opened and\n"
     "closed with no stream started); --json prints one JSON object per device",
     run_list}};

}  // namespace
}  // namespace qzmon
