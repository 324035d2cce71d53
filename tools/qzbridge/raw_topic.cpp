#include "raw_topic.h"

#include <dds/ddsi/ddsi_keyhash.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>
#include <dds/ddsi/q_radmin.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace qzbridge {
namespace {

// A sample: its serialized bytes (encapsulation header included). Cyclone may
// read up to the next multiple of 4 past the size, so the buffer is padded
// with zeros to one.
struct RawSerdata {
  struct ddsi_serdata c;
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  // Published once the bytes are in, read before Cyclone's threads use or
  // free them. Cyclone hands the sample over under its own locks already;
  // this makes the hand-over visible to thread checkers, which do not see
  // into an uninstrumented libddsc.
  std::atomic<bool> ready{false};
};

// Buffers of samples Cyclone has let go of, for the next ones. Only large
// ones are kept: small allocations come from the heap's own free lists.
class BufferPool {
 public:
  static constexpr std::size_t kMinSize = 64 * 1024;
  static constexpr std::size_t kMaxKept = 32;
  std::vector<uint8_t> take(std::size_t size) {
    std::vector<uint8_t> out;
    if (size >= kMinSize) {
      std::lock_guard<std::mutex> lock(mu_);
      // The smallest that fits.
      std::size_t best = kept_.size();
      for (std::size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].capacity() >= size && (best == kept_.size() || kept_[i].capacity() < kept_[best].capacity()))
          best = i;
      if (best < kept_.size()) {
        out = std::move(kept_[best]);
        kept_[best] = std::move(kept_.back());
        kept_.pop_back();
      }
    }
    out.resize(size);
    return out;
  }
  void give(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() < kMinSize) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> kept_;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool;  // never destroyed: Cyclone's threads may give back at exit
  return *p;
}

// What from_sample takes: bytes to copy.
struct RawSample {
  const void* data;
  size_t size;
};

struct RawSertype {
  struct ddsi_sertype c;
};

RawSerdata* raw(const struct ddsi_serdata* d) {
  RawSerdata* r = reinterpret_cast<RawSerdata*>(const_cast<struct ddsi_serdata*>(d));
  (void)r->ready.load(std::memory_order_acquire);
  return r;
}

RawSerdata* new_serdata(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind) {
  RawSerdata* d = new (std::nothrow) RawSerdata;
  if (!d) return nullptr;
  ddsi_serdata_init(&d->c, type, kind);
  // Keyless: every sample is the one instance.
  d->c.hash = type ? type->serdata_basehash : 0;
  return d;
}

void pad(RawSerdata* d) { d->bytes.resize((d->size + 3u) & ~3u, 0); }

struct ddsi_serdata* done(RawSerdata* d) {
  d->ready.store(true, std::memory_order_release);
  return &d->c;
}

// ---- serdata operations --------------------------------------------------

bool eqkey(const struct ddsi_serdata*, const struct ddsi_serdata*) { return true; }

uint32_t get_size(const struct ddsi_serdata* d) { return raw(d)->size; }

struct ddsi_serdata* from_ser(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                              const struct nn_rdata* fragchain, size_t size) {
  RawSerdata* d = new_serdata(type, kind);
  if (!d) return nullptr;
  d->size = static_cast<uint32_t>(size);
  pad(d);
  // Fragments arrive in order and may overlap; each adds what lies past the
  // bytes already copied.
  uint32_t off = 0;
  for (const struct nn_rdata* f = fragchain; f; f = f->nextfrag) {
    if (f->maxp1 > off && f->min <= off) {
      const unsigned char* payload = NN_RMSG_PAYLOADOFF(f->rmsg, NN_RDATA_PAYLOAD_OFF(f));
      const uint32_t end = f->maxp1 < d->size ? f->maxp1 : d->size;
      if (end > off) std::memcpy(d->bytes.data() + off, payload + (off - f->min), end - off);
      off = f->maxp1;
    }
  }
  return done(d);
}

