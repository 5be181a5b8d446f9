// Executable detection, disassembly, label trimming, encoding and assembly of arbitrary bytes:
// whatever the headers claim, nothing may be read outside the input, and every outcome must be
// a status. The applier's direct encoding must agree with the labelled one, status and bytes,
// or patches made from such bytes would not apply. Seeds: the executable fixtures of every
// supported format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/program_streams.h"
#include "lib/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<vtpatch::EncodedProgram> encoded;
    const vtpatch::PatchStatus status = vtpatch::EncodeExecutable(data, size, &encoded);
    std::unique_ptr<vtpatch::ProgramStreams> direct;
    if (vtpatch::EncodeExecutableStreams(data, size, &direct) != status)
        std::abort();
    if (status != vtpatch::PATCH_OK)
        return 0;
    vtpatch::WriteStreamSet set, nested;
    vtpatch::WriteStream labelled, streamed;
    const vtpatch::ProgramStreams *programs[] = {direct.get()};
    if (vtpatch::WriteEncodedProgram(*encoded, &set) != vtpatch::PATCH_OK || !nested.WriteSet(&set) ||
        !nested.CopyTo(&labelled) || !vtpatch::WriteLinearProgramSet(programs, 1, &streamed))
        return 0;
    if (labelled.Length() != streamed.Length() || std::memcmp(labelled.Data(), streamed.Data(), labelled.Length()) != 0)
        std::abort();
    vtpatch::WriteStream image;
    vtpatch::AssembleEncodedProgram(encoded.get(), &image);
    return 0;
}
