#include "lib/disassembler_elf.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/program_builder.h"
#include "lib/logging.h"
#include "lib/prefault.h"

namespace vtpatch {

bool DisassemblerElf::PushReference(const TypedRVA &reference)
{
    if (rel32_.size() == prefaulted_references_) {
        // The reservation is an estimate: made present a piece ahead of the writes, not whole.
        constexpr size_t kAhead = (size_t{256} << 10) / sizeof(TypedRVA);
        const size_t room = rel32_.capacity() - rel32_.size();
        PrefaultPages(rel32_.data() + rel32_.size(), (room < kAhead ? room : kAhead) * sizeof(TypedRVA));
        prefaulted_references_ += kAhead;
    }
    try {
        rel32_.push_back(reference);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool DisassemblerElf::EmitReference(const TypedRVA &reference, uint32_t target, ProgramBuilder *program) const
{
    if (reference.op == 0)
        return program->AddRel32At(target);
    return program->AddArmBranchAt(reference.op, target, OffsetToPointer(reference.bytes_offset), reference.op_size);
}

DisassemblerElf::DisassemblerElf(const uint8_t *start, size_t length, bool is64)
    : Disassembler(start, length), is64_(is64)
{
}

uint64_t DisassemblerElf::SectionEnd(const Section &section)
{
    const uint64_t end = section.offset + section.size;
    return end < section.offset ? UINT64_MAX : end;
}

bool DisassemblerElf::ParseImageHeader()
{
    const uint64_t header_size = is64_ ? 64 : 52;
    const uint64_t section_header_size = is64_ ? 64 : 40;
    const uint64_t program_header_size = is64_ ? 56 : 32;
    if (length() < header_size)
        return Bad("Too small");
    const uint8_t *header = start();
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return Bad("No Magic Number");
    if ((Get16(header + 16) & 0xFFFE) != 2)
        return Bad("Not an executable file or shared library");
    if (Get16(header + 18) != ElfMachine())
        return Bad("Not a supported architecture");
    if (Get32(header + 20) != 1)
        return Bad("Unknown file version");
    const uint64_t phoff = is64_ ? Get64(header + 32) : Get32(header + 28);
    const uint64_t shoff = is64_ ? Get64(header + 40) : Get32(header + 32);
    const uint16_t phnum = Get16(header + (is64_ ? 56 : 44));
    const uint16_t shentsize = Get16(header + (is64_ ? 58 : 46));
    const uint16_t shnum = Get16(header + (is64_ ? 60 : 48));
    if (shentsize != section_header_size)
        return Bad("Unexpected section header size");
    if (shoff >= length())
        return Bad("Out of bounds section header table offset");
    const uint64_t section_table_end = shoff + shnum * section_header_size;
    if (section_table_end > length())
        return Bad("Out of bounds section header table");
    if (phoff >= length())
        return Bad("Out of bounds program header table offset");
    const uint64_t program_table_end = phoff + phnum * program_header_size;
    if (program_table_end > length())
        return Bad("Out of bounds program header table");

    sections_.clear();
    segments_.clear();
    load_ranges_.clear();
    uint64_t used = std::max(section_table_end, program_table_end);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t *p = OffsetToPointer(shoff + i * section_header_size);
        Section section;
        section.type = Get32(p + 4);
        if (is64_) {
            section.addr = Get64(p + 16);
            section.offset = Get64(p + 24);
            section.size = Get64(p + 32);
            section.entsize = Get64(p + 56);
        } else {
            section.addr = Get32(p + 12);
            section.offset = Get32(p + 16);
            section.size = Get32(p + 20);
            section.entsize = Get32(p + 36);
        }
        if (section.type != SHT_NOBITS)
            used = std::max(used, SectionEnd(section));
        sections_.push_back(section);
    }
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t *p = OffsetToPointer(phoff + i * program_header_size);
        Segment segment;
        segment.type = Get32(p);
        if (is64_) {
            segment.offset = Get64(p + 8);
            segment.vaddr = Get64(p + 16);
            segment.filesz = Get64(p + 32);
            segment.memsz = Get64(p + 40);
        } else {
            segment.offset = Get32(p + 4);
            segment.vaddr = Get32(p + 8);
            segment.filesz = Get32(p + 16);
            segment.memsz = Get32(p + 20);
        }
        const uint64_t end = segment.offset + segment.filesz;
        used = std::max(used, end < segment.offset ? UINT64_MAX : end);
        segments_.push_back(segment);
        if (segment.type == PT_LOAD && segment.vaddr <= UINT32_MAX && segment.memsz != 0)
            load_ranges_.emplace_back(static_cast<uint32_t>(segment.vaddr), segment.memsz);
    }
    ReduceLength(used);
    return Good();
}

bool DisassemblerElf::RvaToFileOffset(uint32_t rva, uint64_t *offset) const
{
    for (const Segment &segment : segments_) {
        if (rva >= segment.vaddr && rva - segment.vaddr < segment.memsz && rva - segment.vaddr < segment.filesz) {
            *offset = rva - segment.vaddr + segment.offset;
            return true;
        }
    }
    return false;
}

bool DisassemblerElf::EmitBytes(uint64_t from, uint64_t to, ProgramBuilder *program) const
{
    if (to < from || !InBounds(from, to - from) || to - from > UINT32_MAX)
        return false;
    return program->AddBytes(OffsetToPointer(from), static_cast<uint32_t>(to - from));
}

bool DisassemblerElf::ReadRelEntry(uint64_t offset, uint32_t *r_offset, uint32_t *r_info) const
{
    if (offset > UINT64_MAX - 4)
        return false;
    return Read32(offset, r_offset) && Read32(offset + 4, r_info);
}

bool DisassemblerElf::CollectAbs32()
{
    abs32_rvas_.clear();
    // The file ranges of PROGBITS and REL sections, merged, so that each pointer is checked
    // with one binary search however many sections there are.
    std::vector<std::pair<uint64_t, uint64_t>> holders;
    for (const Section &section : sections_) {
        if ((section.type == SHT_PROGBITS || section.type == SHT_REL) && section.size != 0)
            holders.emplace_back(section.offset, SectionEnd(section));
    }
    std::sort(holders.begin(), holders.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &range : holders) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    const auto held = [&merged](uint64_t offset) {
        auto after = std::upper_bound(merged.begin(), merged.end(), std::make_pair(offset, UINT64_MAX));
        return after != merged.begin() && offset < std::prev(after)->second;
    };
    for (const Section &section : sections_) {
        if (section.type != SHT_REL)
            continue;
        const uint64_t entries = section.entsize == 0 ? 0 : section.size / section.entsize;
        for (uint64_t i = 0; i < entries; ++i) {
            uint32_t r_offset = 0;
            uint32_t r_info = 0;
            // Entries past the image end the disassembly long before i * 8 could wrap.
            if (!ReadRelEntry(section.offset + i * kRelEntrySize, &r_offset, &r_info))
                return false;
            uint32_t rva = 0;
            uint64_t file_offset = 0;
            if (RelocToRva(r_offset, r_info, &rva) && RvaToFileOffset(rva, &file_offset) && held(file_offset))
                abs32_rvas_.push_back(rva);
        }
    }
    std::sort(abs32_rvas_.begin(), abs32_rvas_.end());
    return true;
}

namespace {

// The bytes that can start an x86 branch candidate: E8, E9 (call, jmp), 0F (jcc), FF (indirect
// call and jmp) and 48, 49 (REX.W before a RIP-relative mov or lea).
bool IsX86CandidateStart(uint8_t b)
{
    return (b & 0xFE) == 0xE8 || b == 0x0F || b == 0xFF || (b & 0xFE) == 0x48;
}

// Offset of the first candidate in [p, size), or `size`: a position whose byte starts a
// candidate and, for the two-byte forms, whose next byte fits too (a superset of what the scan
// takes; it checks each candidate in full). Most bytes of code start no candidate, and REX.W
// alone starts one in every twenty; looking at sixteen positions at once spares a mispredicted
// branch on most of them, which was most of the scan's time.
uint64_t NextX86Candidate(const uint8_t *base, uint64_t p, uint64_t size)
{
#if defined(__SSE2__)
    const auto splat = [](unsigned value) { return _mm_set1_epi8(static_cast<char>(value)); };
    const auto equal = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
    const __m128i pair_mask = splat(0xFE);
    while (size - p >= 17) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p + 1));
        const __m128i paired = _mm_and_si128(bytes, pair_mask);
        // E8, E9 rel32 (call, jmp)
        const __m128i call_jmp = equal(paired, splat(0xE8));
        // 0F 8x rel32 (jcc)
        const __m128i jcc =
            _mm_and_si128(equal(bytes, splat(0x0F)), equal(_mm_and_si128(next, splat(0xF0)), splat(0x80)));
        // FF 15 and FF 25 (indirect call and jmp through a RIP-relative slot)
        const __m128i indirect =
            _mm_and_si128(equal(bytes, splat(0xFF)), _mm_or_si128(equal(next, splat(0x15)), equal(next, splat(0x25))));
        // 48 or 49, then 8B or 8D (RIP-relative mov and lea)
        const __m128i load =
            _mm_and_si128(equal(paired, splat(0x48)), _mm_or_si128(equal(next, splat(0x8B)), equal(next, splat(0x8D))));
        const __m128i hits = _mm_or_si128(_mm_or_si128(call_jmp, jcc), _mm_or_si128(indirect, load));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0)
            return p + static_cast<unsigned>(__builtin_ctz(mask));
        p += 16;
    }
