// qzmon export: a recording as an MCAP file of ROS 2 messages, for the
// robotics ecosystem's viewers and tools (Foxglove, ros2 bag, the mcap CLI).
// The same file `qzmon record --format mcap` writes: the same sink makes it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "export.h"
#include "image_compressor.h"
#include "output.h"
#include "qzlib.h"
#include "qzrec.h"

namespace qzmon {
namespace {


int run_export(const Command& self, int argc, char** argv) {
  std::vector<std::string> paths;
  // Paths must come before the options. At most two are taken, so a third falls through to
  // parse_options and is reported as an unknown option, as is a path written after an option. Only
  // the local argc and argv move.
  while (argc >= 1 && argv[0][0] != '-' && paths.size() < 2) {
    paths.push_back(argv[0]);
    --argc;
    ++argv;
  }
  std::vector<const StreamEntry*> wanted;
  std::string images = "raw";
  const std::vector<Option> options = {
      streams_option("--streams", "LIST", "comma-separated streams (default: every stream recorded)", wanted),
      text_option("--images", "K", "raw (sensor_msgs/Image, default), jpeg or png (CompressedImage)", images)};
  int status = kExitOk;
  if (!parse_options(self, options, argc, argv, status)) return status;
  // Checked after parsing so that --help works without any path.
  if (paths.size() != 2) {
    fail_line(
        format("%s needs the recording and the MCAP file to write: qzmon %s %s", self.name, self.name, self.synopsis));
    return kExitUsage;
  }
  qzros::Context context;
  // text_option refuses only an empty value, so the allowed words are checked here, before the
  // recording is opened.
  if (images == "jpeg" || images == "png") {
    if (!can_compress_images()) {
      fail_line("--images " + images + " was not built (needs libturbojpeg0-dev and libcpp-httplib-dev)");
      return kExitFailure;
    }
    context.images = images == "jpeg" ? qzros::Images::kJpeg : qzros::Images::kPng;
  } else if (images != "raw") {
    fail_line(format("--images is raw, jpeg or png, got '%s'", images.c_str()));
    return kExitUsage;
  }
  // The context keeps only a bare pointer, so this owner has to live until the export has
  // returned.
  const std::unique_ptr<qzros::ImageCompressor> compressor = make_image_compressor();
  context.compressor = compressor.get();

  // Started before the recording is opened, so the reported time includes opening it. The clock is
  // steady, so a change of the system time does not distort the figure.
  const auto begun = std::chrono::steady_clock::now();
  const std::string& in = paths[0];
  const std::string& out = paths[1];
  std::vector<std::string> stems;
  // Without --streams the list stays empty, which stands for every recorded stream.
  for (const StreamEntry* w : wanted) stems.push_back(w->stem);
  qzmcap::ExportTotals totals;
  // Opening and exporting share one handler, so a std::runtime_error from either ends as one line
  // on stderr and kExitFailure. `totals` lives outside the block because the summary below needs
  // it.
  try {
    qzrec::Reader reader(in);
    totals =
        qzmcap::export_recording(reader, out, context, stems, std::string("qzmon export ") + qz_get_version_string());
  } catch (const std::runtime_error& e) {
    fail_line(e.what());
    return kExitFailure;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  out_text(format("exported %llu samples of %s into %s: %llu messages, %.1f MB (%.1f MB of samples) in %.2f s\n",
                  static_cast<unsigned long long>(totals.samples), in.c_str(), out.c_str(),
                  static_cast<unsigned long long>(totals.messages), double(totals.file_bytes) / 1e6,
                  double(totals.raw_bytes) / 1e6, seconds));
  // Comes after the summary because the export has already returned normally. The failure status
  // lets a script notice that samples were left out; only the first reason is shown, with the
  // count of them all.
  if (totals.refused > 0) {
    fail_line(format("%llu samples left out: %s", static_cast<unsigned long long>(totals.refused),
                     totals.first_refusal.c_str()));
    return kExitFailure;
  }
  return kExitOk;
}

// run_export is local to this file, so the pointer given here is how the rest of the program
// reaches it. The synopsis serves both the help text and the message about missing paths.
const RegisterCommand registered{{"export", "REC OUT [--streams LIST] [--images raw|jpeg|png]",
                                  "writes the recording REC as the MCAP file OUT of ROS 2 messages\n"
                                  "(sensor_msgs, geometry_msgs, tf2_msgs; see docs/recording.md), which\n"
                                  "Foxglove, ros2 bag and other MCAP readers open",
                                  run_export,
                                  "Topics live under /qz/<serial>/; header stamps and log times are host\n"
                                  "wall-clock time, publish times the store times, and every sample's\n"
                                  "device time stamp and number are on <topic>/info. --images jpeg|png\n"
                                  "writes camera images as sensor_msgs/CompressedImage (depth stays raw)."}};

}  // namespace
}  // namespace qzmon
