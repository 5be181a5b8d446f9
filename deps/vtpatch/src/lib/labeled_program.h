#ifndef VTPATCH_LABELED_PROGRAM_H
#define VTPATCH_LABELED_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lib/executable_type.h"
#include "lib/flat_vector.h"

namespace vtpatch {

class EncodedProgram;

// A place that references point to: the target of relative branches (rel32 labels) or of
// absolute pointers (abs32 labels). `count` is the number of references made to it.
struct Label {
    Label() = default;
    explicit Label(uint32_t address) : address(address) {}
    uint32_t address = 0;
    int32_t index = -1;
    int32_t count = 0;
};

// One element of a labelled program. The kind numbers are stable (they name the encoding).
struct Instruction {
    enum Kind : uint8_t {
        ORIGIN = 0,
        PE_RELOCATION_TABLE = 1,
        ELF_RELOCATION_TABLE = 2,
        BYTE = 3,
        REL32 = 4,
        ABS32 = 5,
        ARM_BRANCH = 6,
        ELF_ARM_RELOCATION_TABLE = 7,
        BYTES = 8,
    };
    Kind kind = ORIGIN;
    uint8_t byte = 0;               // BYTE: the value
    uint16_t op_size = 0;           // ARM_BRANCH: bytes the branch covers in the image
    uint32_t value = 0;             // ORIGIN: address; ARM_BRANCH: compressed op; BYTES: length
    const uint8_t *bytes = nullptr; // BYTES: the run; ARM_BRANCH: the branch's own bytes
    Label *label = nullptr;         // REL32, ABS32, ARM_BRANCH
};

// Labels in address order: a sorted array, for walking and looking up by address. Built by
// LabeledProgram from its own lookup table when asked for; read-only for everyone else.
class LabelMap {
public:
    using Entry = std::pair<uint32_t, Label *>; // address, label
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entry for `address`, or end().
    const_iterator find(uint32_t address) const;
    size_t count(uint32_t address) const { return find(address) != end() ? 1 : 0; }

private:
    friend class LabeledProgram;
    std::vector<Entry> entries_;
};

// An executable image as a list of instructions that reproduces it byte for byte, in which the
// recognised pointers and relative branches refer to labels. Built by one disassembler, then
// numbered (AssignLabelIndexes), trimmed (TrimLabels) and encoded (Encode); every step is part
// of the ensemble patch format, so the same bytes must always give the same encoded program.
//
// Bytes and ARM branch instructions point into the image, which must outlive the program.
// Adders return false only when memory runs out. Not thread-safe.
class LabeledProgram {
public:
    explicit LabeledProgram(int kind);
    ~LabeledProgram();
    LabeledProgram(const LabeledProgram &) = delete; // owns its instructions and labels
    LabeledProgram &operator=(const LabeledProgram &) = delete;

    int kind() const { return kind_; }
    uint64_t image_base() const { return image_base_; }
    void set_image_base(uint64_t image_base) { image_base_ = image_base; }

    // Makes room for `count` instructions in total (a disassembler's estimate, so that the
    // instruction array is not copied while it grows). False when memory runs out.
    bool ReserveInstructions(size_t count) { return instructions_.Reserve(count); }
    bool AddOrigin(uint32_t address);
    bool AddPeRelocTableMarker();
    bool AddElfRelocTableMarker();
    bool AddElfArmRelocTableMarker();
    bool AddByte(uint8_t value);
    // A run of `length` image bytes, kept as a view (a run of 0 bytes still encodes as a copy).
    bool AddBytes(const uint8_t *bytes, uint32_t length);
    bool AddRel32(Label *label);
    bool AddAbs32(Label *label);
    // `op` is the compressed branch, `bytes` the branch in the image, `op_size` its length.
    bool AddArmBranch(uint16_t op, Label *label, const uint8_t *bytes, uint16_t op_size);

    // The label for `address`, created unnumbered on first request; each call counts one
    // reference. Null only when memory runs out.
    Label *Rel32LabelAt(uint32_t address);
    Label *Abs32LabelAt(uint32_t address);

    // Numbers the abs32 labels, then the rel32 labels, each in ascending address order from 0.
    void AssignLabelIndexes();

    // ARM programs only: drops rel32 labels with few references and turns their branches back
    // into plain bytes, since a label costs more in the encoded form than it saves there.
    // False when a branch has no size (status 28).
    bool TrimLabels();

    // The encoded form of the program. False only when memory runs out (status 2).
    bool Encode(std::unique_ptr<EncodedProgram> *output) const;

    // For tests and tools.
    size_t instruction_count() const { return instructions_.size(); }
    const Instruction &instruction(size_t i) const { return instructions_.data()[i]; }
    const LabelMap &rel32_labels() const { return rel32_.Sorted(); }
    const LabelMap &abs32_labels() const { return abs32_.Sorted(); }

    // Labels referenced at most this often are trimmed from ARM programs.
    static constexpr int32_t kTrimThreshold = 5;

private:
    // The labels of one kind: a hash table from address to label for the lookups of the
    // disassembly (one per reference, so it must be fast), and the address order, sorted when
    // first asked for after a change. The labels themselves live in the program's arena.
    class LabelTable {
    public:
        // The label at `address`, or null.
        Label *Find(uint32_t address) const;
        // Adds a label for an address not in the table; false when memory runs out.
        bool Insert(Label *label);
        // Keeps only the labels for which keep(label) holds.
        template <typename Keep> bool Filter(Keep keep);
        const LabelMap &Sorted() const;

    private:
        bool Rehash(size_t slot_count);

        std::vector<Label *> slots_; // open addressing, null when free; a power of two in size
        size_t count_ = 0;
        mutable LabelMap sorted_;
        mutable bool sorted_valid_ = true;
    };

    bool AddNew(const Instruction &instruction);
    Label *LabelAt(LabelTable *table, uint32_t address);
    Label *NewLabel(uint32_t address);

    int kind_;
    uint64_t image_base_ = 0;
    // By value: one allocation per doubling, not one per instruction.
    FlatVector<Instruction, 32> instructions_;
    LabelTable rel32_;
    LabelTable abs32_;
    // Every label ever created, in chunks, also those that trimming removed from the tables:
    // instructions may still point to them.
    std::vector<std::unique_ptr<Label[]>> label_chunks_;
    size_t labels_in_last_chunk_ = 0;
};

} // namespace vtpatch

#endif // VTPATCH_LABELED_PROGRAM_H
