#include "lib/lzma_container.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/bytediff.h"
#include "lib/checksum.h"
#include "lib/encoded_program.h"
#include "lib/logging.h"
#include "lib/lzma2_block.h"
#include "lib/mapped_file.h"
#include "lib/output_file.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"

namespace vtpatch {

namespace {

bool Failure(const char *text)
{
    Log(LOG_ERROR, text);
    return false;
}

// Assembles the encoded programs of streams 0 to n-2 one after another into *assembly, then
// applies the byte diff of stream n-1 to them.
bool UnpackDisassembled(ReadStream *container, WriteStream *output)
{
    WriteStream payload;
    if (!container->ReadLzma2Block(&payload))
        return Failure("could not decompress file");
    ReadStreamSet parts;
    if (!parts.Parse(payload.Data(), payload.Length()))
        return Failure("could not init dif_and_dis set");
    if (parts.Count() < 2)
        return Failure("dis_and_diff too small");
    WriteStream assembly;
    for (size_t i = 0; i + 1 < parts.Count(); ++i) {
        ReadStreamSet program_streams;
        if (!program_streams.Parse(parts.stream(i)))
            return Failure("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        // Read only to be assembled, while the payload stays where it is.
        if (ReadEncodedProgramInPlace(&program_streams, &program) != PATCH_OK)
            return Failure("could not read encoded program");
        if (AssembleEncodedProgram(program.get(), &assembly) != PATCH_OK)
            return Failure("could not assemble program");
    }
    if (!ApplyByteDiff(ReadStream(assembly), &parts.stream(parts.Count() - 1), output, false))
        return Failure("could not apply diff");
    return true;
}

// Reads the container header; on success *container stands at the LZMA2 block.
bool ReadHeader(ReadStream *container, uint32_t *checksum, uint32_t *directive)
{
    uint32_t magic = 0;
    if (!container->ReadVarint32(&magic) || !container->ReadVarint32(checksum) || !container->ReadVarint32(directive))
        return Failure("could not read lzma header");
    if (magic != kLzmaContainerMagic)
        return Failure("not lzma file");
    if (*directive != kDirectivePlain && *directive != kDirectiveDisassembled)
        return Failure("Unknown preprocessing dirrective");
    return true;
}

// The plain block goes to the file piece by piece, so a large file never sits in memory whole.
// Every check runs, and records in the order, as if the output had been built in memory first:
// a write failure is remembered by the file and reported only after the data and its checksum.
bool UnpackPlainToFile(ReadStream *container, uint32_t checksum, const std::string &output_path)
{
    OutputFile output(output_path);
    Lzma2BlockReader reader;
    if (!reader.Begin(*container))
        return Failure("could not decompress file");
    constexpr size_t kPiece = size_t{4} << 20;
    std::vector<uint8_t> piece(std::min<size_t>(kPiece, reader.Length()));
    RunningChecksum running;
    for (uint64_t left = reader.Length(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        if (!reader.Read(piece.data(), n))
            break; // Finish reports the fault
        running.Add(piece.data(), n);
        output.Write(piece.data(), n);
        left -= n;
    }
    if (!reader.Finish(container))
        return Failure("could not decompress file");
    if (running.Value() != checksum)
        return Failure("crc mismatch");
    if (!output.Commit())
        return Failure("could not write output file");
    return true;
}

// The container's output in memory, from the block at container's position on.
bool UnpackToMemory(ReadStream *container, uint32_t checksum, uint32_t directive, WriteStream *output)
{
    if (directive == kDirectivePlain) {
        if (!container->ReadLzma2Block(output))
            return Failure("could not decompress file");
    } else if (!UnpackDisassembled(container, output)) {
        return false;
    }
    if (PatchChecksum(output->Data(), output->Length()) != checksum)
        return Failure("crc mismatch");
    return true;
}

} // namespace

bool UnpackLzmaContainerBytes(const uint8_t *data, size_t length, WriteStream *output)
{
    ReadStream container(data, length);
    uint32_t checksum = 0, directive = 0;
    return ReadHeader(&container, &checksum, &directive) && UnpackToMemory(&container, checksum, directive, output);
}

bool UnpackLzmaContainer(const std::string &input_path, const std::string &output_path)
{
    MappedFile input(input_path);
    if (!input.valid())
        return Failure("could not open lzma file");
    ReadStream container(input.data(), input.length());
    uint32_t checksum = 0, directive = 0;
    if (!ReadHeader(&container, &checksum, &directive))
        return false;
    if (directive == kDirectivePlain)
        return UnpackPlainToFile(&container, checksum, output_path);
    WriteStream output;
    if (!UnpackToMemory(&container, checksum, directive, &output))
        return false;
    input.Close();
    if (!WriteWholeFile(output_path, output.Data(), output.Length()))
        return Failure("could not write output file");
    return true;
}

} // namespace vtpatch
