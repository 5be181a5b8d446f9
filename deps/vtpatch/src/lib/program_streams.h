#ifndef VTPATCH_PROGRAM_STREAMS_H
#define VTPATCH_PROGRAM_STREAMS_H

#include <cstddef>
#include <cstdint>

#include "lib/flat_vector.h"
#include "lib/patch_status.h"
#include "lib/program_builder.h"
#include "lib/streams.h"

namespace vtpatch {

// The written form of one executable's encoded program (streams 0 to 8, as WriteEncodedProgram
// writes them), built straight from a disassembly: no labelled program with a label object per
// address, no encoded program with tables of 32-bit values, and the copied bytes stay in the
// image until they are written out once, into their final place. An applier computes every old
// element this way. The result must be, byte for byte, what disassembling into a LabeledProgram,
// trimming, encoding and writing gives (tests and the disassembler fuzzer hold the two against
// each other): labels numbered in address order, ARM labels with few references trimmed, runs of
// bytes merged into copy operations, gaps in the address tables filled.
//
// Use: a disassembler fills it through ProgramBuilder, Finish numbers, trims and encodes, then
// WriteLinearProgramSet writes it with the other elements. Memory: 12 bytes per instruction and,
// during Finish, 16 bytes per reference; the written streams are small next to the image, since
// the copied bytes are not held. Borrows the image, which must outlive it. Not thread-safe.
class ProgramStreams : public ProgramBuilder {
public:
    // `kind` is the detected executable type: it decides the PE table's op and whether labels
    // are trimmed. Images of 4 GiB or more are refused (every adder fails).
    ProgramStreams(int kind, const uint8_t *image, size_t image_length);
    ~ProgramStreams() override;
    ProgramStreams(const ProgramStreams &) = delete; // owns its tables
    ProgramStreams &operator=(const ProgramStreams &) = delete;

    void set_image_base(uint64_t image_base) override { image_base_ = image_base; }
    bool ReserveInstructions(size_t count) override { return items_.Reserve(count); }
    bool AddOrigin(uint32_t address) override;
    bool AddBytes(const uint8_t *bytes, uint32_t length) override;
    bool AddRel32At(uint32_t target) override;
    bool AddAbs32At(uint32_t address) override;
    bool AddArmBranchAt(uint16_t op, uint32_t target, const uint8_t *bytes, uint16_t op_size) override;
    bool AddPeRelocTableMarker() override;
    bool AddElfRelocTableMarker() override;
    bool AddElfArmRelocTableMarker() override;
    // Labels are numbered by Finish, which sees them all at once.
    void AssignLabelIndexes() override {}

    // After a successful disassembly: numbers the labels, trims them (ARM programs) and encodes
    // the streams. PATCH_OK, PATCH_TRIM_ERROR (a branch of size 0) or PATCH_DIFF_FAILED (out of
    // memory), as trimming and encoding a LabeledProgram would report.
    PatchStatus Finish();

    int kind() const { return kind_; }

private:
    friend bool WriteLinearProgramSet(const ProgramStreams *const *programs, size_t count, WriteStream *out);

    // One instruction: its kind in the low 4 bits of `tag` (for ARM branches the op in bits 16
    // to 31 and the size in bits 4 to 15), and two operands: origin address; run offset and
    // length; label address (replaced by the label's number in Finish); ARM label address and
    // branch offset.
    struct Item {
        uint32_t tag;
        uint32_t a;
        uint32_t b;
    };
    enum ItemKind : uint32_t { ORIGIN, BYTES, REL32, ABS32, ARM_BRANCH, PE_TABLE, ELF_TABLE, ELF_ARM_TABLE };

    // A vector as written: its count, then the varints.
    struct Vector {
        uint32_t count = 0;
        WriteStream bytes;
        bool Append(uint32_t value)
        {
            ++count;
            return bytes.WriteVarint32(value);
        }
    };

    bool Add(uint32_t tag, uint32_t a, uint32_t b);
    bool NumberLabels(uint32_t kind, FlatVector<uint32_t, 64> *addresses, FlatVector<uint32_t, 64> *counts);
    bool WriteRvas(const FlatVector<uint32_t, 64> &addresses, const FlatVector<uint32_t, 64> *removed_counts,
                   Vector *out);
    bool EncodeItems();
    size_t StreamLength(size_t index) const;
    uint8_t *WriteStreamBytes(size_t index, uint8_t *out) const;

    int kind_;
    const uint8_t *image_;
    size_t image_length_;
    bool usable_;
    uint64_t image_base_ = 0;
    FlatVector<Item, 256> items_;
    size_t prefaulted_items_ = 0; // items_ is made present up to here (see Add)

    // The streams, once Finish has encoded them (stream 2 is written from the image).
    Vector origins_, ops_, abs32_ix_, rel32_ix_, abs32_rvas_, rel32_rvas_, copy_counts_;
    uint64_t copy_bytes_ = 0;
};

// Appends the programs, nested one after another into one stream set (WriteStreamSet::WriteSet)
// and linearised (WriteStreamSet::CopyTo), to *out: the transformed old elements of an ensemble
// patch, in one allocation, with each copied byte read from its image once. Every program must
// have been finished. False when memory runs out.
bool WriteLinearProgramSet(const ProgramStreams *const *programs, size_t count, WriteStream *out);

} // namespace vtpatch

#endif // VTPATCH_PROGRAM_STREAMS_H
