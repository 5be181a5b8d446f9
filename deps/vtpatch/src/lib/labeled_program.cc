/*
 * Builds a disassembled program as a list of instructions plus two label tables (rel32 and abs32),
 * then translates it into an EncodedProgram. Disassemblers append instructions and get labels
 * through Rel32LabelAt and Abs32LabelAt, which find or create one label per address in a table and
 * count its uses. Labels live in a chunked arena, so instructions can point at them for the
 * program's whole life. Each table is an open-addressing hash set with a lazily rebuilt,
 * address-sorted view that numbering and encoding read. AssignLabelIndexes must have given every
 * label an index before Encode, which fails on any negative index.
 */
#include "lib/labeled_program.h"

#include <algorithm>
#include <new>

#include "lib/encoded_program.h"
#include "lib/logging.h"

namespace vtpatch {

// Binary search over entries_, which Sorted() keeps in address order. lower_bound finds the first
// entry not below address, and only an exact match is returned; anything else yields end().
LabelMap::const_iterator LabelMap::find(uint32_t address) const
{
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), address,
                                        [](const Entry &entry, uint32_t value) { return entry.first < value; });
    return found != entries_.end() && found->first == address ? found : entries_.end();
}

namespace {

// Keeps the bits of the 64-bit product from 32 upward and masks them to the table size, so mask
// must be one less than a power of two. Address 0 always lands in slot 0.
size_t Slot(uint32_t address, size_t mask)
{
    // Fibonacci hashing: addresses are often multiples of 16, which a plain mask would crowd.
    return static_cast<size_t>((uint64_t{address} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

} // namespace

// Linear probing from the home slot until the label or an empty slot is met. The walk ends because
// Insert keeps the table at most half full, so an empty slot always exists. An empty table answers
// null.
Label *LabeledProgram::LabelTable::Find(uint32_t address) const
{
    if (slots_.empty())
        return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Slot(address, mask);; i = (i + 1) & mask) {
        Label *label = slots_[i];
        if (label == nullptr || label->address == address)
            return label;
    }
}

// Rebuilds the table with slot_count slots (a power of two, for the mask) and puts every surviving
// label back by linear probing. slots_.assign can throw std::bad_alloc, which both callers catch.
bool LabeledProgram::LabelTable::Rehash(size_t slot_count)
{
    std::vector<Label *> old;
    old.swap(slots_);
    slots_.assign(slot_count, nullptr);
    const size_t mask = slot_count - 1;
    for (Label *label : old) {
        if (label == nullptr)
            continue;
        size_t i = Slot(label->address, mask);
        while (slots_[i] != nullptr)
            i = (i + 1) & mask;
        slots_[i] = label;
    }
    return true;
}

// Does not check for a label at the same address, so callers look the address up first, as LabelAt
// does. For example, with 64 slots the 32nd label gives (31 + 1) * 2 = 64 and fits, while the 33rd
// gives 66 and first doubles the table to 128. An empty table starts at 64 slots.
bool LabeledProgram::LabelTable::Insert(Label *label)
{
    // At most half full, so that probes stay short.
    if ((count_ + 1) * 2 > slots_.size()) {
        try {
            if (!Rehash(slots_.empty() ? 64 : slots_.size() * 2))
                return false;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    const size_t mask = slots_.size() - 1;
    size_t i = Slot(label->address, mask);
    while (slots_[i] != nullptr)
        i = (i + 1) & mask;
    slots_[i] = label;
    ++count_;
    // The sorted view no longer covers every label; it is rebuilt on the next Sorted().
    sorted_valid_ = false;
    return true;
}

// Drops the labels for which keep returns false and then rehashes at the same size. The labels
// themselves are not freed; only the table forgets them.
template <typename Keep> bool LabeledProgram::LabelTable::Filter(Keep keep)
{
    for (Label *&slot : slots_) {
        if (slot != nullptr && !keep(*slot)) {
            slot = nullptr;
            --count_;
        }
    }
    sorted_valid_ = false;
    try {
        return Rehash(slots_.size()); // probe chains must not run into the new holes
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Rebuilt only after an Insert or Filter has invalidated it. The returned reference is to a member
// that the next rebuild clears and refills. Pairs sort by address first, and addresses are unique
// within a table when labels come through LabelAt.
const LabelMap &LabeledProgram::LabelTable::Sorted() const
{
    if (!sorted_valid_) {
        sorted_.entries_.clear();
        sorted_.entries_.reserve(count_);
        for (Label *label : slots_) {
            if (label != nullptr)
                sorted_.entries_.emplace_back(label->address, label);
        }
        std::sort(sorted_.entries_.begin(), sorted_.entries_.end());
        sorted_valid_ = true;
    }
    return sorted_;
}

LabeledProgram::LabeledProgram(int kind) : kind_(kind) {}

LabeledProgram::~LabeledProgram() = default;

// Every Add method funnels into this single append to instructions_, and a failed append makes it
// return false.
bool LabeledProgram::AddNew(const Instruction &instruction)
{
    return instructions_.Append(instruction);
}

bool LabeledProgram::AddOrigin(uint32_t address)
{
    Instruction instruction;
    instruction.kind = Instruction::ORIGIN;
    instruction.value = address;
    return AddNew(instruction);
}

bool LabeledProgram::AddPeRelocTableMarker()
{
    Instruction instruction;
    instruction.kind = Instruction::PE_RELOCATION_TABLE;
    return AddNew(instruction);
}

bool LabeledProgram::AddElfRelocTableMarker()
{
    Instruction instruction;
    instruction.kind = Instruction::ELF_RELOCATION_TABLE;
    return AddNew(instruction);
}

bool LabeledProgram::AddElfArmRelocTableMarker()
{
    Instruction instruction;
    instruction.kind = Instruction::ELF_ARM_RELOCATION_TABLE;
    return AddNew(instruction);
}

bool LabeledProgram::AddByte(uint8_t value)
{
    Instruction instruction;
    instruction.kind = Instruction::BYTE;
    instruction.byte = value;
    return AddNew(instruction);
}

// The bytes are borrowed, not copied, and the length travels in value.
bool LabeledProgram::AddBytes(const uint8_t *bytes, uint32_t length)
{
    Instruction instruction;
    instruction.kind = Instruction::BYTES;
    instruction.bytes = bytes;
    instruction.value = length;
    return AddNew(instruction);
}

// A null label, which LabelAt returns when memory runs out, is refused here so that the failure
// reaches the disassembler as false.
bool LabeledProgram::AddRel32(Label *label)
{
    if (label == nullptr)
        return false;
    Instruction instruction;
    instruction.kind = Instruction::REL32;
    instruction.label = label;
    return AddNew(instruction);
}

bool LabeledProgram::AddAbs32(Label *label)
{
    if (label == nullptr)
        return false;
    Instruction instruction;
    instruction.kind = Instruction::ABS32;
    instruction.label = label;
    return AddNew(instruction);
}

// The opcode is kept in value and the original op_size bytes at bytes, so that TrimLabels can
// later turn the branch back into a plain copy.
bool LabeledProgram::AddArmBranch(uint16_t op, Label *label, const uint8_t *bytes, uint16_t op_size)
{
    if (label == nullptr)
        return false;
    Instruction instruction;
    instruction.kind = Instruction::ARM_BRANCH;
    instruction.value = op;
    instruction.label = label;
    instruction.bytes = bytes;
    instruction.op_size = op_size;
    return AddNew(instruction);
}

// Labels come from a growing list of fixed arrays of 4096. A chunk is never reallocated; a new one
// is added when the last is full, so a Label pointer held by an instruction or a table stays
// valid. Returns null when either allocation fails.
Label *LabeledProgram::NewLabel(uint32_t address)
{
    constexpr size_t kChunk = 4096;
    if (label_chunks_.empty() || labels_in_last_chunk_ == kChunk) {
        std::unique_ptr<Label[]> chunk(new (std::nothrow) Label[kChunk]);
        if (!chunk)
            return nullptr;
        try {
            label_chunks_.push_back(std::move(chunk));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        labels_in_last_chunk_ = 0;
    }
    Label *label = &label_chunks_.back()[labels_in_last_chunk_++];
    *label = Label(address);
    return label;
}

// Finds or creates the label in one table and increments count on every call, so count ends as the
// number of references to that address, which TrimLabels compares with kTrimThreshold. The two
// tables are separate, so one address may have both a rel32 and an abs32 label.
Label *LabeledProgram::LabelAt(LabelTable *table, uint32_t address)
{
    Label *label = table->Find(address);
    if (label == nullptr) {
        label = NewLabel(address);
        if (label == nullptr || !table->Insert(label))
            return nullptr;
    }
    ++label->count;
    return label;
}

Label *LabeledProgram::Rel32LabelAt(uint32_t address)
{
    return LabelAt(&rel32_, address);
}

Label *LabeledProgram::Abs32LabelAt(uint32_t address)
{
    return LabelAt(&abs32_, address);
}

namespace {

// Numbers the labels 0, 1, 2 and so on in ascending address order; for example, rel32 labels at
// 0x2000 and 0x1000 get indexes 1 and 0. Each label is expected to carry -1 beforehand, and one
// that does not is logged and renumbered anyway.
void NumberInAddressOrder(const LabelMap &labels)
{
    int32_t next = 0;
    for (const auto &entry : labels) {
        if (entry.second->index != -1)
            Log(LOG_ERROR, "REACHED UNREACHABLE");
        entry.second->index = next++;
    }
}

} // namespace

// The two tables are numbered from 0 independently, so an abs32 label and a rel32 label may share
// an index.
void LabeledProgram::AssignLabelIndexes()
{
    NumberInAddressOrder(abs32_.Sorted());
    NumberInAddressOrder(rel32_.Sorted());
}

// Only ELF ARM programs are trimmed; every other kind succeeds at once, unchanged. Rel32 labels
// referenced kTrimThreshold times or fewer leave the table. Every ARM branch to such a label is
// rewritten as a copy of its op_size original bytes, which still sit at instruction->bytes.
bool LabeledProgram::TrimLabels()
{
    if (kind_ != ELF_32_ARM)
        return true;
    Log(LOG_DEBUG, "TrimLabels: threshold " + std::to_string(kTrimThreshold));
    // The labels themselves live on in the arena, for the instructions that point to them.
    if (!rel32_.Filter([](const Label &label) { return label.count > kTrimThreshold; }))
        return false;
    for (size_t i = 0; i < instructions_.size(); ++i) {
        Instruction *instruction = &instructions_[i];
        if (instruction->kind != Instruction::ARM_BRANCH || instruction->label->count > kTrimThreshold)
            continue;
        // A branch with no recorded size cannot become a copy, so trimming fails.
        if (instruction->op_size == 0)
            return false;
        // Rewritten in place: the branch becomes the bytes it was read from.
        instruction->kind = Instruction::BYTES;
        instruction->value = instruction->op_size;
        instruction->label = nullptr;
    }
    return true;
}

// Works in three passes: it defines every label from the sorted tables, sizes every table from one
// count over the instructions, and then translates each instruction. A label with a negative index
// or a failed table write makes it return false with *output untouched.
bool LabeledProgram::Encode(std::unique_ptr<EncodedProgram> *output) const
{
    std::unique_ptr<EncodedProgram> program(new (std::nothrow) EncodedProgram());
    if (!program)
        return false;
    program->set_image_base(image_base_);
    // Labels are defined in address order, which after AssignLabelIndexes is also index order.
    for (const auto &entry : abs32_.Sorted()) {
        if (entry.second->index < 0 ||
            !program->DefineAbs32Label(static_cast<uint32_t>(entry.second->index), entry.first))
            return false;
    }
    for (const auto &entry : rel32_.Sorted()) {
        if (entry.second->index < 0 ||
            !program->DefineRel32Label(static_cast<uint32_t>(entry.second->index), entry.first))
            return false;
    }
    program->EndLabels();

    // Room for every table at once: they are filled value by value, and doubling would hold up
    // to twice the image in copy bytes at the moment the labelled program is largest too.
    EncodedProgram::TableSizes sizes;
    // For example, a BYTE and a BYTES of length 5 give copy_bytes 6 and copy_counts 2. ARM
    // branches share the rel32 index table with REL32, and markers count only toward ops.
    for (size_t i = 0; i < instructions_.size(); ++i) {
        const Instruction &instruction = instructions_.data()[i];
        switch (instruction.kind) {
        case Instruction::ORIGIN:
            ++sizes.origins;
            break;
        case Instruction::BYTE:
            ++sizes.copy_bytes;
            ++sizes.copy_counts;
            break;
        case Instruction::BYTES:
            sizes.copy_bytes += instruction.value;
            ++sizes.copy_counts;
            break;
        case Instruction::REL32:
        case Instruction::ARM_BRANCH:
            ++sizes.rel32_ix;
            break;
        case Instruction::ABS32:
            ++sizes.abs32_ix;
            break;
        default:
            break;
        }
    }
    // Every instruction, markers included, becomes one op.
    sizes.ops = instructions_.size();
    if (!program->ReserveTables(sizes))
        return false;

    for (size_t i = 0; i < instructions_.size(); ++i) {
        const Instruction &instruction = instructions_.data()[i];
        bool ok = false;
        switch (instruction.kind) {
        case Instruction::ORIGIN:
            ok = program->AddOrigin(instruction.value);
            break;
        case Instruction::PE_RELOCATION_TABLE:
            ok = program->AddPeRelocTableMarker(kind_ != WIN_32_X86);
            break;
        case Instruction::ELF_RELOCATION_TABLE:
            ok = program->AddElfRelocTableMarker();
            break;
        case Instruction::ELF_ARM_RELOCATION_TABLE:
            ok = program->AddElfArmRelocTableMarker();
            break;
        case Instruction::BYTE:
            ok = program->AddByte(instruction.byte);
            break;
        case Instruction::BYTES:
            ok = program->AddCopy(instruction.bytes, instruction.value);
            break;
        case Instruction::REL32:
            ok = instruction.label->index >= 0 && program->AddRel32(static_cast<uint32_t>(instruction.label->index));
            break;
        case Instruction::ABS32:
            ok = instruction.label->index >= 0 && program->AddAbs32(static_cast<uint32_t>(instruction.label->index));
            break;
        case Instruction::ARM_BRANCH:
            ok = instruction.label->index >= 0 &&
                 program->AddArmBranch(instruction.value, static_cast<uint32_t>(instruction.label->index));
            break;
        }
        // The second switch has no default case, so an instruction kind it does not handle leaves
        // ok false and ends the encoding.
        if (!ok)
            return false;
    }
    if (program->failed())
        return false;
    *output = std::move(program);
    return true;
}

} // namespace vtpatch
