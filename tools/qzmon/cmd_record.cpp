// qzmon record: every sample of the chosen streams into a recording file,
// through the library's sample queues, until --seconds pass or Ctrl-C.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "output.h"
#include "sim_control.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "recorder.h"
#ifdef QZMON_HAVE_MCAP
#include "clock.h"
#include "ros_sink.h"
#endif
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

using Clock = std::chrono::steady_clock;

// Every line the library writes while the device opens, passed on as it
// would have gone; the information block is kept for the file.
struct InfoCapture {
  std::map<std::string, std::string> info;
  bool inside = false;

  static void handle(int level, const char* line, void* user) {
    auto* self = static_cast<InfoCapture*>(user);
    const std::string text = line;
    write_fd_line(level >= QZ_LOG_ERROR ? 2 : 1, text);
    if (text.find("Device Info") != std::string::npos) {
      self->inside = true;
      return;
    }
    if (self->inside && text.rfind("****", 0) == 0) {
      self->inside = false;
      return;
    }
    if (!self->inside || text.rfind("* ", 0) != 0) return;
    const std::size_t colon = text.find(" : ");
    if (colon == std::string::npos) return;
    self->info[text.substr(2, colon - 2)] = text.substr(colon + 3);
  }
};

struct Change {
  const Setting* setter;  // one of the camera settings `--set NAME=VALUE` can make
  std::string value;
};

bool parse_change(const char* text, std::vector<Change>& changes) {
  const std::string given = text;
  const std::size_t eq = given.find('=');
  const std::string name = given.substr(0, eq);
  const Setting* setter = find_setting(name);
  if (eq == std::string::npos || !setter) {
    fail_line(format("--set needs N=V, N a camera setting such as color_camera_brightness, got '%s'", text));
    return false;
  }
  const std::string value = given.substr(eq + 1);
  char* end = nullptr;
  errno = 0;
  if (!setter->is_float) {
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
      fail_line(format("--set %s needs a whole number, got '%s'", name.c_str(), value.c_str()));
      return false;
    }
  } else {
    const float parsed = std::strtof(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
      fail_line(format("--set %s needs a number, got '%s'", name.c_str(), value.c_str()));
      return false;
    }
  }
  changes.push_back(Change{setter, value});
  return true;
}

// Applies one change to the running camera; "accepted", "refused" or why not.
std::string apply(int id, const Change& change) {
  // Parsed as before (an int, or a float), which the double carries exactly.
  const double value = change.setter->is_float ? static_cast<double>(std::strtof(change.value.c_str(), nullptr))
                                               : static_cast<double>(std::atoi(change.value.c_str()));
  const int rc = qz_set_camera_setting(id, static_cast<int>(change.setter - kSettings), value);
  return rc == 1 ? "accepted" : rc == 0 ? "refused" : format("not applied, code %d", rc);
}

// The streams a recording takes when none are named: every readable one.
std::vector<const StreamEntry*> readable_streams() {
  std::vector<const StreamEntry*> out;
  for (const StreamEntry& entry : kStreams)
    if (qzrec::kept_row(entry.stem) >= 0) out.push_back(&entry);
  return out;
}

