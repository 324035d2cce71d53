// SDK byte buffers: plain heap arrays, counted while alive so tests can see
// the library release every frame it was handed.
#include <atomic>
#include <cstring>

#include "qzsim.h"
#include "sim_internal.h"

namespace qzsim {
namespace {

std::atomic<long> g_live_buffers{0};

void release_buffer(const uint8_t* bytes) {
  delete[] bytes;
  g_live_buffers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::pair<qz::DataHandle, uint8_t*> new_buffer(std::size_t size) {
  uint8_t* bytes = new uint8_t[size];
  // Counted before the handle exists: should the handle's control block fail
  // to allocate, the deleter still runs and takes the count back.
  g_live_buffers.fetch_add(1, std::memory_order_relaxed);
  qz::DataHandle handle(bytes, &release_buffer);
  return {std::move(handle), bytes};
}

}  // namespace detail

qz::DataHandle make_buffer(std::size_t size, uint8_t fill) {
  auto made = detail::new_buffer(size);
  std::memset(made.second, fill, size);
  return std::move(made.first);
}

qz::DataHandle make_buffer(const std::vector<uint8_t>& bytes) {
  auto made = detail::new_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(made.second, bytes.data(), bytes.size());
  return std::move(made.first);
}

long live_buffers() { return g_live_buffers.load(std::memory_order_relaxed); }

}  // namespace qzsim
