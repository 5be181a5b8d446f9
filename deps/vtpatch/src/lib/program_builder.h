#ifndef VTPATCH_PROGRAM_BUILDER_H
#define VTPATCH_PROGRAM_BUILDER_H

#include <cstddef>
#include <cstdint>

namespace vtpatch {

// What a disassembler emits into: the instructions of an image in image order (runs of plain
// bytes, origins, references by target address, relocation table markers), then one call of
// AssignLabelIndexes when the disassembly succeeded. Two builders exist: LabeledProgram, which
// keeps the instructions and labels for the patch creator and the tools, and ProgramStreams,
// which an applier uses to go straight to the written form of the encoded program. Both must
// give the same encoded program for the same calls.
//
// Byte runs and ARM branches point into the image, which must outlive the builder. Every adder
// returns false only when memory runs out. Not thread-safe.
class ProgramBuilder {
public:
    virtual ~ProgramBuilder() = default;

    virtual void set_image_base(uint64_t image_base) = 0;
    // Room for about `count` instructions (a disassembler's estimate); false when memory runs out.
    virtual bool ReserveInstructions(size_t count) = 0;

    virtual bool AddOrigin(uint32_t address) = 0;
    // A run of `length` image bytes (a run of 0 bytes still encodes as a copy).
    virtual bool AddBytes(const uint8_t *bytes, uint32_t length) = 0;
    // A 32-bit relative reference to the rel32 label at `target`.
    virtual bool AddRel32At(uint32_t target) = 0;
    // A 32-bit pointer to the abs32 label at `address`.
    virtual bool AddAbs32At(uint32_t address) = 0;
    // An ARM branch: `op` is the compressed branch, `target` its rel32 label's address, `bytes`
    // the branch in the image and `op_size` its length.
    virtual bool AddArmBranchAt(uint16_t op, uint32_t target, const uint8_t *bytes, uint16_t op_size) = 0;
    virtual bool AddPeRelocTableMarker() = 0;
    virtual bool AddElfRelocTableMarker() = 0;
    virtual bool AddElfArmRelocTableMarker() = 0;

    // Numbers the abs32 labels, then the rel32 labels, each in ascending address order from 0.
    virtual void AssignLabelIndexes() = 0;
};

} // namespace vtpatch

#endif // VTPATCH_PROGRAM_BUILDER_H
