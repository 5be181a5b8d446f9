/*
 * Holds the constant table of executable formats and answers lookups over it by type code, by name
 * and by leading signature bytes. Every lookup is a linear scan of the same array in detection
 * order. Each row's factory builds its disassembler with a non-throwing allocation.
 */
#include "lib/executable_type.h"

#include <cstring>
#include <new>

#include "lib/disassembler_elf32_arm.h"
#include "lib/disassembler_elf32_x86.h"
#include "lib/disassembler_elf64_x64.h"
#include "lib/disassembler_macho.h"
#include "lib/disassembler_win32.h"

namespace vtpatch {

namespace {

template <class Format> std::unique_ptr<Disassembler> Make(const uint8_t *start, size_t length)
{
    // std::nothrow turns memory exhaustion into a null disassembler rather than an exception, as
    // DisassemblerFactory promises.
    return std::unique_ptr<Disassembler>(new (std::nothrow) Format(start, length));
}

// In detection order. The one Mach-O disassembler reads both widths and names the type itself.
const ExecutableFormat kFormats[] = {
    {WIN_32_X86, "PE32 x86", "MZ", 2, &Make<DisassemblerWin32X86>},
    {WIN_32_X64, "PE32+ x86-64", "MZ", 2, &Make<DisassemblerWin32X64>},
    {EXE_ELF_32_X86, "ELF x86", "\x7F\x45\x4C\x46", 4, &Make<DisassemblerElf32X86>},
    {ELF_64_X64, "ELF x86-64", "\x7F\x45\x4C\x46", 4, &Make<DisassemblerElf64X64>},
    {ELF_32_ARM, "ELF ARM", "\x7F\x45\x4C\x46", 4, &Make<DisassemblerElf32ARM>},
    {MACHO_X86, "Mach-O x86", "\xCE\xFA\xED\xFE", 4, &Make<DisassemblerMacho>},
    {MACHO_X64, "Mach-O x86-64", "\xCF\xFA\xED\xFE", 4, &Make<DisassemblerMacho>},
};

} // namespace

ExecutableFormatList ExecutableFormats()
{
    // A view of the static array with its element count, which range-for loops walk from first to
    // first + count.
    return {kFormats, sizeof kFormats / sizeof kFormats[0]};
}

const ExecutableFormat *FindExecutableFormat(uint32_t type)
{
    for (const ExecutableFormat &format : ExecutableFormats()) {
        // UNKNOWN (0) has no row and falls through to null, as does any code outside 1 to 7.
        if (static_cast<uint32_t>(format.type) == type)
            return &format;
    }
    return nullptr;
}

bool IsExecutableType(uint32_t type)
{
    return FindExecutableFormat(type) != nullptr;
}

const char *ExecutableTypeName(uint32_t type)
{
    const ExecutableFormat *format = FindExecutableFormat(type);
    // Any code without a row gets the name "unknown", including UNKNOWN itself.
    return format != nullptr ? format->name : "unknown";
}

bool StartsWithExecutableSignature(const uint8_t *data, size_t length)
{
    for (const ExecutableFormat &format : ExecutableFormats()) {
        // The length test comes first so that memcmp never reads past the buffer. With 3 bytes,
        // only the two-byte rows can match and no four-byte signature is compared. The first
        // matching row is enough, so rows that share a signature are not told apart here.
        if (length >= format.signature_length && std::memcmp(data, format.signature, format.signature_length) == 0)
            return true;
    }
    return false;
}

} // namespace vtpatch
