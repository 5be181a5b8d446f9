/*
 * Bounds-checked little-endian reads for the disassembler base, plus detection built on them.
 * DetectDisassembler builds one candidate per format factory and keeps the first whose header
 * check passes. The other three functions wrap it to give a type code, an image length or a
 * disassembled program.
 */
#include "lib/disassembler.h"

#include <new>

#include "lib/labeled_program.h"

namespace vtpatch {

// length_ may later shrink through ReduceLength, but size_ keeps the construction length and
// bounds every read.
Disassembler::Disassembler(const uint8_t *start, size_t length) : length_(length), start_(start), size_(length) {}

Disassembler::~Disassembler() = default;

bool Disassembler::Read8(uint64_t offset, uint8_t *out) const
{
    // A read may end exactly at size_: with size 10 and offset 8, Read16 passes (2 <= 10 - 8) and
    // Read32 fails.
    if (!InBounds(offset, 1))
        return false;
    *out = start_[offset];
    return true;
}

bool Disassembler::Read16(uint64_t offset, uint16_t *out) const
{
    if (!InBounds(offset, 2))
        return false;
    *out = Get16(start_ + offset);
    return true;
}

bool Disassembler::Read32(uint64_t offset, uint32_t *out) const
{
    if (!InBounds(offset, 4))
        return false;
    *out = Get32(start_ + offset);
    return true;
}

bool Disassembler::Read64(uint64_t offset, uint64_t *out) const
{
    if (!InBounds(offset, 8))
        return false;
    *out = Get64(start_ + offset);
    return true;
}

// Tries the formats' disassemblers in the table's order; the first whose header check passes wins.
std::unique_ptr<Disassembler> DetectDisassembler(const uint8_t *start, size_t length, const char **reason)
{
    DisassemblerFactory tried = nullptr;
    for (const ExecutableFormat &format : ExecutableFormats()) {
        if (format.make == tried)
            continue; // a disassembler of several types, which it told apart when it was tried
        tried = format.make;
        std::unique_ptr<Disassembler> candidate = format.make(start, length);
        // A null candidate stops the search at once, without trying later formats.
        if (!candidate)
            return nullptr;
        if (candidate->ParseImageHeader())
            return candidate;
        // Each rejection overwrites *reason, so it ends as the last one's text.
        if (reason != nullptr)
            *reason = candidate->failure_reason();
    }
    return nullptr;
}

int DetectExecutableType(const uint8_t *start, size_t length, const char **reason)
{
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(start, length, reason);
    return disassembler ? disassembler->ImageKind() : UNKNOWN;
}

int DetectExecutable(const uint8_t *start, size_t length, size_t *image_length)
{
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(start, length, nullptr);
    *image_length = disassembler ? disassembler->length() : 0;
    return disassembler ? disassembler->ImageKind() : UNKNOWN;
}

PatchStatus ParseDetectedExecutable(const uint8_t *start, size_t length, std::unique_ptr<LabeledProgram> *output)
{
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(start, length, nullptr);
    if (!disassembler)
        return PATCH_NOT_EXECUTABLE;
    // With nothrow new, an allocation failure reports PATCH_DISASSEMBLY_ERROR instead of throwing.
    std::unique_ptr<LabeledProgram> program(new (std::nothrow) LabeledProgram(disassembler->ImageKind()));
    if (!program || !disassembler->DisassembleInto(program.get()))
        return PATCH_DISASSEMBLY_ERROR;
    *output = std::move(program);
    return PATCH_OK;
}

} // namespace vtpatch
