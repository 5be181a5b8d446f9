#include "create/label_alignment.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/disassembler.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/labeled_program.h"

namespace vtpatch {

namespace {

struct Reference {
    Instruction::Kind kind;
    uint32_t op; // the ARM branch op, else 0
    Label *label;
    uint64_t context; // hash of the plain bytes (and markers) before the reference
    uint64_t offset;  // where the reference starts in the image
    uint16_t opcode;  // the two bytes before the reference
    uint64_t layout;  // hash of the distances to the neighbouring references (see AddLayouts)
};

// Eight bytes before a reference identify it well in practice (the instruction before a call,
// the opcode of the call itself); a reference or marker in between counts as a byte of its own.
class Window {
public:
    void Push(uint8_t value) { bytes_ = (bytes_ << 8) | value; }
    uint16_t Last2() const { return static_cast<uint16_t>(bytes_); }
    uint64_t Hash(uint32_t salt) const
    {
        uint64_t h = bytes_ ^ (uint64_t{salt} * 0x9E3779B97F4A7C15ull);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        return h;
    }

private:
    uint64_t bytes_ = 0;
};

uint64_t Mix(uint64_t h)
{
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return h;
}

// Number of references on each side whose distances make up a reference's layout.
constexpr size_t kLayoutReach = 3;

// The layout of a reference: its opcode and the distances to its neighbouring references. Code
// that moved keeps its layout even where its plain bytes changed (displacements to data that
// moved, calls across an insertion), so layouts find anchors where byte contexts cannot.
void AddLayouts(std::vector<Reference> *references)
{
    std::vector<Reference> &refs = *references;
    for (size_t k = 0; k < refs.size(); ++k) {
        uint64_t h = Mix((uint64_t{refs[k].kind} << 48) ^ (uint64_t{refs[k].op} << 16) ^ refs[k].opcode);
        for (size_t d = 1; d <= kLayoutReach; ++d) {
            const uint64_t before = k >= d ? refs[k - d + 1].offset - refs[k - d].offset : ~0ull;
            const uint64_t after = k + d < refs.size() ? refs[k + d].offset - refs[k + d - 1].offset : ~0ull;
            h = Mix(h ^ before * 0x9E3779B97F4A7C15ull);
            h = Mix(h ^ after * 0xC2B2AE3D27D4EB4Full);
        }
        refs[k].layout = h;
    }
}

std::vector<Reference> CollectReferences(const LabeledProgram &program)
{
    std::vector<Reference> references;
    Window window;
    uint64_t offset = 0;
    for (size_t i = 0; i < program.instruction_count(); ++i) {
        const Instruction &instruction = program.instruction(i);
        switch (instruction.kind) {
        case Instruction::BYTE:
            window.Push(instruction.byte);
            ++offset;
            break;
        case Instruction::BYTES: {
            const uint32_t n = instruction.value;
            for (uint32_t k = n > 8 ? n - 8 : 0; k < n; ++k)
                window.Push(instruction.bytes[k]);
            offset += n;
            break;
        }
        case Instruction::REL32:
        case Instruction::ABS32:
        case Instruction::ARM_BRANCH: {
            const uint32_t op = instruction.kind == Instruction::ARM_BRANCH ? instruction.value : 0;
            references.push_back({instruction.kind, op, instruction.label,
                                  window.Hash((uint32_t{instruction.kind} << 16) ^ op), offset, window.Last2(), 0});
            window.Push(static_cast<uint8_t>(0xF0 + instruction.kind));
            offset += instruction.kind == Instruction::ARM_BRANCH ? instruction.op_size : 4;
            break;
        }
        default:
            window.Push(static_cast<uint8_t>(0xE0 + instruction.kind));
            break;
        }
    }
    AddLayouts(&references);
    return references;
}

bool SameShape(const Reference &a, const Reference &b)
{
    return a.kind == b.kind && a.op == b.op;
}

// Whether a run of paired references may go on from one pair to the next: the same shape and
// the same opcode byte (a call stays a call, a jump a jump).
bool Continues(const Reference &a, const Reference &b)
{
    return SameShape(a, b) && (a.opcode & 0xFF) == (b.opcode & 0xFF);
}

// Pairs of (old position, new position) of references that correspond: references whose byte
// context or layout occurs once on each side as anchors, then runs of references of the same
// shape and opcode on both sides of each anchor.
std::vector<std::pair<size_t, size_t>> MatchReferences(const std::vector<Reference> &old_refs,
                                                       const std::vector<Reference> &new_refs)
{
    std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> contexts; // hash -> (old pos, new pos)
    contexts.reserve(2 * (old_refs.size() + new_refs.size()));
    const auto note = [&](uint64_t hash, size_t position, bool is_new) {
        auto &entry = contexts.emplace(hash, std::make_pair(int64_t(-1), int64_t(-1))).first->second;
        int64_t &slot = is_new ? entry.second : entry.first;
        slot = slot == -1 ? int64_t(position) : -2; // -2: seen more than once
    };
    for (size_t i = 0; i < old_refs.size(); ++i) {
        note(old_refs[i].context, i, false);
        note(old_refs[i].layout, i, false);
    }
    for (size_t j = 0; j < new_refs.size(); ++j) {
        note(new_refs[j].context, j, true);
        note(new_refs[j].layout, j, true);
    }

    std::vector<int64_t> new_to_old(new_refs.size(), -1);
    std::vector<bool> old_used(old_refs.size(), false);
    std::vector<std::pair<size_t, size_t>> anchors;
    for (const auto &entry : contexts) {
        const int64_t i = entry.second.first;
        const int64_t j = entry.second.second;
        if (i >= 0 && j >= 0 && SameShape(old_refs[size_t(i)], new_refs[size_t(j)]))
            anchors.emplace_back(size_t(i), size_t(j));
    }
    std::sort(anchors.begin(), anchors.end());
    // A reference may be anchored by its bytes and by its layout to different partners: the
    // first pair (in old order) wins, so that no reference is paired twice.
    std::vector<std::pair<size_t, size_t>> unique_anchors;
    for (const auto &anchor : anchors) {
        if (old_used[anchor.first] || new_to_old[anchor.second] != -1)
            continue;
        new_to_old[anchor.second] = int64_t(anchor.first);
        old_used[anchor.first] = true;
        unique_anchors.push_back(anchor);
    }
    anchors.swap(unique_anchors);
    for (const auto &anchor : anchors) {
        // Forward and backward while both sides are free and alike.
        for (size_t i = anchor.first + 1, j = anchor.second + 1; i < old_refs.size() && j < new_refs.size(); ++i, ++j) {
            if (old_used[i] || new_to_old[j] != -1 || !Continues(old_refs[i], new_refs[j]))
                break;
            new_to_old[j] = int64_t(i);
            old_used[i] = true;
        }
        for (size_t i = anchor.first, j = anchor.second; i > 0 && j > 0; --i, --j) {
            if (old_used[i - 1] || new_to_old[j - 1] != -1 || !Continues(old_refs[i - 1], new_refs[j - 1]))
                break;
            new_to_old[j - 1] = int64_t(i - 1);
            old_used[i - 1] = true;
        }
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t j = 0; j < new_refs.size(); ++j) {
        if (new_to_old[j] >= 0)
            pairs.emplace_back(size_t(new_to_old[j]), j);
    }
    return pairs;
}

// Old labels are numbered in address order, so new labels numbered in the same order keep the
// delta-coded address table close to the old one; a label out of order costs two long deltas
// there. Keeps the numbers that increase with the new addresses and have the most weight (the
// references that voted for them) and clears the others; on ties the earlier run wins, so that
// the result is deterministic.
void KeepInOrder(std::vector<int32_t> *numbers, const std::vector<uint32_t> &weights)
{
    const std::vector<int32_t> &n = *numbers;
    int32_t highest = -1;
    for (int32_t number : n)
        highest = std::max(highest, number);
    // A Fenwick tree over the numbers: the heaviest run ending below a number, and where it ends.
    struct Best {
        uint64_t weight = 0;
        size_t end = SIZE_MAX;
    };
    std::vector<Best> tree(size_t(highest + 2));
    std::vector<size_t> before(n.size(), SIZE_MAX);
    Best overall;
    for (size_t k = 0; k < n.size(); ++k) {
        if (n[k] < 0)
            continue;
        Best below;
        for (size_t i = size_t(n[k]); i > 0; i -= i & (~i + 1)) {
            if (tree[i].weight > below.weight)
                below = tree[i];
        }
        const Best run{below.weight + weights[k] + 1, k};
        before[k] = below.end;
        if (run.weight > overall.weight)
            overall = run;
        for (size_t i = size_t(n[k]) + 1; i < tree.size(); i += i & (~i + 1)) {
            if (run.weight > tree[i].weight)
                tree[i] = run;
        }
    }
    std::vector<bool> keep(n.size(), false);
    for (size_t k = overall.end; k != SIZE_MAX; k = before[k])
        keep[k] = true;
    for (size_t k = 0; k < n.size(); ++k) {
        if (!keep[k])
            (*numbers)[k] = -1;
    }
}

// The old labels of a map by number (null where no label has the number).
std::vector<const Label *> ByNumber(const LabelMap &labels)
{
    std::vector<const Label *> by_number;
    for (const auto &entry : labels) {
        const size_t index = size_t(entry.second->index);
        if (entry.second->index < 0)
            continue;
        if (by_number.size() <= index)
            by_number.resize(index + 1, nullptr);
        by_number[index] = entry.second;
    }
    return by_number;
}

// A new label without a number whose address, moved as its numbered neighbour before (or else
// after) it moved, is an old label's address between the two neighbours' old labels gets that
// label's number: code and data move in blocks, so labels that no reference pairs up (a changed
// function's local branches, data reached only through changed code) still find their partner.
void MatchByShift(const LabelMap &old_labels, const LabelMap &new_labels, std::vector<int32_t> *numbers)
{
    std::vector<int32_t> &n = *numbers;
    const std::vector<const Label *> old_by_number = ByNumber(old_labels);
    std::vector<bool> taken(old_by_number.size(), false);
    for (int32_t number : n) {
        if (number >= 0)
            taken[size_t(number)] = true;
    }
    std::vector<uint32_t> addresses;
    addresses.reserve(new_labels.size());
    for (const auto &entry : new_labels)
        addresses.push_back(entry.first);
    for (int side = 0; side < 2; ++side) {
        // Numbered neighbours: before the label on the first pass, after it on the second.
        std::vector<int64_t> neighbour(n.size(), -1);
        int64_t last = -1;
        for (size_t step = 0; step < n.size(); ++step) {
            const size_t k = side == 0 ? step : n.size() - 1 - step;
            if (n[k] >= 0)
                last = int64_t(k);
            else
                neighbour[k] = last;
        }
        for (size_t k = 0; k < n.size(); ++k) {
            if (n[k] >= 0 || neighbour[k] < 0)
                continue;
            const size_t near = size_t(neighbour[k]);
            const uint32_t old_address = addresses[k] - (addresses[near] - old_by_number[size_t(n[near])]->address);
            const auto old = old_labels.find(old_address);
            if (old == old_labels.end() || old->second->index < 0 || taken[size_t(old->second->index)])
                continue;
            n[k] = old->second->index;
            taken[size_t(n[k])] = true;
        }
    }
}

// Between two numbered new labels, the unnumbered new labels take the unused old numbers between
// the two numbers in order, as far as there are numbers: a function changed in place keeps its
// local labels in order, and in order the address table stays cheap even where a pair is wrong,
// while a fresh number costs a longer number in every reference and an entry of its own.
void PairGaps(const LabelMap &old_labels, std::vector<int32_t> *numbers)
{
    std::vector<int32_t> &n = *numbers;
    const std::vector<const Label *> old_by_number = ByNumber(old_labels);
    int64_t previous = -1; // position of the last numbered label
    for (size_t k = 0; k <= n.size(); ++k) {
        if (k < n.size() && n[k] < 0)
            continue;
        const int32_t low = previous >= 0 ? n[size_t(previous)] : -1;
        const int32_t high = k < n.size() ? n[k] : int32_t(old_by_number.size());
        std::vector<int32_t> free_numbers;
        for (int32_t number = low + 1; number < high; ++number) {
            if (old_by_number[size_t(number)] != nullptr)
                free_numbers.push_back(number);
        }
        const size_t first = size_t(previous + 1);
        for (size_t m = first; m < k && m - first < free_numbers.size(); ++m)
            n[m] = free_numbers[m - first];
        previous = int64_t(k);
    }
}

// Numbers the new labels of one map (abs32 or rel32).
void Renumber(const LabelMap &old_labels, const LabelMap &new_labels, const std::vector<Reference> &old_refs,
              const std::vector<Reference> &new_refs, const std::vector<std::pair<size_t, size_t>> &pairs, bool abs32)
{
    const auto in_map = [abs32](const Reference &reference) { return (reference.kind == Instruction::ABS32) == abs32; };
    // Votes for (old label, new label).
    std::map<std::pair<Label *, Label *>, int> votes;
    for (const auto &pair : pairs) {
        const Reference &o = old_refs[pair.first];
        const Reference &n = new_refs[pair.second];
        if (!in_map(o) || !in_map(n) || o.label->index < 0)
            continue;
        if (old_labels.count(o.label->address) == 0 || new_labels.count(n.label->address) == 0)
            continue; // trimmed: its number is not in the old table
        ++votes[{o.label, n.label}];
    }
    std::vector<std::pair<std::pair<Label *, Label *>, int>> ranked(votes.begin(), votes.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        // Fully ordered by counts and addresses (not by where the labels happen to live in
        // memory), so that the same inputs always give the same patch.
        if (a.second != b.second)
            return a.second > b.second;
        if (a.first.second->address != b.first.second->address)
            return a.first.second->address < b.first.second->address;
        return a.first.first->address < b.first.first->address;
    });

