// qzmon info: what a recording holds: its device, duration, streams with
// sample counts, rates, gaps in the sequence numbers, drops and sizes.
// Reading changes nothing: a write-ahead log beside the file is read, not
// merged, and reported.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "output.h"
#include "qzrec.h"

namespace qzmon {
namespace {

// Decimal megabytes: 1500000 bytes give "1.50 MB". The cast comes before the division to keep the
// fraction.
std::string megabytes(uint64_t bytes) { return format("%.2f MB", double(bytes) / 1e6); }

// n samples span n - 1 intervals: 101 samples stored over one second give 100 per second, not 101.
// Fewer than two samples, or no time between first and last, give 0 instead of a division by zero.
double rate_of(const qzrec::StreamInfo& s) {
  if (s.samples < 2 || s.last_stored_ns <= s.first_stored_ns) return 0;
  return double(s.samples - 1) * 1e9 / double(s.last_stored_ns - s.first_stored_ns);
}

// Totals over all streams. The two times are store times in nanoseconds and stay 0 when no stream
// has samples, which makes seconds() return 0.
struct Summary {
  int64_t first_ns = 0, last_ns = 0;
  uint64_t samples = 0, dropped = 0, gaps = 0;
  double seconds() const { return last_ns > first_ns ? double(last_ns - first_ns) / 1e9 : 0; }
};

// Takes the earliest first and the latest last time over the streams, so the duration spans the
// whole recording: streams stored from 2 to 5 s and from 3 to 9 s give 7 s.
Summary summarise(const qzrec::Reader& r) {
  Summary sum;
  // Tells whether first_ns holds a real time yet. Without it the initial 0 would be smaller than
  // any positive time and would never be replaced.
  bool any = false;
  for (const auto& s : r.streams()) {
    sum.dropped += s.dropped;
    sum.gaps += s.gaps();
    sum.samples += s.samples;
    // Skips only the times. The counters are added above, so a stream that stored nothing still
    // contributes its drops.
    if (s.samples == 0) continue;
    if (!any || s.first_stored_ns < sum.first_ns) sum.first_ns = s.first_stored_ns;
    if (!any || s.last_stored_ns > sum.last_ns) sum.last_ns = s.last_stored_ns;
    any = true;
  }
  return sum;
}

// What the file says is shown with its control characters escaped
// (qzrec::printable): a recording cannot drive the terminal or split a line.
void print_text(qzrec::Reader& r) {
  // The whole report is collected in one string and written at the end, so an exception while
  // reading leaves no half-printed table on stdout.
  const Summary sum = summarise(r);
  // Returns a new string; calling c_str() on it within a format call is fine because the temporary
  // lives until the end of that full expression.
  const auto shown = [](const std::string& text) { return qzrec::printable(text); };
  std::string text;
  text += format("file      %s\n", shown(r.path()).c_str());
  text += format("size      %s, schema version %d\n", megabytes(r.file_bytes()).c_str(), r.schema_version());
  text += format("serial    %s\n", shown(r.meta_text("serial")).c_str());
  // The library version and the start time get a row only when the recording has them; the serial
  // row is printed even when empty.
  if (!r.meta_text("library_version").empty())
    text += format("library   %s\n", shown(r.meta_text("library_version")).c_str());
  if (!r.meta_text("started_utc").empty())
    text += format("recorded  %s\n", shown(r.meta_text("started_utc")).c_str());
  text += format("duration  %.3f s, %llu samples\n", sum.seconds(), static_cast<unsigned long long>(sum.samples));
  if (r.unmerged_samples() > 0)
    text += format("unmerged  %llu samples are only in %s-wal, which a recorder did not merge (it was killed, or "
                   "still records): keep that file beside this one; sqlite3 %s 'PRAGMA wal_checkpoint(TRUNCATE)' "
                   "merges it\n",
                   static_cast<unsigned long long>(r.unmerged_samples()), shown(r.path()).c_str(), shown(r.path()).c_str());
  for (const auto& entry : r.device_info())
    text += format("info      %s : %s\n", shown(entry.first).c_str(), shown(entry.second).c_str());
  for (const auto& change : r.settings())
    text += format("setting   %s %s = %s\n", shown(change.stream).c_str(), shown(change.name).c_str(),
                   shown(change.value).c_str());
  // The widths here must match those of the row format in the loop below, or the headings no
  // longer stand above their columns.
  text += format("%-28s %8s %8s %6s %7s %10s %5s\n", "stream", "samples", "rate/s", "gaps", "dropped", "stored",
                 "ratio");
  for (const auto& s : r.streams()) {
    // Fixed-size records plus the payload as stored: 100 samples of 64 bytes with 1000000 payload
    // bytes make 1006400, shown as "1.01 MB".
    const uint64_t stored = s.samples * s.desc.record_size + s.payload_bytes;
    // Raw payload over stored payload, so 3000000 bytes kept in 1000000 show as "3.0". Streams
    // without payload get "-", which also avoids dividing by zero.
    const std::string ratio =
        s.payload_bytes > 0 ? format("%.1f", double(s.raw_payload_bytes) / double(s.payload_bytes)) : "-";
    // The stem is both padded and cut to 28 characters, so a long one cannot push the figures out
    // of line.
    text += format("%-28.28s %8llu %8.1f %6llu %7llu %10s %5s\n", shown(s.desc.stem).c_str(),
                   static_cast<unsigned long long>(s.samples), rate_of(s), static_cast<unsigned long long>(s.gaps()),
                   static_cast<unsigned long long>(s.dropped), megabytes(stored).c_str(), ratio.c_str());
  }
  text += format("%llu samples dropped, %llu missing from the sequence numbers\n",
                 static_cast<unsigned long long>(sum.dropped), static_cast<unsigned long long>(sum.gaps));
  out_text(text);
}

// Strings go through json_string, which does the quoting here, and not through qzrec::printable as
// in the table. As there, nothing is written until the whole text is complete.
void print_json(qzrec::Reader& r) {
  const Summary sum = summarise(r);
  auto u = [](uint64_t v) { return std::to_string(v); };
  std::string text = "{\n";
  text += "  \"file\": " + json_string(r.path()) + ",\n";
  text += "  \"bytes\": " + u(r.file_bytes()) + ",\n";
  text += "  \"schema_version\": " + std::to_string(r.schema_version()) + ",\n";
  text += "  \"meta\": {";
  bool first = true;
  // Every meta entry is written, while the table picks out a few by key.
  for (const auto& entry : r.meta()) {
    // The comma goes in front of each entry but the first, so none trails at the end, which JSON
    // forbids. The other lists below do the same, and `first` must be set back to true before each
    // of them.
    text += std::string(first ? "" : ",") + "\n    " + json_string(entry.first) + ": " + json_string(entry.second);
    first = false;
  }
  text += "\n  },\n  \"device_info\": {";
  first = true;
  for (const auto& entry : r.device_info()) {
    text += std::string(first ? "" : ",") + "\n    " + json_string(entry.first) + ": " + json_string(entry.second);
    first = false;
  }
  text += "\n  },\n";
  text += "  \"duration_s\": " + json_number(sum.seconds()) + ",\n";
  text += "  \"samples\": " + u(sum.samples) + ",\n";
  text += "  \"unmerged_samples\": " + u(r.unmerged_samples()) + ",\n";
  text += "  \"dropped\": " + u(sum.dropped) + ",\n";
  text += "  \"gaps\": " + u(sum.gaps) + ",\n";
  text += "  \"streams\": [";
  first = true;
  for (const auto& s : r.streams()) {
    text += std::string(first ? "" : ",") + "\n    {\"stem\": " + json_string(s.desc.stem) +
            ", \"name\": " + json_string(s.desc.name) + ", \"record\": " + json_string(s.desc.record) +
            ", \"record_size\": " + u(s.desc.record_size) +
            ", \"payload\": " + json_string(qzrec::payload_name(s.desc.payload)) + ", \"samples\": " + u(s.samples) +
            ", \"rate_hz\": " + json_number(rate_of(s)) + ", \"first_sequence\": " + u(s.first_sequence) +
            ", \"last_sequence\": " + u(s.last_sequence) + ", \"gaps\": " + u(s.gaps()) +
            ", \"dropped\": " + u(s.dropped) + ", \"payload_bytes\": " + u(s.payload_bytes) +
            ", \"raw_payload_bytes\": " + u(s.raw_payload_bytes) + "}";
    first = false;
  }
  text += "\n  ],\n  \"settings\": [";
  first = true;
  for (const auto& change : r.settings()) {
    text += std::string(first ? "" : ",") + "\n    {\"stored_ns\": " + std::to_string(change.stored_ns) +
            ", \"stream\": " + json_string(change.stream) + ", \"name\": " + json_string(change.name) +
            ", \"value\": " + json_string(change.value) + "}";
    first = false;
  }
  text += "\n  ]\n}\n";
  out_text(text);
}

int run_info(const Command& self, int argc, char** argv) {
  std::string path;
  // One leading argument is the file; a second one is reported by parse_options as an unknown
  // option. A file whose name begins with "-" has to be given as "./-name".
  if (argc >= 1 && argv[0][0] != '-') {
    path = argv[0];
    --argc;
    ++argv;
  }
  bool json = false;
  const std::vector<Option> options = {flag_option("--json", "print JSON instead of the table", json)};
  int status = kExitOk;
  if (!parse_options(self, options, argc, argv, status)) return status;
  // Tested after parsing so that --help needs no file. An empty argument is taken as the path
  // above and ends up here too.
  if (path.empty()) {
    fail_line(format("%s needs the recording's file name: qzmon %s %s", self.name, self.name, self.synopsis));
    return kExitUsage;
  }
  try {
    // Built inside the try block so that a failure to open the file reaches the handlers below,
    // like one while reading.
    qzrec::Reader reader(path);
    if (json)
      print_json(reader);
    else
      print_text(reader);
  } catch (const qzrec::Error& e) {
    fail_line(e.what());
    return kExitFailure;
  } catch (const std::exception& e) {
    // Unlike the handler above, this one puts the path in front, because a general exception such
    // as std::bad_alloc says nothing about the file.
    fail_line(path + ": " + e.what());
    return kExitFailure;
  }
  return kExitOk;
}

const RegisterCommand registered{{"info", "FILE [--json]",
                                  "what a recording holds: device, duration, and per stream the\n"
                                  "samples, rate, gaps in the sequence numbers, drops and size",
                                  run_info}};

}  // namespace
}  // namespace qzmon
