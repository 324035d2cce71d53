// Playback of recordings: opening and checking a recording as a device, and
// the thread body that plays one of its streams at the recorded pace.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "playback.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzrec_streams.h"

namespace qzsim {
namespace detail {

namespace {

// One whole line with a single write, as every simulator diagnostic.
void say(const std::string& text) {
  std::string line = "qzsim: " + text + "\n";
  const ssize_t written = ::write(2, line.data(), line.size());
  (void)written;
}

// a + b, held at the ends of int64_t.
int64_t saturated_sum(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

}  // namespace

void open_recording(const std::string& path, const PlaybackOptions& options, DeviceSpec& spec, Feeds& feeds) {
  if (std::isnan(options.speed) || options.speed < 0)
    throw std::invalid_argument("qzsim: the playback speed must be 0 (as fast as possible) or positive");
  try {
    qzrec::Reader reader(path);
    spec = DeviceSpec{};
    // What the file says reaches the library's lines and its callers: shown
    // with its control characters escaped, so that a file cannot drive a
    // terminal or split a line in two.
    spec.serial = options.serial.empty() ? qzrec::printable(reader.meta_text("serial")) : options.serial;
    if (spec.serial.empty()) throw qzrec::Error(path + ": damaged (no serial number recorded)");
    spec.info.clear();
    for (const auto& entry : reader.device_info()) spec.info[qzrec::printable(entry.first)] = qzrec::printable(entry.second);
    spec.streams.clear();
    feeds = Feeds{};

    int64_t origin = 0, end = 0, last = 0;
    bool any = false;
    for (const qzrec::StreamInfo& s : reader.streams()) {
      if (s.samples == 0) continue;
      if (!any || s.first_stored_ns < origin) origin = s.first_stored_ns;
      if (!any || s.last_stored_ns > last) last = s.last_stored_ns;
      // One mean period past the last sample, so a loop keeps the rhythm.
      // The reader keeps store times within 0 and the recording's end, so
      // the differences fit; the sum is held at the clock's end.
      const int64_t period = s.samples > 1 ? (s.last_stored_ns - s.first_stored_ns) / int64_t(s.samples - 1) : 0;
      const int64_t past = period > INT64_MAX - s.last_stored_ns ? INT64_MAX : s.last_stored_ns + period;
      if (!any || past > end) end = past;
      any = true;
    }
    auto progress = std::make_shared<Progress>();
    const std::size_t slash = path.find_last_of('/');
    progress->name = slash == std::string::npos ? path : path.substr(slash + 1);
    progress->duration_ns = any ? last - origin : 0;
    for (const qzrec::StreamInfo& s : reader.streams()) {
      Kind kind{};
      bool known = false;
      for (Kind k : all_kinds())
        if (s.desc.stem == kind_name(k)) kind = k, known = true;
      if (!known) continue;  // a stream this simulator does not have
      int row = -1;
      const auto& rows = qzrec::reader_rows();
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].stem == s.desc.stem && rows[i].record == s.desc.record &&
            rows[i].record_size == s.desc.record_size && playable(static_cast<int>(i), kind))
          row = static_cast<int>(i);
      if (row < 0) {
        const int kept = qzrec::kept_row(s.desc.stem);
        const std::string wanted =
            kept < 0 ? std::string("none")
                     : std::string(rows[static_cast<std::size_t>(kept)].record) + " (" +
                           std::to_string(rows[static_cast<std::size_t>(kept)].record_size) + " bytes)";
        throw qzrec::Error(path + ": stream " + s.desc.stem + " holds " + s.desc.record + " records of " +
                           std::to_string(s.desc.record_size) + " bytes; this simulator plays " + wanted);
      }
      auto feed = std::make_shared<Feed>();
      feed->path = path;
      feed->stream_id = s.id;
      feed->kind = kind;
      feed->row = row;
      feed->options = options;
      feed->origin_ns = origin;
      feed->span_ns = std::max<int64_t>(end - origin, 1000000);
      feed->progress = progress;
      feeds[index_of(kind)] = std::move(feed);
      spec.streams.push_back(kind);
    }
    std::sort(spec.streams.begin(), spec.streams.end());
  } catch (const qzrec::Error& e) {
    throw std::runtime_error(e.what());
  }
}

std::vector<std::string> playback_from_environment(PlaybackOptions& options) {
  std::vector<std::string> files;
  const char* list = std::getenv("QZSIM_PLAYBACK");
  if (!list || !*list) return files;
  std::string all(list);
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t colon = all.find(':', at);
    if (colon == std::string::npos) colon = all.size();
    if (colon > at) files.push_back(all.substr(at, colon - at));
    at = colon + 1;
  }
  options = PlaybackOptions{};
  if (const char* speed = std::getenv("QZSIM_PLAYBACK_SPEED")) {
    char* end = nullptr;
    const double value = std::strtod(speed, &end);
    if (std::strcmp(speed, "max") == 0)
      options.speed = 0;
    else if (end != speed && *end == '\0' && value >= 0 && std::isfinite(value))
      options.speed = value;
    else
      say(std::string("QZSIM_PLAYBACK_SPEED=") + speed + " is neither a number >= 0 nor \"max\"; playing at 1x");
  }
  if (const char* loop = std::getenv("QZSIM_PLAYBACK_LOOP")) options.loop = std::strcmp(loop, "1") == 0;
  return files;
}

