// Where the library's diagnostic lines go: the standard streams, or a handler
// the program set. No lock is held while a handler runs (it may be called on
// a thread that holds one of the library's locks, and it may take its own):
// each line counts itself in on the handler record it uses, and a change of
// handler waits until the replaced record has no call left.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "qz_log.h"
#include "qzlib.h"

namespace jb_qz::detail {
namespace {

struct Sink {
  std::atomic<qz_log_handler> handler{nullptr};
  std::atomic<void*> user{nullptr};
  std::atomic<int> calls{0};  // lines counted in on this record
};

// Two records, used in turn: the one not current is free to be rewritten
// once its calls have drained, so setting a handler allocates nothing.
Sink sinks[2];
std::atomic<Sink*> current{nullptr};
std::mutex set_mutex;  // one change of handler at a time
std::atomic<int> log_min_level{QZ_LOG_INFO};
// Set while this thread runs the handler: its own lines take the standard
// stream (no recursion), and it cannot wait for its own call to finish.
thread_local bool in_handler = false;

// One write(2) of the whole line; pending stdio output of the stream first.
void write_to(std::FILE* stream, const char* text, std::size_t size) noexcept {
  flockfile(stream);
  std::fflush(stream);
  const int fd = fileno(stream);
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0) break;  // nowhere to report a failed diagnostic
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  funlockfile(stream);
}

}  // namespace

void emit_line(int level, std::FILE* stream, char* text, std::size_t size) noexcept {
  if (level < log_min_level.load(std::memory_order_relaxed)) return;
  Sink* sink = in_handler ? nullptr : current.load(std::memory_order_seq_cst);
  if (sink) {
    sink->calls.fetch_add(1, std::memory_order_seq_cst);
    // Counted in on a record that is still current: the setter that
    // replaces it waits for this call. Otherwise it is being replaced.
    if (current.load(std::memory_order_seq_cst) != sink) {
      sink->calls.fetch_sub(1, std::memory_order_seq_cst);
      sink = current.load(std::memory_order_seq_cst);
      if (sink) {
        sink->calls.fetch_add(1, std::memory_order_seq_cst);
        if (current.load(std::memory_order_seq_cst) != sink) {
          // Changed twice meanwhile: rather than chase it, the stream.
          sink->calls.fetch_sub(1, std::memory_order_seq_cst);
          sink = nullptr;
        }
      }
    }
  }
  if (!sink) {
    write_to(stream, text, size);
    return;
  }
  text[size - 1] = '\0';  // the handler gets the line without its newline
  in_handler = true;
  try {
    sink->handler.load(std::memory_order_relaxed)(level, text, sink->user.load(std::memory_order_relaxed));
  } catch (...) {
    // A C++ handler that throws must not take the library down with it.
  }
  in_handler = false;
  text[size - 1] = '\n';
  sink->calls.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace jb_qz::detail

extern "C" {

int qz_set_log_handler(qz_log_handler handler, void* user) {
  using namespace jb_qz::detail;
  if (in_handler) return -1;  // it would wait for its own call to finish
  std::unique_lock<std::mutex> lock(set_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return -1;
  }
  Sink* previous = current.load(std::memory_order_seq_cst);
  Sink* next = nullptr;
  if (handler) {
    next = previous == &sinks[0] ? &sinks[1] : &sinks[0];
    // Lines that read `next` before an earlier change count in and out
    // again without calling; let them leave before it is rewritten.
    while (next->calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    next->handler.store(handler, std::memory_order_relaxed);
    next->user.store(user, std::memory_order_relaxed);
  }
  current.store(next, std::memory_order_seq_cst);
  // From here no line starts a call on `previous`; wait for those running.
  if (previous)
    while (previous->calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  return 0;
}

int qz_set_log_level(int min_level) {
  jb_qz::detail::log_min_level.store(min_level, std::memory_order_relaxed);
  return 0;
}

}  // extern "C"
