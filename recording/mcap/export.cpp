/*
 * Copies a recording into a new output file by a k-way merge. export_recording picks the streams,
 * builds the sink and removes the output if the copying fails; write_all does the copying. Facts
 * about the whole recording and the list of streams go to the sink before commit(), the samples
 * after it. The vectors ids, cursors and heads share the index of `chosen`, and that index is what
 * the merge queue carries.
 */
#include "export.h"

#include <unistd.h>

#include <memory>
#include <queue>

#include "clock.h"
#include "ros_sink.h"

namespace qzmcap {
namespace {

struct Next {
  int64_t stored_ns;
  std::size_t cursor;
  // std::priority_queue keeps its greatest element on top, so the comparison is reversed: of 5 and
  // 9, the entry with 5 ranks higher and is popped first.
  bool operator<(const Next& o) const { return stored_ns > o.stored_ns; }  // earliest first
};

ExportTotals write_all(qzrec::Reader& reader, RosSink& sink, const std::vector<const qzrec::StreamInfo*>& chosen) {
  for (const auto& kv : reader.meta()) sink.set_meta(kv.first, kv.second);
  sink.set_meta("recorded_by", reader.meta_text("writer"));
  sink.set_meta("writer", std::string("qzmon export"));
  sink.set_meta("source", reader.path());
  sink.set_device_info(reader.device_info());
  std::vector<int> ids;
  for (const auto* s : chosen) {
    ids.push_back(sink.add_stream(s->desc));
    sink.set_dropped(ids.back(), s->dropped);
  }
  for (const auto& change : reader.settings())
    sink.add_setting(change.stored_ns, change.stream, change.name, change.value);
  sink.commit();

  ExportTotals totals;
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
    // `sample` points into heads[i], so all use of s and sample must come before next() refills
    // that slot.
    const qzrec::Sample& s = heads[i];
    sample.sequence = s.sequence;
    sample.has_device_time = s.has_device_time;
    sample.device_time = s.device_time;
    sample.device_ns = s.device_ns;
    sample.stored_ns = s.stored_ns;
    sample.record = s.record.data();
    sample.record_size = s.record.size();
    sample.payload_size = s.payload.size();
    sink.add_encoded(ids[i], sample, s.payload.data(), s.payload.size());
    ++totals.samples;
    totals.raw_bytes += s.record.size() + s.payload.size();
    // A cursor has at most one entry queued; one that has run out is not pushed again, which is
    // how the loop ends.
    if (cursors[i]->next(heads[i])) order.push({heads[i].stored_ns, i});
  }
  sink.close();
  totals.refused = sink.refused();
  totals.first_refusal = sink.first_refusal();
  totals.messages = sink.file().messages();
  totals.file_bytes = sink.file().file_bytes();
  return totals;
}

}  // namespace

ExportTotals export_recording(qzrec::Reader& reader, const std::string& out, qzros::Context context,
                              const std::vector<std::string>& stems, const std::string& writer_name) {
  std::vector<const qzrec::StreamInfo*> chosen;
  for (const auto& s : reader.streams()) {
    bool take = stems.empty();
    for (const std::string& stem : stems) take = take || s.desc.stem == stem;
    if (take) chosen.push_back(&s);
  }
  // Checked before the sink exists, so an unknown stem fails without touching `out`.
  for (const std::string& stem : stems)
    if (!reader.stream(stem)) throw qzrec::Error(reader.path() + ": no stream " + stem + " was recorded");
  context.serial = reader.meta_text("serial");
  // Built outside the try: if this throws, the unlink below is not reached and a file already
  // standing at `out` stays.
  std::unique_ptr<RosSink> sink =
      std::make_unique<RosSink>(out, context, qzros::Stamps::offline(reader.meta()), writer_name, true);
  try {
    return write_all(reader, *sink, chosen);
  } catch (...) {
    // Half a file helps no one: it goes.
    sink.reset();
    ::unlink(out.c_str());
    throw;
  }
}

}  // namespace qzmcap
