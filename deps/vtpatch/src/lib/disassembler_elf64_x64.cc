/*
 * Uses the shared ELF handling for x86-64 with the RIP-relative scan, and leaves each relocation
 * section as one run of plain bytes.
 */
#include "lib/disassembler_elf64_x64.h"

#include "lib/program_builder.h"

namespace vtpatch {

int DisassemblerElf64X64::ImageKind() const
{
    return ELF_64_X64;
}

bool DisassemblerElf64X64::ParseRelocSection(const Section &section, ProgramBuilder *program)
{
    return EmitBytes(section.offset, SectionEnd(section), program);
}

} // namespace vtpatch
