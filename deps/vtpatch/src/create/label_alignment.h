#ifndef VTPATCH_CREATE_LABEL_ALIGNMENT_H
#define VTPATCH_CREATE_LABEL_ALIGNMENT_H

// The patch creator's freedom in numbering the new program's labels. An applier computes the
// old element's encoded program itself, but takes the new one as the patch gives it, so the
// creator may number the new labels as it likes. Numbering them in address order (as for the
// old program) shifts every number after an inserted function, and then every reference's
// label number differs between old and new; giving a new label the number of the old label it
// corresponds to keeps the reference streams of unchanged code identical, and the element diff
// small.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/patch_status.h"

namespace vtpatch {

class EncodedProgram;
class LabeledProgram;

// Renumbers the labels of `new_program` (disassembled, numbered, not yet trimmed) after
// `old_program` (the old element as an applier sees it: disassembled, numbered and trimmed).
// Corresponding labels are found by matching references whose preceding plain bytes or whose
// distances to their neighbouring references agree, extended along runs of references of the
// same kind and opcode; a new label gets the number of the old label most of its references
// matched (or of the old label at its own address). Only numbers that rise with the new
// addresses are kept (the heaviest such set by votes), as the old numbers rise with the old
// addresses: the delta-coded address table then stays close to the old one. Labels left over
// get the number of the old label at their address moved as a numbered neighbour moved, or the
// free old numbers between their numbered neighbours in order; the rest take numbers after the
// old program's highest, in address order. Numbers stay unique per map, so the result encodes
// correctly whatever the match quality; only the patch size depends on it.
//
// Measured: on ten x86-64 updates from a distribution (0.2 to 22 MB) the layouts, the order and
// the gap filling made the patches 0.2 to 8% smaller than byte contexts alone. On two builds of
// a 147 KB shared object (one function added, one constant changed) aligning at all shrinks
// the patch by a tenth; on the tiny fixtures, where moved functions make the address tables
// non-monotonic, it grows by a few bytes.
void AlignLabels(const LabeledProgram &old_program, LabeledProgram *new_program);

// Detects, disassembles and encodes the new element [new_data, + new_length) with its labels
// aligned to the old element's, trimmed as an applier trims. Returns PATCH_OK with *program
// and *kind set, or the status of the step that failed (24, 25, 28 or 2). The old element's
// own encoded program is unchanged by this: compute it with EncodeExecutable.
PatchStatus EncodeAlignedExecutable(const uint8_t *old_data, size_t old_length, const uint8_t *new_data,
                                    size_t new_length, std::unique_ptr<EncodedProgram> *program, int *kind);

} // namespace vtpatch

#endif // VTPATCH_CREATE_LABEL_ALIGNMENT_H
