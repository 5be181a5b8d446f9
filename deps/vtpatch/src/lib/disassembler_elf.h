#ifndef VTPATCH_DISASSEMBLER_ELF_H
#define VTPATCH_DISASSEMBLER_ELF_H

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/disassembler.h"

namespace vtpatch {

class ProgramBuilder;

// What the 32-bit and the 64-bit ELF disassemblers share: the header check, absolute pointers
// from REL relocation sections, branch references found by a per-architecture scan of the
// PROGBITS sections, and the emission of the image section by section. The two widths differ
// only in the layout of the headers; the architectures in their machine number, the
// relocation entries they accept, the scan and the handling of the relocation section.
class DisassemblerElf : public Disassembler {
public:
    // A branch found by the scan: where its operand (x86) or instruction (ARM) lies, where it
    // goes, and for ARM the compressed branch. Plain values in one array: a disassembly finds
    // hundreds of thousands of them, and one allocation each was a tenth of an applier's time.
    struct TypedRVA {
        uint64_t file_offset = 0; // set during emission
        uint32_t rva = 0;
        int32_t relative_target = 0; // target - rva
        uint32_t bytes_offset = 0;   // ARM: where the branch lies in the image
        uint16_t op = 0;             // ARM: the compressed branch (0x1000 and up); 0 for x86
        uint16_t op_size = 4;        // bytes the reference covers
    };

    struct Section {
        uint32_t type;
        uint64_t addr;
        uint64_t offset;
        uint64_t size;
        uint64_t entsize;
    };
    struct Segment {
        uint32_t type;
        uint64_t offset;
        uint64_t vaddr;
        uint64_t filesz;
        uint64_t memsz;
    };

    bool ParseImageHeader() override;
    bool DisassembleInto(ProgramBuilder *program) override;

    // Section and relocation types the disassembly looks at.
    static constexpr uint32_t SHT_PROGBITS = 1;
    static constexpr uint32_t SHT_NOBITS = 8;
    static constexpr uint32_t SHT_REL = 9;
    static constexpr uint32_t SHT_INIT_ARRAY = 14;
    static constexpr uint32_t SHT_FINI_ARRAY = 15;
    static constexpr uint32_t PT_LOAD = 1;
    // Relocation entries are read as (r_offset, r_info) pairs this far apart.
    static constexpr uint64_t kRelEntrySize = 8;

protected:
    DisassemblerElf(const uint8_t *start, size_t length, bool is64);

    virtual uint16_t ElfMachine() const = 0;
    // The RVA an accepted relocation entry points to; false for entries of other types.
    virtual bool RelocToRva(uint32_t r_offset, uint32_t r_info, uint32_t *rva) const = 0;
    virtual bool ParseRelocSection(const Section &section, ProgramBuilder *program) = 0;
    // Adds the section's branch references to rel32_. False when the section's bytes lie outside
    // the image or memory runs out.
    virtual bool ScanSectionBranches(const Section &section) = 0;

    // The x86 and x86-64 scan; `rip_forms` adds FF 15, FF 25 and REX.W MOV/LEA RIP-relative.
    bool ScanX86Branches(const Section &section, bool rip_forms);

    // True when a PT_LOAD segment's memory contains `target`.
    bool IsLoadTarget(uint32_t target) const
    {
        for (const LoadRange &range : load_ranges_) {
            if (target >= range.first && target - range.first < range.second)
                return true;
        }
        return false;
    }
    // Reserves rel32_ for the references the scan of the PROGBITS sections is likely to find;
    // false when memory runs out.
    bool ReserveReferences();
    // Appends to rel32_; false when memory runs out.
    bool PushReference(const TypedRVA &reference);
    // Adds the reference the scan found to the program.
    bool EmitReference(const TypedRVA &reference, uint32_t target, ProgramBuilder *program) const;
    // File offset of `rva` through the first program header whose file-backed part holds it.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const;
    // One bytes instruction for [from, to); fails outside the image.
    bool EmitBytes(uint64_t from, uint64_t to, ProgramBuilder *program) const;
    // The (r_offset, r_info) entry at `offset`.
    bool ReadRelEntry(uint64_t offset, uint32_t *r_offset, uint32_t *r_info) const;
    // Section end, without wrap-around.
    static uint64_t SectionEnd(const Section &section);

    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<uint32_t> &abs32_rvas() const { return abs32_rvas_; }
    std::vector<TypedRVA> rel32_;
    size_t prefaulted_references_ = 0; // rel32_ is made present up to here (see PushReference)

private:
    bool CollectAbs32();
    bool EmitProgbits(const Section &section, ProgramBuilder *program);

    bool is64_;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
    // The PT_LOAD segments' memory as (start, size), for the scans' target test: the targets of
    // every candidate are tested, so the test must not walk every program header. A segment
    // that starts above 4 GiB, or an empty one, contains no 32-bit target.
    using LoadRange = std::pair<uint32_t, uint64_t>;
    std::vector<LoadRange> load_ranges_;
    std::vector<uint32_t> abs32_rvas_;
    // Emission state: file offsets of the abs32 RVAs and cursors into them and into rel32_.
    std::vector<uint64_t> abs32_offsets_;
    size_t abs32_cursor_ = 0;
    size_t rel32_cursor_ = 0;
};

} // namespace vtpatch

#endif // VTPATCH_DISASSEMBLER_ELF_H