#endif
    while (p < size && !IsX86CandidateStart(base[p]))
        ++p;
    return p;
}

} // namespace

bool DisassemblerElf::ScanX86Branches(const Section &section, bool rip_forms)
{
    if (!InBounds(section.offset, section.size))
        return false;
    const uint8_t *base = OffsetToPointer(section.offset);
    const uint64_t size = section.size;
    uint64_t p = 0;
    for (;;) {
        p = NextX86Candidate(base, p, size);
        if (p >= size)
            break;
        const uint64_t remaining = size - p;
        const uint8_t *b = base + p;
        uint64_t operand = 0;
        if (remaining >= 5 && (b[0] == 0xE8 || b[0] == 0xE9))
            operand = p + 1;
        else if (remaining >= 6 && b[0] == 0x0F && (b[1] & 0xF0) == 0x80 && b[1] != 0x8A && b[1] != 0x8B)
            operand = p + 2;
        else if (rip_forms && remaining >= 6 && b[0] == 0xFF && (b[1] == 0x15 || b[1] == 0x25))
            operand = p + 2;
        else if (rip_forms && remaining >= 7 && (b[0] == 0x48 || b[0] == 0x49) && (b[1] == 0x8B || b[1] == 0x8D) &&
                 (b[2] & 0xC7) == 0x05)
            operand = p + 3;
        if (operand == 0) {
            ++p;
            continue;
        }
        const uint32_t rva = static_cast<uint32_t>(section.addr + operand);
        // The relative target is the operand + 4 (the operand counts from the next instruction).
        const uint32_t target = rva + Get32(base + operand) + 4u;
        if (!IsLoadTarget(target)) {
            ++p;
            continue;
        }
        TypedRVA reference;
        reference.rva = rva;
        reference.relative_target = static_cast<int32_t>(target - rva);
        if (!PushReference(reference))
            return false;
        p = operand + 4;
    }
    return true;
}

