#include "lib/program_streams.h"

#include <cstring>
#include <string>

#include "lib/encoded_program.h"
#include "lib/executable_type.h"
#include "lib/labeled_program.h"
#include "lib/logging.h"

namespace vtpatch {

namespace {

using Keys = FlatVector<uint64_t, 256>;

// Sorts the keys by their high 32 bits, keeping the order of equal ones (a least significant
// digit radix sort, 11 bits a pass). A label per reference is looked up by sorting the
// references by target once: cheaper than a lookup each, and its memory is read in order.
bool SortByHighWord(Keys *keys)
{
    const size_t n = keys->size();
    Keys scratch;
    if (n < 2)
        return true;
    // Only written to: the reserved room is the other buffer of the passes.
    if (!scratch.Reserve(n))
        return false;
    scratch.PrefaultRoom(n);
    uint64_t *from = keys->data();
    uint64_t *to = scratch.data();
    constexpr int kBits = 11;
    constexpr int kPasses = 3; // 33 bits cover the high word
    constexpr size_t kBuckets = size_t{1} << kBits;
    const auto digit = [](uint64_t key, int pass) { return (key >> (32 + kBits * pass)) & (kBuckets - 1); };
    // The counts of every pass from one read of the keys: a pass does not change which digits
    // the keys have, only their order.
    size_t start[kPasses][kBuckets] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = from[i];
        for (int pass = 0; pass < kPasses; ++pass)
            ++start[pass][digit(key, pass)];
    }
    for (int pass = 0; pass < kPasses; ++pass) {
        size_t *const bucket_start = start[pass];
        // A pass in which every key falls into one bucket would change nothing.
        if (bucket_start[digit(from[0], pass)] == n)
            continue;
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t count = bucket_start[b];
            bucket_start[b] = sum;
            sum += count;
        }
        for (size_t i = 0; i < n; ++i)
            to[bucket_start[digit(from[i], pass)]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys->data())
        std::memcpy(keys->data(), from, n * sizeof *from);
    return true;
}

size_t VarintLength(uint32_t value)
{
    size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

uint8_t *PutVarint(uint32_t value, uint8_t *out)
{
    while (value >= 0x80) {
        *out++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

uint8_t *PutBytes(const uint8_t *bytes, size_t length, uint8_t *out)
{
    if (length > 0)
        std::memcpy(out, bytes, length);
    return out + length;
}

} // namespace

ProgramStreams::ProgramStreams(int kind, const uint8_t *image, size_t image_length)
    : kind_(kind), image_(image), image_length_(image_length), usable_(image_length <= UINT32_MAX)
{
}

ProgramStreams::~ProgramStreams() = default;

bool ProgramStreams::Add(uint32_t tag, uint32_t a, uint32_t b)
{
    if (items_.size() == prefaulted_items_) {
        // The reservation is an estimate: made present a piece ahead of the writes, not whole.
        constexpr size_t kAhead = (size_t{256} << 10) / sizeof(Item);
        items_.PrefaultRoom(kAhead);
        prefaulted_items_ += kAhead;
    }
    return usable_ && items_.Append(Item{tag, a, b});
}

bool ProgramStreams::AddOrigin(uint32_t address)
{
    return Add(ORIGIN, address, 0);
}

bool ProgramStreams::AddBytes(const uint8_t *bytes, uint32_t length)
{
    // Runs lie in the image, which is under 4 GiB: an offset and a length describe them.
    if (bytes < image_ || static_cast<size_t>(bytes - image_) > image_length_ ||
        length > image_length_ - static_cast<size_t>(bytes - image_))
        return false;
    return Add(BYTES, static_cast<uint32_t>(bytes - image_), length);
}

bool ProgramStreams::AddRel32At(uint32_t target)
{
    return Add(REL32, target, 0);
}

bool ProgramStreams::AddAbs32At(uint32_t address)
{
    return Add(ABS32, address, 0);
}

bool ProgramStreams::AddArmBranchAt(uint16_t op, uint32_t target, const uint8_t *bytes, uint16_t op_size)
{
    if (op_size > 0xFFF || bytes < image_ || static_cast<size_t>(bytes - image_) > image_length_ ||
        op_size > image_length_ - static_cast<size_t>(bytes - image_))
        return false;
    return Add(ARM_BRANCH | (uint32_t{op_size} << 4) | (uint32_t{op} << 16), target,
               static_cast<uint32_t>(bytes - image_));
}

bool ProgramStreams::AddPeRelocTableMarker()
{
    return Add(PE_TABLE, 0, 0);
}

bool ProgramStreams::AddElfRelocTableMarker()
{
    return Add(ELF_TABLE, 0, 0);
}

bool ProgramStreams::AddElfArmRelocTableMarker()
{
    return Add(ELF_ARM_TABLE, 0, 0);
}

bool ProgramStreams::NumberLabels(uint32_t kind, FlatVector<uint32_t, 64> *addresses, FlatVector<uint32_t, 64> *counts)
{
    // Relative labels are requested by REL32 items and ARM branches alike.
    const auto wanted = [kind](uint32_t tag) {
        const uint32_t k = tag & 0xF;
        return k == kind || (kind == REL32 && k == ARM_BRANCH);
    };
    size_t references = 0;
    for (size_t i = 0; i < items_.size(); ++i)
        references += wanted(items_[i].tag) ? 1 : 0;
    Keys keys;
    if (!keys.Reserve(references))
        return false;
    keys.PrefaultRoom(references);
    for (size_t i = 0; i < items_.size(); ++i) {
        if (wanted(items_[i].tag))
            keys.Append((uint64_t{items_[i].a} << 32) | i);
    }
    if (!SortByHighWord(&keys))
        return false;
    // Numbers in address order; each reference's item gets its label's number.
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t address = static_cast<uint32_t>(keys[i] >> 32);
        if (addresses->empty() || (*addresses)[addresses->size() - 1] != address) {
            if (!addresses->Append(address) || !counts->Append(0))
                return false;
        }
        const uint32_t number = static_cast<uint32_t>(addresses->size() - 1);
        ++(*counts)[number];
        items_[static_cast<size_t>(keys[i] & 0xFFFFFFFFu)].a = number;
    }
    return true;
}

bool ProgramStreams::WriteRvas(const FlatVector<uint32_t, 64> &addresses,
                               const FlatVector<uint32_t, 64> *removed_counts, Vector *out)
{
    // Trimmed labels leave gaps, and the table ends with the last label kept. A gap, like an
    // address of 0xFFFFFFFF, repeats the entry before it (0 for the first), a delta of 0.
    const auto removed = [removed_counts](size_t i) {
        return removed_counts != nullptr &&
               static_cast<int32_t>((*removed_counts)[i]) <= LabeledProgram::kTrimThreshold;
    };
    size_t size = addresses.size();
    while (size > 0 && removed(size - 1))
        --size;
    uint32_t previous = 0;
    for (size_t i = 0; i < size; ++i) {
        uint32_t value = removed(i) ? EncodedProgram::kUnassignedRva : addresses[i];
        if (value == EncodedProgram::kUnassignedRva)
            value = previous;
        if (!out->Append(value - previous))
            return false;
        previous = value;
    }
    return true;
}

bool ProgramStreams::EncodeItems()
{
    // Consecutive runs of bytes become one copy operation; a lone run of one byte is op 2.
    size_t pending_runs = 0;
    uint64_t pending_bytes = 0;
    const auto flush = [&]() {
        bool ok = true;
        if (pending_runs == 1 && pending_bytes == 1)
            ok = ops_.Append(EncodedProgram::OP_COPY1);
        else if (pending_runs > 0)
            ok = ops_.Append(EncodedProgram::OP_COPY) && copy_counts_.Append(static_cast<uint32_t>(pending_bytes));
        pending_runs = 0;
        pending_bytes = 0;
        return ok;
    };
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item &item = items_[i];
        const uint32_t kind = item.tag & 0xF;
        if (kind == BYTES) {
            ++pending_runs;
            pending_bytes += item.b;
            copy_bytes_ += item.b;
            if (pending_bytes > UINT32_MAX)
                return false; // a copy count is 32 bits
            continue;
        }
        if (!flush())
            return false;
        bool ok = true;
        switch (kind) {
        case ORIGIN:
            ok = ops_.Append(EncodedProgram::OP_ORIGIN) && origins_.Append(item.a);
            break;
        case REL32:
            ok = ops_.Append(EncodedProgram::OP_REL32) && rel32_ix_.Append(item.a);
            break;
        case ABS32:
            ok = ops_.Append(EncodedProgram::OP_ABS32) && abs32_ix_.Append(item.a);
            break;
        case ARM_BRANCH:
            ok = ops_.Append(item.tag >> 16) && rel32_ix_.Append(item.a);
            break;
        case PE_TABLE:
            ok = ops_.Append(kind_ == WIN_32_X86 ? EncodedProgram::OP_PE_RELOCATION_TABLE
                                                 : EncodedProgram::OP_PE64_RELOCATION_TABLE);
            break;
        case ELF_TABLE:
            ok = ops_.Append(EncodedProgram::OP_ELF_RELOCATION_TABLE);
            break;
        default:
            ok = ops_.Append(EncodedProgram::OP_ELF_ARM_RELOCATION_TABLE);
            break;
        }
        if (!ok)
            return false;
    }
    return flush();
}

PatchStatus ProgramStreams::Finish()
{
    // Item numbers travel in 32 bits through the label numbering.
    if (!usable_ || items_.size() > UINT32_MAX)
        return PATCH_DIFF_FAILED;
    FlatVector<uint32_t, 64> abs32_addresses, abs32_counts, rel32_addresses, rel32_counts;
    if (!NumberLabels(ABS32, &abs32_addresses, &abs32_counts) || !NumberLabels(REL32, &rel32_addresses, &rel32_counts))
        return PATCH_DIFF_FAILED;

    // ARM programs drop the rel32 labels with few references; their branches become the bytes
    // they were read from.
    const bool trim = kind_ == ELF_32_ARM;
    if (trim) {
        Log(LOG_DEBUG, "TrimLabels: threshold " + std::to_string(LabeledProgram::kTrimThreshold));
        for (size_t i = 0; i < items_.size(); ++i) {
            Item &item = items_[i];
            if ((item.tag & 0xF) != ARM_BRANCH ||
                static_cast<int32_t>(rel32_counts[item.a]) > LabeledProgram::kTrimThreshold)
                continue;
            const uint32_t size = (item.tag >> 4) & 0xFFF;
            if (size == 0)
                return PATCH_TRIM_ERROR;
            item = Item{BYTES, item.b, size};
        }
    }
    if (!WriteRvas(abs32_addresses, nullptr, &abs32_rvas_) ||
        !WriteRvas(rel32_addresses, trim ? &rel32_counts : nullptr, &rel32_rvas_) || !EncodeItems())
        return PATCH_DIFF_FAILED;
    return PATCH_OK;
}

size_t ProgramStreams::StreamLength(size_t index) const
{
    const auto vector = [](const Vector &v) { return VarintLength(v.count) + v.bytes.Length(); };
    switch (index) {
    case 0:
        return VarintLength(static_cast<uint32_t>(image_base_)) + vector(origins_);
    case 1:
        return vector(ops_);
    case 2:
        return VarintLength(static_cast<uint32_t>(copy_bytes_)) + static_cast<size_t>(copy_bytes_);
    case 3:
        return vector(abs32_ix_);
    case 4:
        return vector(rel32_ix_);
    case 5:
        return vector(abs32_rvas_);
    case 6:
        return vector(rel32_rvas_);
    case 7:
        return vector(copy_counts_);
    default:
        return 0;
    }
}

uint8_t *ProgramStreams::WriteStreamBytes(size_t index, uint8_t *out) const
{
    const auto vector = [](const Vector &v, uint8_t *p) {
        return PutBytes(v.bytes.Data(), v.bytes.Length(), PutVarint(v.count, p));
    };
    switch (index) {
    case 0:
        return vector(origins_, PutVarint(static_cast<uint32_t>(image_base_), out));
    case 1:
        return vector(ops_, out);
    case 2:
        out = PutVarint(static_cast<uint32_t>(copy_bytes_), out);
        for (size_t i = 0; i < items_.size(); ++i) {
            if ((items_[i].tag & 0xF) == BYTES)
                out = PutBytes(image_ + items_[i].a, items_[i].b, out);
        }
        return out;
    case 3:
        return vector(abs32_ix_, out);
    case 4:
        return vector(rel32_ix_, out);
    case 5:
        return vector(abs32_rvas_, out);
    case 6:
        return vector(rel32_rvas_, out);
    case 7:
        return vector(copy_counts_, out);
    default:
        return out;
    }
}

bool WriteLinearProgramSet(const ProgramStreams *const *programs, size_t count, WriteStream *out)
{
    constexpr size_t kStreams = WriteStreamSet::kStreamCount;
    // Each program's streams, and how many of them its nested header lists (up to the last one
    // that is not empty).
    uint64_t set_lengths[kStreams] = {};
    for (size_t p = 0; p < count; ++p) {
        const ProgramStreams &program = *programs[p];
        if (program.copy_bytes_ > UINT32_MAX)
            return false;
        size_t listed = 0;
        for (size_t i = 0; i < kStreams; ++i) {
            const size_t length = program.StreamLength(i);
            set_lengths[i] += length;
            if (length > 0)
                listed = i + 1;
        }
        set_lengths[0] += VarintLength(static_cast<uint32_t>(listed));
        for (size_t i = 0; i < listed; ++i)
            set_lengths[0] += VarintLength(static_cast<uint32_t>(program.StreamLength(i)));
    }
    uint64_t total = 4 + VarintLength(kStreams);
    for (const uint64_t length : set_lengths) {
        if (length > UINT32_MAX)
            return false;
        total += VarintLength(static_cast<uint32_t>(length)) + length;
    }
    if (total > SIZE_MAX || !out->Reserve(static_cast<size_t>(total)))
        return false;
    out->Prefault(static_cast<size_t>(total));

    uint8_t *const start = out->FreeSpace();
    uint8_t *p = PutVarint(kStreamSetMagic, start);
    p = PutVarint(kStreams, p);
    for (const uint64_t length : set_lengths)
        p = PutVarint(static_cast<uint32_t>(length), p);
    // Stream 0 holds each program's nested header before its own stream 0.
    for (size_t e = 0; e < count; ++e) {
        const ProgramStreams &program = *programs[e];
        size_t listed = 0;
        for (size_t i = 0; i < kStreams; ++i)
            listed = program.StreamLength(i) > 0 ? i + 1 : listed;
        p = PutVarint(static_cast<uint32_t>(listed), p);
        for (size_t i = 0; i < listed; ++i)
            p = PutVarint(static_cast<uint32_t>(program.StreamLength(i)), p);
        p = program.WriteStreamBytes(0, p);
    }
    for (size_t i = 1; i < kStreams; ++i) {
        for (size_t e = 0; e < count; ++e)
            p = programs[e]->WriteStreamBytes(i, p);
    }
    return out->Commit(static_cast<size_t>(p - start));
}

} // namespace vtpatch
