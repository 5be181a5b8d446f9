#ifndef VTPATCH_EXECUTABLE_ENCODING_H
#define VTPATCH_EXECUTABLE_ENCODING_H

// From an executable's bytes to its encoded program: detection, disassembly, label trimming and
// encoding. An applier runs these steps on every old element of an ensemble patch, and a patch
// applies only when its creator computed byte for byte the same program from the same bytes; so
// the applier, the creator and the tools all go through these functions and cannot drift apart.
//
// Synchronous, no state between calls; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/patch_status.h"

namespace vtpatch {

class EncodedProgram;
class LabeledProgram;
class ProgramStreams;

// Trims the labels of a disassembled, numbered program and encodes it into *encoded. Returns
// PATCH_OK, PATCH_TRIM_ERROR (28) or PATCH_DIFF_FAILED (2: out of memory); *encoded is set only
// on success. For callers that adjust a program between disassembly and encoding; everyone else
// calls EncodeExecutable.
PatchStatus TrimAndEncodeProgram(LabeledProgram *program, std::unique_ptr<EncodedProgram> *encoded);

// Detects, disassembles, trims and encodes the executable [data, data + length). Returns PATCH_OK
// with *encoded set, and *kind (its ExecutableType) and *labeled (the trimmed program, which
// points into the bytes) when they are given; otherwise the status of the step that failed (24,
// 25, 28 or 2) and nothing set. The bytes are borrowed for the call, and while *labeled lives.
PatchStatus EncodeExecutable(const uint8_t *data, size_t length, std::unique_ptr<EncodedProgram> *encoded,
                             int *kind = nullptr, std::unique_ptr<LabeledProgram> *labeled = nullptr);

// The same steps for an applier, straight to the written form: *streams receives the program
// as WriteEncodedProgram would write EncodeExecutable's result (write it with
// WriteLinearProgramSet). Returns PATCH_OK, or the status of the step that failed (24, 25, 28
// or 2) with *streams untouched. The bytes are borrowed while *streams lives.
PatchStatus EncodeExecutableStreams(const uint8_t *data, size_t length, std::unique_ptr<ProgramStreams> *streams);

} // namespace vtpatch

#endif // VTPATCH_EXECUTABLE_ENCODING_H