    std::map<Label *, std::pair<int32_t, int>> assigned; // new label -> number, votes
    std::map<int32_t, bool> taken;                       // numbers given out
    for (const auto &entry : ranked) {
        Label *old_label = entry.first.first;
        Label *new_label = entry.first.second;
        if (assigned.count(new_label) != 0 || taken.count(old_label->index) != 0)
            continue;
        assigned[new_label] = {old_label->index, entry.second};
        taken[old_label->index] = true;
    }
    // Labels that did not move (data, or code before the first change) keep their number too.
    for (const auto &entry : new_labels) {
        if (assigned.count(entry.second) != 0)
            continue;
        const auto old = old_labels.find(entry.first);
        if (old != old_labels.end() && old->second->index >= 0 && taken.count(old->second->index) == 0) {
            assigned[entry.second] = {old->second->index, 0};
            taken[old->second->index] = true;
        }
    }
    std::vector<int32_t> numbers; // per new label in address order, -1 while it has none
    std::vector<uint32_t> weights;
    numbers.reserve(new_labels.size());
    weights.reserve(new_labels.size());
    for (const auto &entry : new_labels) {
        const auto found = assigned.find(entry.second);
        numbers.push_back(found != assigned.end() ? found->second.first : -1);
        weights.push_back(found != assigned.end() ? uint32_t(found->second.second) : 0);
    }
    KeepInOrder(&numbers, weights);
    MatchByShift(old_labels, new_labels, &numbers);
    KeepInOrder(&numbers, weights);
    PairGaps(old_labels, &numbers);

