/*
 * Turns 32-bit ARM ELF images into program references. RelocToRva accepts only R_ARM_RELATIVE
 * entries as absolute pointers. ScanSectionBranches walks the PROGBITS bytes halfword by halfword
 * for ARM, Thumb and Thumb-2 branch encodings and keeps the ones whose target lies in a PT_LOAD
 * segment. ParseRelocSection swaps a run of relocation entries that name the collected absolute
 * RVAs in order for a marker. ArmCompress and ArmBranchSize supply each branch's compressed form
 * and length.
 */
#include "lib/disassembler_elf32_arm.h"

#include <new>

#include "lib/encoded_program.h"
#include "lib/program_builder.h"

namespace vtpatch {

namespace {

// Little-endian 16-bit read: bytes 34 12 give 0x1234.
uint32_t Halfword(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// The instruction in the form the branch codec takes: the halfword for 16-bit Thumb branches,
// the word for ARM branches, first halfword in the high half for 32-bit Thumb-2 branches.
uint32_t CodecInstruction(int type, const uint8_t *p)
{
    // Example: halfwords 0xF000 then 0xF800 give 0xF000F800 for the Thumb-2 types, but 0xF800F000
    // for ARM_B_BL, whose word is the little-endian value as stored.
    switch (type) {
    case ARM_THUMB_BCOND16:
    case ARM_THUMB_B16:
        return Halfword(p);
    case ARM_B_BL:
        return Halfword(p) | (Halfword(p + 2) << 16);
    default:
        return (Halfword(p) << 16) | Halfword(p + 2);
    }
}

} // namespace

int DisassemblerElf32ARM::ImageKind() const
{
    return ELF_32_ARM;
}

bool DisassemblerElf32ARM::RelocToRva(uint32_t r_offset, uint32_t r_info, uint32_t *rva) const
{
    if (r_info != R_ARM_RELATIVE)
        return false;
    *rva = r_offset;
    return true;
}

bool DisassemblerElf32ARM::ScanSectionBranches(const Section &section)
{
    if (!InBounds(section.offset, section.size))
        return false;
    const uint8_t *base = OffsetToPointer(section.offset);
    const uint64_t size = section.size;
    // ARM instructions are word aligned, so the 32-bit ARM pattern is only tried where the
    // halfword walk is in step with them.
    bool arm_position = true;
    uint64_t p = 0;
    // Each step either takes a recognised branch whole or moves on by one halfword, so the kept
    // references never overlap.
    while (p < size) {
        const uint64_t remaining = size - p;
        const uint8_t *b = base + p;
        int type = -1;
        if (remaining >= 3) {
            const uint32_t h = Halfword(b);
            if ((h & 0xF000) == 0xD000)
                type = ARM_THUMB_BCOND16;
            else if ((h & 0xF800) == 0xE000)
                type = ARM_THUMB_B16;
        }
        if (type < 0 && remaining >= 5) {
            const uint32_t w = (Halfword(b) << 16) | Halfword(b + 2);
            if ((w & 0xF8008000) == 0xF0008000)
                type = (Halfword(b + 2) & 0x5000) != 0 ? ARM_THUMB2_BL : ARM_THUMB2_BCOND;
            else if (arm_position && (Get32(b) & 0x0E000000) == 0x0A000000)
                type = ARM_B_BL;
        }
        uint32_t op = 0;
        uint32_t relative = 0;
        const uint32_t rva = static_cast<uint32_t>(section.addr + p);
        // A candidate is kept only when the codec accepts it and rva + relative lies in loaded
        // memory; otherwise the walk just moves on.
        if (type >= 0 && ArmCompress(type, CodecInstruction(type, b), rva, &op, &relative) &&
            IsLoadTarget(rva + relative)) {
            TypedRVA reference;
            reference.rva = rva;
            reference.relative_target = static_cast<int32_t>(relative);
            reference.bytes_offset = static_cast<uint32_t>(section.offset + p);
            reference.op = static_cast<uint16_t>(op);
            reference.op_size = static_cast<uint16_t>(ArmBranchSize(type));
            if (!PushReference(reference))
                return false;
            // Skipping the whole branch keeps its second halfword from being matched again, and
            // the position after it counts as word aligned.
            p += reference.op_size;
            arm_position = true;
            continue;
        }
        p += 2;
        arm_position = !arm_position;
    }
    return true;
}

bool DisassemblerElf32ARM::ParseRelocSection(const Section &section, ProgramBuilder *program)
{
    const std::vector<uint32_t> &rvas = abs32_rvas();
    const uint64_t end = SectionEnd(section);
    uint64_t c = section.offset;
    // With no absolute pointers there is nothing to match, so the whole section stays bytes.
    if (rvas.empty())
        return EmitBytes(c, end, program);
    const uint64_t n = rvas.size();
    const uint64_t entries = section.entsize == 0 ? 0 : section.size / section.entsize;
    // Entries are only read while they lie inside the section, so c never passes its end.
    const auto entry_fits = [&]() { return c <= end && end - c >= kRelEntrySize; };

    uint64_t passed = 0;
    // Entries before the one that names the first collected RVA are passed through as bytes, one
    // entry at a time.
    while (passed < entries && entry_fits()) {
        uint32_t r_offset = 0;
        uint32_t r_info = 0;
        if (!ReadRelEntry(c, &r_offset, &r_info))
            return false;
        if (r_offset == rvas[0])
            break;
        if (!EmitBytes(c, c + kRelEntrySize, program))
            return false;
        c += kRelEntrySize;
        ++passed;
    }
    // entries counts the whole section, so if there are more RVAs than that, they can never all
    // match.
    if (n > entries)
        return EmitBytes(c, end, program);

    uint64_t matched = 0;
    while (matched < n && entry_fits()) {
        uint32_t r_offset = 0;
        uint32_t r_info = 0;
        if (!ReadRelEntry(c, &r_offset, &r_info))
            return false;
        c += kRelEntrySize;
        if (r_info != R_ARM_RELATIVE || r_offset != rvas[matched])
            break;
        ++matched;
    }
    // The marker is added only when n consecutive entries are all R_ARM_RELATIVE and name the RVAs
    // in order; the bytes after the last entry read follow it.
    if (matched == n && !program->AddElfArmRelocTableMarker())
        return false;
    return EmitBytes(c, end, program);
}

} // namespace vtpatch
