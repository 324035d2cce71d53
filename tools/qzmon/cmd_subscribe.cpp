// qzmon subscribe: reads the ROS 2 topics of a namespace over DDS, as any
// subscriber on the network would, and shows per topic the rate, latency
// and losses: the check that the path from `qzmon publish` works.
#include <cmath>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "dds_options.h"
#include "output.h"
#include "signals.h"
#include "subscriber.h"

namespace qzmon {
namespace {

// A figure that is not finite shows as a dash, so the row keeps its columns: 12.5 gives 12.50 and
// NAN gives -.
std::string ms(double value) { return std::isfinite(value) ? format("%.2f", value) : std::string("-"); }

// Builds one report as a table. final switches from the last window to the whole run: the rate
// column shows the number of writers instead, and the percentiles come from p50_ms and p99_ms
// rather than the window_ fields. json makes the same choice, so the two must change together.
std::string table(const std::vector<qzbridge::TopicFigures>& figures, double elapsed, bool final) {
  // Starts at the length of the heading "topic" and grows to the longest name, so that the
  // following columns line up.
  std::size_t width = 5;
  for (const auto& f : figures) width = std::max(width, f.topic.size());
  std::string text = final ? format("qzmon subscribe: %.1f s in all (latency over the whole run)\n", elapsed)
                           : format("qzmon subscribe  %.1f s\n", elapsed);
  text += format("%-*s %-28s %-11s %8s %9s %6s %8s %8s\n", static_cast<int>(width), "topic", "type", "qos",
                 final ? "writers" : "per s", "received", "lost", "p50 ms", "p99 ms");
  for (const auto& f : figures) {
    // The field widths must match those of the heading line above. The strings made by format and
    // ms are temporaries that live until the statement ends, so their c_str() pointers hold for
    // the call.
    text += format("%-*s %-28s %-11s %8s %9llu %6llu %8s %8s\n", static_cast<int>(width), f.topic.c_str(),
                   f.type.c_str(), f.qos.c_str(),
                   final ? format("%d", f.writers).c_str() : format("%.1f", f.window_rate).c_str(),
                   static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.lost),
                   ms(final ? f.p50_ms : f.window_p50_ms).c_str(), ms(final ? f.p99_ms : f.window_p99_ms).c_str());
  }
  return text;
}

// The same report as one JSON object on a single line, with the rejected count added, which the
// table does not show. In the final report per_s is NAN, because the rate belongs to a window.
std::string json(const std::vector<qzbridge::TopicFigures>& figures, double elapsed, bool final) {
  // Rounded to milliseconds: 12.34567 becomes 12346 / 1000 = 12.346.
  std::string line = "{\"elapsed_s\": " + json_number(std::round(elapsed * 1000) / 1000) +
                     ", \"final\": " + (final ? "true" : "false") + ", \"topics\": [";
  bool first = true;
  for (const auto& f : figures) {
    line += first ? "{" : ", {";
    first = false;
    line += "\"topic\": " + json_string(f.topic) + ", \"type\": " + json_string(f.type) +
            ", \"qos\": " + json_string(f.qos) + ", \"writers\": " + std::to_string(f.writers) +
            ", \"received\": " + std::to_string(f.received) + ", \"lost\": " + std::to_string(f.lost) +
            ", \"rejected\": " + std::to_string(f.rejected) +
            ", \"per_s\": " + json_number(final ? NAN : f.window_rate) +
            ", \"latency_p50_ms\": " + json_number(final ? f.p50_ms : f.window_p50_ms) +
            ", \"latency_p99_ms\": " + json_number(final ? f.p99_ms : f.window_p99_ms) + "}";
  }
  return line + "]}\n";
}

int run_subscribe(const Command& self, int argc, char** argv) {
  DdsOptions dds;
  double seconds = 0;
  bool best_effort = false, until_gone = false, as_json = false;
  std::string log_path;
  std::vector<Option> options;
  add_dds_options(options, dds, "read the topics under this namespace (default: /, every topic)");
  options.push_back(flag_option("--best-effort", "read every topic best effort (default: as its writer writes)",
                                best_effort));
  options.push_back(
      seconds_option("--seconds", "N", "stop after N seconds (default: at Ctrl-C or SIGTERM)", seconds, false));
  options.push_back(flag_option("--until-gone", "stop once every writer seen has gone", until_gone));
  options.push_back(flag_option("--json", "one JSON object per second and line instead of the table", as_json));
  options.push_back(text_option("--log", "FILE", "write one line per sample received to FILE", log_path));
  int status;
  if (!parse_options(self, options, argc, argv, status)) return status;

  qzbridge::SubscribeOptions so;
  so.domain = dds.domain;
  so.network = dds.network;
  so.ns = dds.ns.empty() ? "/" : dds.ns;
  so.best_effort = best_effort;
  so.log_path = log_path;
  qzbridge::Subscriber subscriber;
  std::string error;
  if (!subscriber.open(so, [](const std::string& line) { write_fd_line(2, "qzmon: " + line); }, error)) {
    fail_line(error);
    return kExitFailure;
  }
  const int64_t began = qzbridge::steady_ns();
  // Without --seconds the value stays 0 and the deadline is INT64_MAX, which the clock does not
  // reach in practice; 2.5 seconds give began + 2500000000 ns.
  const int64_t deadline = seconds > 0 ? began + static_cast<int64_t>(seconds * 1e9) : INT64_MAX;
  int64_t next_report = began + 1000000000;
  auto elapsed = [&] { return static_cast<double>(qzbridge::steady_ns() - began) / 1e9; };
  while (!g_stop) {
    const int64_t now = qzbridge::steady_ns();
    if (now >= deadline) break;
    // Short waits: a stop signal does not interrupt the wait.
    subscriber.step(DDS_MSECS(50));
    // Leaves the loop as the deadline and the signal do, so the final step and report below still
    // follow.
    if (until_gone && subscriber.all_writers_gone()) break;
    if (qzbridge::steady_ns() >= next_report) {
      const auto figures = subscriber.figures();
      // A blank line separates successive tables; the JSON form goes without it to keep one object
      // per line.
      out_text(as_json ? json(figures, elapsed(), false) : table(figures, elapsed(), false) + "\n");
      // Counted from when the report was due, not from now, so delays do not add up: one due at
      // 1.00 s and printed at 1.04 s is followed by one due at 2.00 s. After a longer stall the
      // reports owed come out in successive passes.
      next_report += 1000000000;
    }
  }
  // One more pass with a zero wait, ahead of the final figures so that they include what it takes
  // in.
  subscriber.step(0);
  const auto figures = subscriber.figures();
  out_text(as_json ? json(figures, elapsed(), true) : table(figures, elapsed(), true));
  subscriber.close();
  // A signal is the normal end of a run without --seconds, so it gives the success status too.
  return kExitOk;
}

// Describes the columns of table; a change to its headings or figures must be made here too.
const char kDetails[] =
    "Topics are found as their writers appear, under --namespace; each is\n"
    "read with its message type's own layout, so a sample that is not a\n"
    "well-formed message of that type is rejected, not counted.\n"
    "\n"
    "columns:\n"
    "  per s     samples per second in the last second\n"
    "  received  samples since the start\n"
    "  lost      samples lost: those DDS reports, and on <topic>/info the\n"
    "            gaps in the library's sample numbers (a best-effort stream\n"
    "            loses about as many of its own messages)\n"
    "  p50/p99   latency: host wall clock at receipt minus the header\n"
    "            stamp, in ms (meaningful when the clocks of both hosts agree)\n"
    "The last table gives the whole run. --log FILE writes one line per\n"
    "sample: topic, stamp=, recv_wall=, recv_steady= (ns), bytes=, cdr= (a\n"
    "digest of its CDR after the encapsulation header) and its main values.\n"
    "\n";

// registered below is handed the c_str() of this string, which lives until the program ends. It
// must stay defined above registered, since such objects in one file are initialized in the order
// of their definitions.
const std::string kHelp = std::string(kDetails) + kDdsNetworkHelp;

const RegisterCommand registered{
    {"subscribe", "[--namespace NS] [--domain N] [--interface IF] [--peers LIST] [--best-effort] [--seconds N] [--until-gone] [--json] [--log FILE]",
     "read the ROS 2 topics of a namespace over DDS and show per topic the\n"
     "rate, latency and losses; runs N seconds or until Ctrl-C",
     run_subscribe, kHelp.c_str()}};

}  // namespace
}  // namespace qzmon
