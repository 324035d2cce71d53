// qzmon export: a recording as an MCAP file of ROS 2 messages, for the
// robotics ecosystem's viewers and tools (Foxglove, ros2 bag, the mcap CLI).
// The same file `qzmon record --format mcap` writes: the same sink makes it.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "args.h"
#include "clock.h"
#include "command.h"
#include "output.h"
#include "qzlib.h"
#include "qzrec.h"
#include "ros_sink.h"
#ifdef QZMON_HAVE_VIEW
#include "encode.h"
#endif

namespace qzmon {
namespace {

#ifdef QZMON_HAVE_VIEW
// Camera images to JPEG or PNG with the viewer's encoders.
class Compressor final : public qzros::ImageCompressor {
 public:
  bool compress(qzros::Images kind, const uint8_t* pixels, std::size_t size, const std::string& encoding,
                uint32_t width, uint32_t height, uint32_t step, std::vector<uint8_t>& out,
                std::string& error) override {
    (void)step;
    if (encoding == "mono8") {
      if (size < std::size_t{width} * height) {
        error = "a mono8 image of " + std::to_string(size) + " bytes does not hold " + std::to_string(width) + "x" +
                std::to_string(height) + " pixels";
        return false;
      }
      pixels_.width = static_cast<int>(width);
      pixels_.height = static_cast<int>(height);
      pixels_.channels = 1;
      pixels_.data.assign(pixels, pixels + std::size_t{width} * height);
    } else {
      const int format = encoding == "rgb8"          ? QZ_COLOR_FORMAT_RGB
                         : encoding == "bgr8"        ? QZ_COLOR_FORMAT_BGR
                         : encoding == "yuv422_yuy2" ? QZ_COLOR_FORMAT_YUYV
                                                     : -1;
      if (format < 0) {
        error = "an image in " + encoding + " cannot be compressed";
        return false;
      }
      if (!qzview::colour_pixels(pixels, size, format, static_cast<int>(width), static_cast<int>(height), pixels_,
                                 error))
        return false;
    }
    if (kind == qzros::Images::kJpeg ? !jpeg_.encode(pixels_, 90, text_, error)
                                     : !qzview::encode_png(pixels_, text_, error))
      return false;
    out.assign(text_.begin(), text_.end());
    return true;
  }

 private:
  qzview::JpegEncoder jpeg_;
  qzview::Pixels pixels_;
  std::string text_;
};
#endif

// The streams' cursors, merged by store time so that the file's chunks hold
// the recording's moments in order, whatever the stream.
struct Next {
  int64_t stored_ns;
  std::size_t cursor;
  bool operator<(const Next& o) const { return stored_ns > o.stored_ns; }  // earliest first
};

int run_export(const Command& self, int argc, char** argv) {
  std::vector<std::string> paths;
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
  if (paths.size() != 2) {
    fail_line(
        format("%s needs the recording and the MCAP file to write: qzmon %s %s", self.name, self.name, self.synopsis));
    return kExitUsage;
  }
  qzros::Context context;
  if (images == "jpeg" || images == "png") {
#ifdef QZMON_HAVE_VIEW
    context.images = images == "jpeg" ? qzros::Images::kJpeg : qzros::Images::kPng;
#else
    fail_line("--images " + images + " was not built (needs libturbojpeg0-dev and libcpp-httplib-dev)");
    return kExitFailure;
#endif
  } else if (images != "raw") {
    fail_line(format("--images is raw, jpeg or png, got '%s'", images.c_str()));
    return kExitUsage;
  }
#ifdef QZMON_HAVE_VIEW
  Compressor compressor;
  context.compressor = &compressor;
#endif

  const auto begun = std::chrono::steady_clock::now();
  const std::string& in = paths[0];
  const std::string& out = paths[1];
  std::unique_ptr<qzmcap::RosSink> sink;
  uint64_t samples = 0, raw_bytes = 0;
  try {
    qzrec::Reader reader(in);
    std::vector<const qzrec::StreamInfo*> chosen;
    for (const auto& s : reader.streams()) {
      bool take = wanted.empty();
      for (const StreamEntry* w : wanted) take = take || s.desc.stem == w->stem;
      if (take) chosen.push_back(&s);
    }
    for (const StreamEntry* w : wanted)
      if (!reader.stream(w->stem)) throw qzrec::Error(in + ": no stream " + w->stem + " was recorded");

    context.serial = reader.meta_text("serial");
    sink = std::make_unique<qzmcap::RosSink>(out, context, qzros::Stamps::offline(reader.meta()),
                                             std::string("qzmon export ") + qz_get_version_string());
    for (const auto& kv : reader.meta()) sink->set_meta(kv.first, kv.second);
    sink->set_meta("recorded_by", reader.meta_text("writer"));
    sink->set_meta("writer", std::string("qzmon export"));
    sink->set_meta("source", in);
    sink->set_device_info(reader.device_info());
    std::vector<int> ids;
    for (const auto* s : chosen) {
      ids.push_back(sink->add_stream(s->desc));
      sink->set_dropped(ids.back(), s->dropped);
    }
    for (const auto& change : reader.settings())
      sink->add_setting(change.stored_ns, change.stream, change.name, change.value);
    sink->commit();

    std::vector<std::unique_ptr<qzrec::Reader::Cursor>> cursors;
    std::vector<qzrec::Sample> heads(chosen.size());
    std::priority_queue<Next> order;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      cursors.push_back(std::make_unique<qzrec::Reader::Cursor>(reader, chosen[i]->id));
      if (cursors[i]->next(heads[i])) order.push({heads[i].stored_ns, i});
    }
    qzrec::SampleIn sample;
    while (!order.empty()) {
      const std::size_t i = order.top().cursor;
      order.pop();
      const qzrec::Sample& s = heads[i];
      sample.sequence = s.sequence;
      sample.has_device_time = s.has_device_time;
      sample.device_time = s.device_time;
      sample.device_ns = s.device_ns;
      sample.stored_ns = s.stored_ns;
      sample.record = s.record.data();
      sample.record_size = s.record.size();
      sample.payload_size = s.payload.size();
      sink->add_encoded(ids[i], sample, s.payload.data(), s.payload.size());
      ++samples;
      raw_bytes += s.record.size() + s.payload.size();
      if (cursors[i]->next(heads[i])) order.push({heads[i].stored_ns, i});
    }
    sink->close();
  } catch (const std::runtime_error& e) {
    fail_line(e.what());
    // Half a file helps no one: it goes.
    if (sink) {
      sink.reset();
      ::unlink(out.c_str());
    }
    return kExitFailure;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  out_text(format("exported %llu samples of %s into %s: %llu messages, %.1f MB (%.1f MB of samples) in %.2f s\n",
                  static_cast<unsigned long long>(samples), in.c_str(), out.c_str(),
                  static_cast<unsigned long long>(sink->file().messages()), double(sink->file().file_bytes()) / 1e6,
                  double(raw_bytes) / 1e6, seconds));
  if (sink->refused() > 0) {
    fail_line(format("%llu samples left out: %s", static_cast<unsigned long long>(sink->refused()),
                     sink->first_refusal().c_str()));
    return kExitFailure;
  }
  return kExitOk;
}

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
