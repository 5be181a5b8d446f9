#ifndef VTPATCH_VTPATCH_H
#define VTPATCH_VTPATCH_H

// The patch engine's two entry points. Both work on whole files named by path (narrow strings,
// passed to the operating system as they are), are synchronous, keep nothing between calls and
// may run on any thread. Inputs are mapped read-only and never modified. The output is written
// under a temporary name beside the output path (the path plus ".vtpatch-", process id and a
// counter) that is renamed into place only once it is complete and verified: on any failure the
// temporary is removed and an existing output file is left as it was. A plain LZMA container is
// written while it is decoded, through a buffer of a few MiB, its checksum computed on the way;
// other outputs are built in memory first. Applying an ensemble patch puts part of its work on a
// second thread of its own, which has ended when the call returns.

#include <string>

#include "lib/patch_status.h"

namespace vtpatch {

// Applies the ensemble patch at `patch_path` to `old_path` and writes the result to `new_path`.
// Returns a PatchStatus number: PATCH_OK (1) when the new file was written, otherwise the reason
// (3: patch unreadable or empty; 4: old file unreadable or empty, or the new file not written;
// 5 to 28: see PatchStatus). The patch header is checked before the old file is opened.
int ApplyEnsemblePatchToFiles(const std::string &old_path, const std::string &patch_path, const std::string &new_path);

// Unpacks the LZMA container at `input_path` into `output_path`. On failure returns false and
// writes one ERROR record naming the cause to the engine log (besides the records of the byte
// diff and stream layers).
bool UnpackLzmaContainer(const std::string &input_path, const std::string &output_path);

} // namespace vtpatch

#endif // VTPATCH_VTPATCH_H