    // The rest take numbers after the old program's highest, in address order. A free number
    // from outside the label's gap would put its address out of order in the delta-coded
    // address table; appended in address order they cost little, and the numbers left unused
    // cost nothing (the encoder repeats the entry before). On a Python interpreter's security
    // update that made the patch 2.6% smaller than reusing free numbers anywhere.
    int32_t next = 0;
    for (const auto &entry : old_labels)
        next = std::max(next, entry.second->index + 1);
    size_t k = 0;
    for (const auto &entry : new_labels) {
        entry.second->index = numbers[k] >= 0 ? numbers[k] : next++;
        ++k;
    }
}

} // namespace

void AlignLabels(const LabeledProgram &old_program, LabeledProgram *new_program)
{
    const std::vector<Reference> old_refs = CollectReferences(old_program);
    const std::vector<Reference> new_refs = CollectReferences(*new_program);
    const std::vector<std::pair<size_t, size_t>> pairs = MatchReferences(old_refs, new_refs);
    Renumber(old_program.abs32_labels(), new_program->abs32_labels(), old_refs, new_refs, pairs, true);
    Renumber(old_program.rel32_labels(), new_program->rel32_labels(), old_refs, new_refs, pairs, false);
}

PatchStatus EncodeAlignedExecutable(const uint8_t *old_data, size_t old_length, const uint8_t *new_data,
                                    size_t new_length, std::unique_ptr<EncodedProgram> *program, int *kind)
{
    std::unique_ptr<LabeledProgram> old_program;
    std::unique_ptr<LabeledProgram> new_program;
    PatchStatus status = ParseDetectedExecutable(new_data, new_length, &new_program);
    if (status != PATCH_OK)
        return status;
    // Without a usable old program the address-order numbering stands.
    if (ParseDetectedExecutable(old_data, old_length, &old_program) == PATCH_OK && old_program->TrimLabels() &&
        old_program->kind() == new_program->kind())
        AlignLabels(*old_program, new_program.get());
    old_program.reset();
    status = TrimAndEncodeProgram(new_program.get(), program);
    if (status != PATCH_OK)
        return status;
    *kind = new_program->kind();
    return PATCH_OK;
}

} // namespace vtpatch