bool DisassemblerElf::ReserveReferences()
{
    // Compiled code holds about one branch reference per 25 bytes. Reserving for one per 16
    // spares the scan the regrowth of a large array: every doubling copied all references into
    // fresh pages, which was a sixth of the pages an application touched. Only what the scan
    // fills is touched; code denser than this grows the array as before.
    uint64_t scanned = 0;
    for (const Section &section : sections_) {
        if (section.type == SHT_PROGBITS && InBounds(section.offset, section.size))
            scanned += section.size;
    }
    try {
        rel32_.reserve(static_cast<size_t>(std::min<uint64_t>(scanned, length()) / 16 + 16));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool DisassemblerElf::DisassembleInto(ProgramBuilder *program)
{
    if (!header_accepted())
        return false;
    program->set_image_base(0);
    if (!CollectAbs32())
        return false;

    rel32_.clear();
    prefaulted_references_ = 0;
    if (!ReserveReferences())
        return false;
    for (const Section &section : sections_) {
        if (section.type == SHT_PROGBITS && !ScanSectionBranches(section))
            return false;
    }
    const auto by_rva = [](const TypedRVA &a, const TypedRVA &b) { return a.rva < b.rva; };
    // Sections scanned in address order give a sorted list already, which is checked in one pass.
    if (!std::is_sorted(rel32_.begin(), rel32_.end(), by_rva))
        std::stable_sort(rel32_.begin(), rel32_.end(), by_rva);
    // About two instructions per reference (the reference and the bytes before it).
    if (!program->ReserveInstructions(2 * (rel32_.size() + abs32_rvas_.size()) + 4 * sections_.size() + 16))
        return false;

    abs32_offsets_.clear();
    for (uint32_t rva : abs32_rvas_) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(rva, &offset))
            return false;
        abs32_offsets_.push_back(offset);
    }
    for (TypedRVA &reference : rel32_) {
        if (!RvaToFileOffset(reference.rva, &reference.file_offset))
            return false;
    }

    abs32_cursor_ = 0;
    rel32_cursor_ = 0;
    const size_t abs32_count = abs32_offsets_.size();
    uint64_t a = 0;
    for (const Section &section : sections_) {
        if (a < section.offset) {
            if (!EmitBytes(a, section.offset, program))
                return false;
            a = section.offset;
        }
        const uint64_t end = SectionEnd(section);
        const auto next_abs32_inside = [&]() {
            return abs32_cursor_ < abs32_count && abs32_offsets_[abs32_cursor_] >= section.offset &&
                   abs32_offsets_[abs32_cursor_] < end;
        };
        switch (section.type) {
        case SHT_PROGBITS:
            if (!EmitProgbits(section, program))
                return false;
            a = end;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Their bytes, if any, follow later as gap bytes; pointers in them stay plain.
            while (next_abs32_inside()) {
                Log(LOG_DEBUG, "Skipping relocation entry for unsupported section: " + std::to_string(section.type));
                ++abs32_cursor_;
            }
            break;
        case SHT_REL:
            if (!ParseRelocSection(section, program))
                return false;
            a = end;
            break;
        default:
            if (next_abs32_inside())
                Log(LOG_DEBUG, "Relocation address in unrecognized ELF section: " + std::to_string(section.type));
            break;
        }
    }
    if (a < length() && !EmitBytes(a, length(), program))
        return false;
    if (abs32_cursor_ != abs32_count)
        return false;
    program->AssignLabelIndexes();
    return true;
}

