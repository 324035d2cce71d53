// CRC-32 (the zlib/IEEE polynomial, as MCAP's chunk, data and summary CRCs
// use): zlib's crc32, with the bulk of long buffers folded by carry-less
// multiplication where the CPU has it (several times faster: the CRCs of an
// exported file cover every byte twice).
#ifndef QZMCAP_CRC32_H
#define QZMCAP_CRC32_H

#include <cstddef>
#include <cstdint>

namespace qzmcap {

// crc32_update(0, data, n) is the CRC of the n bytes; pass the result back
// in to go on with more (as zlib's crc32).
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t size);

}  // namespace qzmcap

#endif  // QZMCAP_CRC32_H
