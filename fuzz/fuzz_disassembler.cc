// Executable detection, disassembly, label trimming, encoding and assembly of arbitrary bytes:
// whatever the headers claim, nothing may be read outside the input, and every outcome must be
// a status. Seeds: the executable fixtures of every supported format.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "create/program_writer.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<vtpatch::EncodedProgram> encoded;
    if (vtpatch::EncodeExecutable(data, size, &encoded) != vtpatch::PATCH_OK)
        return 0;
    vtpatch::WriteStream linear;
    if (!vtpatch::WriteLinearEncodedProgram(*encoded, &linear))
        return 0;
    vtpatch::WriteStream image;
    vtpatch::AssembleEncodedProgram(encoded.get(), &image);
    return 0;
}