struct ddsi_serdata* from_ser_iov(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                  ddsrt_msg_iovlen_t niov, const ddsrt_iovec_t* iov, size_t size) {
  RawSerdata* d = new_serdata(type, kind);
  if (!d) return nullptr;
  d->size = static_cast<uint32_t>(size);
  pad(d);
  size_t off = 0;
  for (ddsrt_msg_iovlen_t i = 0; i < niov && off < size; ++i) {
    const size_t n = iov[i].iov_len < size - off ? iov[i].iov_len : size - off;
    std::memcpy(d->bytes.data() + off, iov[i].iov_base, n);
    off += n;
  }
  return done(d);
}

struct ddsi_serdata* from_keyhash(const struct ddsi_sertype* type, const struct ddsi_keyhash*) {
  RawSerdata* d = new_serdata(type, SDK_KEY);
  return d ? &d->c : nullptr;
}

struct ddsi_serdata* from_sample(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind, const void* sample) {
  const RawSample* s = static_cast<const RawSample*>(sample);
  RawSerdata* d = new_serdata(type, kind);
  if (!d) return nullptr;
  if (kind == SDK_DATA) {
    d->size = static_cast<uint32_t>(s->size);
    pad(d);
    std::memcpy(d->bytes.data(), s->data, s->size);
  }
  return done(d);
}

void to_ser(const struct ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  std::memcpy(buf, raw(d)->bytes.data() + off, sz);
}