int run_record(const Command& self, int argc, char** argv) {
  std::string out, serial_wanted, format_name = "sqlite";
  std::vector<const StreamEntry*> streams;
  std::vector<Change> changes;
  double seconds = 0;
  const std::vector<Option> options = {
      text_option("--out", "FILE", "the recording to write (must not exist)", out),
      text_option("--format", "F", "sqlite (the recording file, default) or mcap (ROS 2 messages)", format_name),
      text_option("--serial", "S", "the device (default: the first attached)", serial_wanted),
      streams_option("--streams", "LIST", "comma-separated streams (default: every readable stream)", streams),
      seconds_option("--seconds", "N", "stop after N seconds (default: at Ctrl-C)", seconds, false),
      Option{"--set", "N=V", "camera setting N to V at the start, kept in FILE (repeatable)",
             [&changes](const std::string&, const char* text) { return parse_change(text, changes); }}};
  int parsed = kExitOk;
  if (!parse_options(self, options, argc, argv, parsed)) return parsed;
  if (out.empty()) {
    fail_line("record needs --out FILE");
    return kExitUsage;
  }
  if (streams.empty()) streams = readable_streams();
  for (const StreamEntry* entry : streams)
    if (qzrec::kept_row(entry->stem) < 0) {
      fail_line(format("stream '%s' has no reader and cannot be recorded", entry->stem));
      return kExitUsage;
    }
  const bool mcap = format_name == "mcap";
  if (!mcap && format_name != "sqlite") {
    fail_line(format("--format is sqlite or mcap, got '%s'", format_name.c_str()));
    return kExitUsage;
  }
#ifndef QZMON_HAVE_MCAP
  if (mcap) {
    fail_line("--format mcap was not built (needs zlib1g-dev)");
    return kExitFailure;
  }
#endif
  install_stop_handlers();

  // The recording file is made before the device opens; an MCAP file names
  // its topics after the device, so it is made once the device is open.
  std::unique_ptr<qzrec::Sink> writer;
  try {
    if (!mcap) writer = std::make_unique<qzrec::Writer>(out);
  } catch (const qzrec::Error& e) {
    fail_line(e.what());
    return kExitFailure;
  }
  if (mcap && ::access(out.c_str(), F_OK) == 0) {
    fail_line(format("%s: already exists; not overwritten", out.c_str()));
    return kExitFailure;
  }

  InfoCapture capture;
  qz_set_log_handler(&InfoCapture::handle, &capture);
  std::string serial;
  const int id = open_device(serial_wanted, serial);
  qz_set_log_handler(nullptr, nullptr);
  if (id <= 0) {
    if (writer) {
      writer.reset();
      ::unlink(out.c_str());
    }
    return kExitFailure;
  }
#ifdef QZMON_HAVE_MCAP
  if (mcap) {
    try {
      qzros::Context context;
      context.serial = serial;
      writer = std::make_unique<qzmcap::RosSink>(out, context, qzros::Stamps::live(id), "qzmon record");
    } catch (const std::exception& e) {
      fail_line(e.what());
      qz_uninit(id);
      return kExitFailure;
    }
  }
#endif

  int status = kExitOk;
  std::vector<const StreamEntry*> started;
  {
    std::unique_ptr<qzrec::Recorder> recorder;
    try {
      writer->set_meta("serial", serial);
      writer->set_meta("writer", std::string("qzmon record"));
      writer->set_device_info(capture.info);
      // Queues first, so the first sample of every stream is kept; a stream
      // the device lacks leaves the recording.
      std::vector<std::string> stems;
      for (const StreamEntry* entry : streams) {
        const int stream = stream_number(*entry);
        qz_enable_queue(id, stream, qzrec::Recorder::queue_capacity(entry->stem));
        if (entry->start(id) == 1) {
          started.push_back(entry);
          stems.push_back(entry->stem);
        } else {
          qz_disable_queue(id, stream);
        }
      }
      if (stems.empty()) throw qzrec::Error(out + ": none of the streams could be started");
      recorder = std::make_unique<qzrec::Recorder>(id, *writer, stems);
      // Before the writer thread owns the file: the samples queue meanwhile.
      for (const Change& change : changes) {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now().time_since_epoch()).count();
        const std::string outcome = apply(id, change);
        if (outcome != "accepted") fail_line(format("%s=%s %s", change.setter->name, change.value.c_str(), outcome.c_str()));
        writer->add_setting(now, change.setter->camera, change.setter->value, change.value + " (" + outcome + ")");
      }
      writer->commit();
      recorder->start();
    } catch (const std::runtime_error& e) {
      fail_line(e.what());
      status = kExitFailure;
    }
    const Clock::time_point begun = Clock::now();
    bool ended = false;  // a replay played its last sample: nothing more to record
    if (recorder) {
      const auto limit = std::chrono::duration<double>(seconds);
      while (!g_stop && (seconds <= 0 || Clock::now() - begun < limit) && recorder->failure().empty() &&
             !(ended = replay_ended(serial)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended) out_text(std::string(kEndOfRecording) + "\n");
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop(id);
    if (recorder) {
      recorder->finish();
      uint64_t samples = 0, raw = 0, stored = 0;
      for (const auto& t : recorder->totals()) {
        samples += t.samples;
        raw += t.raw_bytes;
        stored += t.stored_bytes;
      }
#ifdef QZMON_HAVE_MCAP
      // The MCAP file compresses whole chunks; its size so far is what it stores.
      if (const auto* file = dynamic_cast<const qzmcap::RosSink*>(writer.get())) stored = file->file().file_bytes();
#endif
      if (!recorder->failure().empty()) {
        // What the file holds is what was committed before the failure;
        // everything else the queues gave is lost.
        fail_line(recorder->failure());
        status = kExitFailure;
        const uint64_t taken = recorder->taken();
        if (const auto* file = dynamic_cast<const qzrec::Writer*>(writer.get())) {
          const uint64_t kept = file->committed_samples();
          out_text(format("recorded %.1f s of %s into %s until writing failed: %llu samples reached the file, %llu "
                          "were lost\n",
                          elapsed, serial.c_str(), out.c_str(), static_cast<unsigned long long>(kept),
                          static_cast<unsigned long long>(taken > kept ? taken - kept : 0)));
        } else {
          out_text(format("recorded %.1f s of %s into %s until writing failed: of %llu samples, the file holds those "
                          "written before the failure\n",
                          elapsed, serial.c_str(), out.c_str(), static_cast<unsigned long long>(taken)));
        }
      } else {
        // Wall-clock time and the samples' own bytes; the file's size and
        // the first-to-last span, which qzmon info shows, follow its close.
        out_text(format("recorded for %.1f s of %s into %s: %llu samples, %.1f MB of samples (%.1f MB before "
                        "compression)\n",
                        elapsed, serial.c_str(), out.c_str(), static_cast<unsigned long long>(samples),
                        double(stored) / 1e6, double(raw) / 1e6));
      }
      out_text(format("%llu samples dropped\n", static_cast<unsigned long long>(recorder->dropped())));
    }
  }
  bool closed = false;
  try {
    writer->close();
    closed = true;
  } catch (const std::runtime_error& e) {
    fail_line(e.what());
    status = kExitFailure;
  }
  // The file as qzmon info describes it: its size on disk (the samples plus
  // the database's pages and index) and the time from its first sample to
  // its last (not the time recorded for).
  if (closed && status == kExitOk && dynamic_cast<const qzrec::Writer*>(writer.get())) {
    try {
      const qzrec::Reader reader(out);
      int64_t first = 0, last = 0;
      bool any = false;
      for (const auto& st : reader.streams()) {
        if (st.samples == 0) continue;
        if (!any || st.first_stored_ns < first) first = st.first_stored_ns;
        if (!any || st.last_stored_ns > last) last = st.last_stored_ns;
        any = true;
      }
      out_text(format("file %.2f MB, %.3f s from the first sample to the last\n", double(reader.file_bytes()) / 1e6,
                      last > first ? double(last - first) / 1e9 : 0.0));
    } catch (const std::exception& e) {
      fail_line(e.what());
      status = kExitFailure;
    }
  }
  if (qz_uninit(id) != 0) fail_line(format("closing device %s failed", serial.c_str()));
  return status;
}

const RegisterCommand registered{{"record",
                                  "--out FILE [--format sqlite|mcap] [--serial S] [--streams LIST] [--seconds N] "
                                  "[--set N=V]",
                                  "records every sample of the streams into FILE (SQLite, or MCAP with\n"
                                  "ROS 2 messages; see docs/recording.md) until N seconds passed or Ctrl-C,\n"
                                  "or until a replayed recording ends (\"end of recording\")",
                                  run_record}};

}  // namespace
}  // namespace qzmon
