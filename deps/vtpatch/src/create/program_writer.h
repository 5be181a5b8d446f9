#ifndef VTPATCH_CREATE_PROGRAM_WRITER_H
#define VTPATCH_CREATE_PROGRAM_WRITER_H

// The publisher's side of encoded programs: writing a program as a linearised stream set (the
// form stored in LZMA containers and shown by `vtpatch encode`). Programs come from
// EncodeExecutable, which encodes an executable exactly as an applier does.

#include <cstddef>
#include <cstdint>

#include "lib/executable_encoding.h"

namespace vtpatch {

class EncodedProgram;
class WriteStream;

// Appends the program as one linearised stream set (ten streams) to *out. False when a write
// fails (out of memory) or a table is too large for the format.
bool WriteLinearEncodedProgram(const EncodedProgram &program, WriteStream *out);

// Appends a linearised stream set of exactly `count` streams (0 to 10) to *out. Unlike
// WriteStreamSet::CopyTo, which always lists ten, the count is the caller's: a preprocessed
// container lists one stream per program plus one for its diff. The streams are not released.
bool WriteStreamSetOfCount(const WriteStream *const *streams, size_t count, WriteStream *out);

} // namespace vtpatch

#endif // VTPATCH_CREATE_PROGRAM_WRITER_H