struct ddsi_serdata* to_ser_ref(const struct ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
  ref->iov_base = raw(d)->bytes.data() + off;
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void to_ser_unref(struct ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

// The bytes are not a C structure: nothing to read them into.
bool to_sample(const struct ddsi_serdata*, void*, void**, void*) { return false; }

// The instance map keeps a key-only copy; a keyless topic's key is empty.
struct ddsi_serdata* to_untyped(const struct ddsi_serdata* d) {
  RawSerdata* u = new_serdata(d->type, SDK_KEY);
  if (!u) return nullptr;
  u->c.type = nullptr;
  return &u->c;
}

bool untyped_to_sample(const struct ddsi_sertype*, const struct ddsi_serdata*, void*, void**, void*) { return true; }

void free_serdata(struct ddsi_serdata* d) {
  RawSerdata* r = raw(d);
  pool().give(std::move(r->bytes));
  delete r;
}

size_t print(const struct ddsi_sertype*, const struct ddsi_serdata* d, char* buf, size_t size) {
  const int n = std::snprintf(buf, size, "%u bytes of CDR", static_cast<unsigned>(raw(d)->size));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void get_keyhash(const struct ddsi_serdata*, struct ddsi_keyhash* buf, bool) { std::memset(buf, 0, sizeof *buf); }

#ifdef DDS_HAS_SHM
uint32_t get_sample_size(const struct ddsi_serdata* d) { return raw(d)->size; }
struct ddsi_serdata* from_iox(const struct ddsi_sertype*, enum ddsi_serdata_kind, void*, void*) { return nullptr; }
#endif

struct ddsi_serdata_ops make_serdata_ops() {
  struct ddsi_serdata_ops ops {};
  ops.eqkey = eqkey;
  ops.get_size = get_size;
  ops.from_ser = from_ser;
  ops.from_ser_iov = from_ser_iov;
  ops.from_keyhash = from_keyhash;
  ops.from_sample = from_sample;
  ops.to_ser = to_ser;
  ops.to_ser_ref = to_ser_ref;
  ops.to_ser_unref = to_ser_unref;
  ops.to_sample = to_sample;
  ops.to_untyped = to_untyped;
  ops.untyped_to_sample = untyped_to_sample;
  ops.free = free_serdata;
  ops.print = print;
  ops.get_keyhash = get_keyhash;
#ifdef DDS_HAS_SHM
  ops.get_sample_size = get_sample_size;
  ops.from_iox_buffer = from_iox;
#endif
  return ops;
}
const struct ddsi_serdata_ops kSerdataOps = make_serdata_ops();

// ---- sertype operations --------------------------------------------------

void free_sertype(struct ddsi_sertype* tp) {
  ddsi_sertype_fini(tp);
  delete reinterpret_cast<RawSertype*>(tp);
}

void zero_samples(const struct ddsi_sertype*, void* samples, size_t count) {
  std::memset(samples, 0, count * sizeof(RawSample));
}

void realloc_samples(void** ptrs, const struct ddsi_sertype*, void* old, size_t oldcount, size_t count) {
  RawSample* grown = static_cast<RawSample*>(std::realloc(old, count * sizeof(RawSample)));
  if (grown && count > oldcount) std::memset(grown + oldcount, 0, (count - oldcount) * sizeof(RawSample));
  for (size_t i = 0; i < count; ++i) ptrs[i] = grown ? grown + i : nullptr;
}

void free_samples(const struct ddsi_sertype*, void** ptrs, size_t, dds_free_op_t op) {
  if ((op & DDS_FREE_ALL_BIT) && ptrs) std::free(ptrs[0]);
}

// Two raw types of one name are the same type.
bool equal(const struct ddsi_sertype*, const struct ddsi_sertype*) { return true; }
uint32_t hash(const struct ddsi_sertype*) { return 0; }

ddsi_typeid_t* type_id(const struct ddsi_sertype*, ddsi_typeid_kind_t) { return nullptr; }
ddsi_typemap_t* type_map(const struct ddsi_sertype*) { return nullptr; }
ddsi_typeinfo_t* type_info(const struct ddsi_sertype*) { return nullptr; }

size_t serialized_size(const struct ddsi_sertype*, const void* sample) {
  return static_cast<const RawSample*>(sample)->size;
}

bool serialize_into(const struct ddsi_sertype*, const void* sample, void* dst, size_t dst_size) {
  const RawSample* s = static_cast<const RawSample*>(sample);
  if (dst_size < s->size) return false;
  std::memcpy(dst, s->data, s->size);
  return true;
}

struct ddsi_sertype_ops make_sertype_ops() {
  struct ddsi_sertype_ops ops {};
  ops.version = ddsi_sertype_v0;
  ops.free = free_sertype;
  ops.zero_samples = zero_samples;
  ops.realloc_samples = realloc_samples;
  ops.free_samples = free_samples;
  ops.equal = equal;
  ops.hash = hash;
  ops.type_id = type_id;
  ops.type_map = type_map;
  ops.type_info = type_info;
  ops.derive_sertype = nullptr;  // the bytes are XCDR1 whatever the writer's QoS says
  ops.get_serialized_size = serialized_size;
  ops.serialize_into = serialize_into;
  return ops;
}
const struct ddsi_sertype_ops kSertypeOps = make_sertype_ops();

}  // namespace

std::vector<uint8_t> sample_buffer(std::size_t size) { return pool().take(size); }

RawTopic create_raw_topic(dds_entity_t participant, const std::string& name, const std::string& type_name,
                          const dds_qos_t* qos) {
  RawTopic result;
  RawSertype* st = new RawSertype;
  ddsi_sertype_init_flags(&st->c, type_name.c_str(), &kSertypeOps, &kSerdataOps, DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  st->c.allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
  struct ddsi_sertype* type = &st->c;
  result.topic = dds_create_topic_sertype(participant, name.c_str(), &type, qos, nullptr, nullptr);
  if (result.topic < 0) {
    ddsi_sertype_fini(&st->c);
    delete st;
    return result;
  }
  // The domain may have handed back an equal type it already had.
  result.type = type;
  return result;
}

dds_return_t write_raw(dds_entity_t writer, const RawTopic& topic, std::vector<uint8_t>&& cdr) {
  RawSerdata* d = new_serdata(topic.type, SDK_DATA);
  if (!d) return DDS_RETCODE_OUT_OF_RESOURCES;
  // A serialized payload travels in whole 4-byte units; the padding added
  // is counted in the low two bits of the encapsulation options, so that
  // readers take it off again (as Cyclone's own writers and ROS 2's do).
  const std::size_t padding = (4 - cdr.size() % 4) % 4;
  if (cdr.size() >= 4) {
    cdr.resize(cdr.size() + padding, 0);
    cdr[3] = static_cast<uint8_t>((cdr[3] & ~3u) | padding);
  }
  d->size = static_cast<uint32_t>(cdr.size());
  d->bytes = std::move(cdr);
  pad(d);
  // dds_writecdr takes over the one reference.
  return dds_writecdr(writer, done(d));
}

}  // namespace qzbridge
