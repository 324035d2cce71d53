// qzmon publish: a device's streams (or a replayed recording's) as ROS 2
// topics over DDS, so that ROS 2 nodes and any DDS application subscribe
// without knowing qzlib. Runs N seconds or until Ctrl-C / SIGTERM, then
// stops the streams, writes what was queued and deletes its participant.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "command.h"
#include "dds_options.h"
#include "device.h"
#include "image_compressor.h"
#include "output.h"
#include "publisher.h"
#include "qzlib.h"
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

// Turns a command line into a running publisher and back into an exit status. The options are
// checked first, so bad usage ends the run before a device is opened. Then a session opens the
// device, a publisher built from its id and serial creates the topics, and only after that are the
// streams started and the publisher set going. A polling loop waits for the stop flag or the
// deadline. Shutdown runs the other way round: streams, publisher, session, with the final counts
// read in between.
const char* const kDefaultPublishStreams[] = {"slam",       "imu_sensor",      "orientation_stream",
                                              "color_camera", "tof_camera",    "fisheye_cameras",
                                              "eyetracking_camera"};

int run_publish(const Command& self, int argc, char** argv) {
  std::string serial;
  std::vector<const StreamEntry*> chosen;
  DdsOptions dds;
  bool reliable = false, best_effort = false, no_info = false;
  std::string images = "raw", log_path;
  double seconds = 0;
  // The options write into the locals above through references, so those hold their defaults until
  // parse_options runs and the user's values afterwards.
  std::vector<Option> options = {
      text_option("--serial", "S", "the device to open (default: the first attached)", serial),
      streams_option("--streams", "LIST", "comma-separated stream stems (default: see below)", chosen)};
  add_dds_options(options, dds, "ROS namespace of the topics (default: /qz/<serial>)");
  options.push_back(flag_option("--reliable", "every topic reliable (default: images best effort, the rest reliable)",
                                reliable));
  options.push_back(flag_option("--best-effort", "every topic best effort", best_effort));
  options.push_back(Option{"--images", "KIND",
                           "raw (sensor_msgs/msg/Image, the default), jpeg or png "
                           "(sensor_msgs/msg/CompressedImage on <topic>/compressed; depth stays raw)",
                           [&images](const std::string& name, const char* text) {
                             // Rejecting the text here makes parsing fail with images unchanged,
                             // so the later mapping to an enum can treat whatever is neither jpeg
                             // nor png as raw.
                             const std::string kind = text;
                             if (kind != "raw" && kind != "jpeg" && kind != "png") {
                               fail_line(format("%s takes raw, jpeg or png, got '%s'", name.c_str(), text));
                               return false;
                             }
                             images = kind;
                             return true;
                           }});
  options.push_back(flag_option("--no-info", "leave out each stream's <topic>/info (qz_msgs/msg/SampleInfo)", no_info));
  options.push_back(
      seconds_option("--seconds", "N", "stop after N seconds (default: at Ctrl-C or SIGTERM)", seconds, false));
  options.push_back(text_option("--log", "FILE", "write one line per message published to FILE", log_path));
  int status;
  if (!parse_options(self, options, argc, argv, status)) return status;
  // Each flag is valid alone, so the clash can only be seen once the whole command line is parsed.
  if (reliable && best_effort) {
    fail_line("--reliable and --best-effort exclude each other");
    return kExitUsage;
  }
  if (images != "raw" && !can_compress_images()) {
    fail_line("--images " + images + " was not built (needs libturbojpeg0-dev and libcpp-httplib-dev)");
    return kExitUsage;
  }
  // The defaults apply only when no stream was named; they are not added to a given list. The
  // result of find_stream is dereferenced below without a check, so every default stem has to be
  // one it knows.
  if (chosen.empty())
    for (const char* stem : kDefaultPublishStreams) chosen.push_back(find_stream(stem));

  Session session;
  if (!session.open(serial)) return kExitFailure;
  std::vector<std::string> stems;
  for (const StreamEntry* entry : chosen) stems.push_back(entry->stem);
  qzbridge::PublishOptions po;
  po.domain = dds.domain;
  po.network = dds.network;
  po.ns = dds.ns;
  // With neither flag set the choice stays kDefault, which leaves the QoS to be picked per topic.
  po.qos = reliable ? qzbridge::QosChoice::kReliable
                    : best_effort ? qzbridge::QosChoice::kBestEffort : qzbridge::QosChoice::kDefault;
  po.info = !no_info;
  po.images = images == "jpeg" ? qzros::Images::kJpeg : images == "png" ? qzros::Images::kPng : qzros::Images::kRaw;
  po.make_compressor = make_image_compressor;
  po.log_path = log_path;
  qzbridge::Publisher publisher(session.id(), session.serial(), stems, po);
  std::string error;
  if (!publisher.open(error)) {
    fail_line(error);
    return kExitFailure;
  }
  std::string lines;
  // Printed before any stream starts, so a line here says that the topic exists, not that its
  // stream delivers.
  for (const qzbridge::TopicInfo& t : publisher.topics())
    lines += format("publishing %s  %s  %s\n", t.topic.c_str(), t.type.c_str(),
                    qzbridge::describe_qos(t.reliable, t.depth).c_str());
  out_text(lines);
  // A stream that fails to start is reported and skipped. If five of the seven defaults start, the
  // run goes on with five; only zero ends it.
  int started = 0;
  for (const StreamEntry* entry : chosen) {
    std::string reason;
    if (session.start(*entry, &reason))
      ++started;
    else
      fail_line(reason);
  }
  if (started == 0) {
    publisher.finish();
    return kExitFailure;
  }
  // After the starts: a pump ends when its stream is not running. The
  // queues took every sample from the start on.
  publisher.start();

  using Clock = std::chrono::steady_clock;
  // Counted from here, so the time spent opening and starting is not part of N. Without a limit
  // the deadline is the clock's maximum, which is compared but never added to, so it cannot
  // overflow. The loop looks every 20 ms, so a stop can be noticed about that much late.
  const Clock::time_point deadline =
      seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                  : Clock::time_point::max();
  while (!g_stop && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Stop first, so that the pumps write what the queues still hold; then the
  // participant goes, and with it every writer.
  session.stop_streams();
  publisher.finish();
  std::string summary;
  uint64_t failed = 0;
  // Read after finish(), so the counts include what was written while the queues drained.
  for (const qzbridge::TopicInfo& t : publisher.topics()) {
    summary += format("published %s  %llu\n", t.topic.c_str(), static_cast<unsigned long long>(t.written));
    failed += t.failed;
  }
  out_text(summary);
  // Drops are reported per stream but leave the exit status alone, unlike failed writes.
  for (const auto& d : publisher.dropped())
    if (d.second > 0)
      fail_line(format("%s: %llu samples dropped by the library's queue (the publisher fell behind)", d.first.c_str(),
                       static_cast<unsigned long long>(d.second)));
  // Closed ahead of the checks below, so the device is released whichever status is returned.
  session.close();
  if (!publisher.failure().empty()) {
    fail_line(publisher.failure());
    return kExitFailure;
  }
  // One failed write is enough: 100 written with 2 failed on one topic and 50 with 0 on another
  // gives failed = 2 and a failure status.
  if (failed > 0) {
    fail_line(format("%llu messages could not be written", static_cast<unsigned long long>(failed)));
    return kExitFailure;
  }
  return kExitOk;
}

// The stream list is repeated by hand from kDefaultPublishStreams; change both together.
const char kDetails[] =
    "default streams: slam,imu_sensor,orientation_stream,color_camera,\n"
    "tof_camera,fisheye_cameras,eyetracking_camera\n"
    "\n"
    "Topics: rt/<namespace>/<stream topic> in DDS, as ROS 2 names them;\n"
    "types <pkg>::msg::dds_::<Type>_ (sensor_msgs/msg/Imu, Image, ...), laid\n"
    "out as ROS 2 lays them out (CDR, XCDR1). The SLAM pose also goes on /tf.\n"
    "On start one line per topic: its name, type and QoS. Images are best\n"
    "effort, keep last 5 (ROS 2's sensor-data profile); the rest reliable,\n"
    "keep last 1000. Header stamps: host wall clock. At the end one line per\n"
    "topic with the messages written. --log FILE writes one line per\n"
    "message: topic, stamp=, sequence=, stored_steady=, written_steady= (ns),\n"
    "bytes=, cdr= (a digest of its CDR after the encapsulation header) and\n"
    "the values qzlib held for it (image size and pixel digest, pose).\n"
    "\n";

// Has to stay above the registration, which takes its c_str(): objects in one source file are
// initialized in the order they are defined.
const std::string kHelp = std::string(kDetails) + kDdsNetworkHelp;

const RegisterCommand registered{
    {"publish",
     "[--serial S] [--streams LIST] [--namespace NS] [--domain N] [--interface IF] [--peers LIST] "
     "[--reliable] [--best-effort] [--images raw|jpeg|png] [--no-info] [--seconds N] [--log FILE]",
     "publish the streams as ROS 2 topics over DDS (Cyclone DDS); runs N\n"
     "seconds or until Ctrl-C",
     run_publish, kHelp.c_str()}};

}  // namespace
}  // namespace qzmon