bool DisassemblerElf::EmitProgbits(const Section &section, ProgramBuilder *program)
{
    const uint64_t s = section.offset;
    if (!InBounds(s, section.size))
        return false;
    const uint64_t e = s + section.size;
    if (!program->AddOrigin(static_cast<uint32_t>(section.addr)))
        return false;
    const size_t abs32_count = abs32_offsets_.size();
    uint64_t f = s;
    while (f < e) {
        if (abs32_cursor_ < abs32_count && abs32_offsets_[abs32_cursor_] < f)
            return false;
        while (rel32_cursor_ < rel32_.size() && rel32_[rel32_cursor_].file_offset < f)
            ++rel32_cursor_;
        uint64_t h = e;
        if (abs32_cursor_ < abs32_count && abs32_offsets_[abs32_cursor_] < h)
            h = abs32_offsets_[abs32_cursor_];
        if (rel32_cursor_ < rel32_.size()) {
            // A reference is only taken when its four bytes lie before the stop.
            const uint64_t r = rel32_[rel32_cursor_].file_offset;
            if (r + 3 < h)
                h = r;
        }
        if (f < h) {
            if (!EmitBytes(f, h, program))
                return false;
            f = h;
            continue;
        }
        if (abs32_cursor_ < abs32_count && f == abs32_offsets_[abs32_cursor_]) {
            uint32_t value = 0;
            if (!Read32(f, &value) || !program->AddAbs32At(value))
                return false;
            f += 4;
            ++abs32_cursor_;
            continue;
        }
        const TypedRVA &reference = rel32_[rel32_cursor_];
        const uint32_t target =
            static_cast<uint32_t>(section.addr + (f - s)) + static_cast<uint32_t>(reference.relative_target);
        if (!EmitReference(reference, target, program))
            return false;
        f += reference.op_size;
        ++rel32_cursor_;
    }
    return true;
}

} // namespace vtpatch