template <typename T>
void play(const Feed& feed, const Waiter& wait_until, const Sink<T>& deliver) {
  const double speed = feed.options.speed;
  const bool paced = speed > 0 && std::isfinite(speed);
  // Waits beyond about three years (a crafted file, a tiny speed) are held
  // there: a longer one would not fit the clock's integer.
  constexpr double kLongest = 1e17;
  auto after = [&](int64_t ns) {
    const double wait = std::max(-kLongest, std::min(kLongest, double(ns) / speed));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(wait));
  };
  Clock::time_point start = Clock::now();
  bool reported = false;  // once per run, as the generators do
  const int slot = index_of(feed.kind);
  Progress* const progress = feed.progress.get();
  struct Running {  // the stream counts as playing until this thread ends
    Progress* progress;
    int slot;
    ~Running() {
      if (progress) progress->playing[slot] = false;
    }
  } running{progress, slot};
  if (progress) {
    progress->finished[slot] = false;
    progress->playing[slot] = true;
  }
  uint64_t seen_seeks = progress ? progress->seeks.load() : 0;

  // Waits until `due_of()` (recomputed after a pause) unless stopped or
  // sent elsewhere by a seek. Waits in slices, so that a pause or a seek is
  // taken up within one slice.
  enum class Woke { kDue, kStopped, kSeek };
  constexpr auto kSlice = std::chrono::milliseconds(20);
  auto wait = [&](const std::function<Clock::time_point()>& due_of) {
    for (;;) {
      if (progress && progress->seeks.load() != seen_seeks) return Woke::kSeek;
      if (progress && progress->paused.load()) {
        const Clock::time_point paused_at = Clock::now();
        while (progress->paused.load() && progress->seeks.load() == seen_seeks)
          if (!wait_until(Clock::now() + kSlice)) return Woke::kStopped;
        start += Clock::now() - paused_at;  // the recording's clock stood still meanwhile
        continue;
      }
      const Clock::time_point due = due_of();
      const Clock::time_point now = Clock::now();
      if (due <= now) return wait_until(due) ? Woke::kDue : Woke::kStopped;
      if (!wait_until(std::min(due, now + kSlice))) return Woke::kStopped;
    }
  };

  int64_t pass_ns = 0;  // recorded time before this pass
  int64_t from_ns = 0;  // where this pass begins: 0, or a seek's target
  try {
    // Checked when it was attached: only the header again here.
    qzrec::Reader reader(feed.path, qzrec::Check::kHeader);
    qzrec::Sample stored;
    T sample{};
    for (;;) {
      uint64_t played = 0;
      bool sought = false;
      qzrec::Reader::Cursor cursor(reader, feed.stream_id);
      while (cursor.next(stored)) {
        const int64_t offset = stored.stored_ns - feed.origin_ns;
        if (offset < from_ns) continue;  // before a seek's target
        // Read and decoded ahead of its time, so that only the wake-up
        // stands between the due time and the delivery.
        if (!decode(feed.row, stored, sample)) {
          say(feed.path + ": damaged (" + kind_name(feed.kind) + " sample " + std::to_string(stored.sequence) +
              " does not fit its record); the stream stops playing");
          break;
        }
        const Woke woke =
            wait([&] { return paced ? start + after(offset) : Clock::time_point::min(); });
        if (woke == Woke::kStopped) return;
        if (woke == Woke::kSeek) {
          sought = true;
          break;
        }
        ++played;
        if (progress) progress->played_ns[slot] = saturated_sum(pass_ns, offset);
        try {
          deliver(sample);
        } catch (const std::exception& e) {
          if (!reported) say(std::string(kind_name(feed.kind)) + " playback: sample lost (" + e.what() + ")");
          reported = true;
        }
      }
      if (!sought) {
        if (feed.options.loop && (played > 0 || from_ns > 0)) {
          if (paced) start += after(feed.span_ns);
          pass_ns = saturated_sum(pass_ns, feed.span_ns);
          from_ns = 0;
          continue;
        }
        // The end of the recording: said through the control, then silence
        // until stopped or sent elsewhere.
        if (progress) progress->finished[slot] = true;
        const Woke woke = wait([] { return Clock::time_point::max(); });
        if (woke == Woke::kStopped) return;
      }
      // A seek: play on from its target, as if the recording had been there now.
      seen_seeks = progress->seeks.load();
      from_ns = std::max<int64_t>(0, progress->seek_ns.load());
      if (paced) start = Clock::now() - after(from_ns);
      progress->finished[slot] = false;
      progress->played_ns[slot] = saturated_sum(pass_ns, from_ns);  // the position moves with the seek
    }
  } catch (const std::exception& e) {
    say(std::string(e.what()) + "; the " + kind_name(feed.kind) + " stream stops playing");
  }
  wait_until(Clock::time_point::max());
}

QZSIM_PLAYED_SAMPLES(QZSIM_INSTANTIATE_PLAY)

}  // namespace detail
}  // namespace qzsim
