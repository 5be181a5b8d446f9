#ifndef VTPATCH_CHECKSUM_H
#define VTPATCH_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace vtpatch {

// The checksum every patch format of the engine stores: the bitwise complement of the standard
// CRC-32 (zlib, IEEE 802.3), i.e. the CRC register after the last byte without the final
// exclusive-or. "abc" gives 0xCADBBE3D, an empty range 0xFFFFFFFF. Any thread may call it.
uint32_t PatchChecksum(const uint8_t *data, size_t length);

// PatchChecksum of bytes that arrive in pieces: after Add over consecutive pieces, Value() equals
// PatchChecksum of them all. For outputs written out as they are produced.
class RunningChecksum {
public:
    void Add(const uint8_t *data, size_t length);
    uint32_t Value() const { return ~crc_; }

private:
    uint32_t crc_ = 0; // zlib's CRC-32 so far, final exclusive-or included
};

} // namespace vtpatch

#endif // VTPATCH_CHECKSUM_H
