#ifndef VTPATCH_EXECUTABLE_TYPE_H
#define VTPATCH_EXECUTABLE_TYPE_H

// The executable formats the engine can disassemble, in one table. A new format is one row here
// (its type code, name, signature and disassembler) plus the disassembler itself; detection, the
// patch creator's search for embedded executables, the element-list checks of the patch reader
// and writer, and the tools all read the table.
//
// The table is constant; any thread may read it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vtpatch {

class Disassembler;

// Executable type codes: the element kinds of ensemble patches and the kind of a program. Part of
// the patch format; never renumber them.
enum ExecutableType : int {
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7,
};

// A new disassembler over [start, start + length) (the bytes are borrowed), or null when memory
// runs out.
using DisassemblerFactory = std::unique_ptr<Disassembler> (*)(const uint8_t *start, size_t length);

struct ExecutableFormat {
    ExecutableType type;
    const char *name;         // for people, e.g. "ELF x86-64"
    const char *signature;    // the bytes every image of the format starts with,
    size_t signature_length;  // which may include NULs
    DisassemblerFactory make; // the disassembler that accepts the format
};

struct ExecutableFormatList {
    const ExecutableFormat *first;
    size_t count;
    const ExecutableFormat *begin() const { return first; }
    const ExecutableFormat *end() const { return first + count; }
};

// Every format, in the order detection tries their disassemblers: the first whose header check
// passes decides, so the order is part of the patch format. Neighbouring rows with the same
// factory are one disassembler that tells their types apart itself; it is tried once.
ExecutableFormatList ExecutableFormats();

// The row of a type code, or null for UNKNOWN and codes that name no format.
const ExecutableFormat *FindExecutableFormat(uint32_t type);

// Whether `type` names a format in the table: the kinds an ensemble patch's element list may hold.
bool IsExecutableType(uint32_t type);

// The format's name, or "unknown".
const char *ExecutableTypeName(uint32_t type);

// Whether [data, data + length) starts with the signature of any format: where an embedded image
// may begin. Detection still decides whether one does.
bool StartsWithExecutableSignature(const uint8_t *data, size_t length);

} // namespace vtpatch

#endif // VTPATCH_EXECUTABLE_TYPE_H
