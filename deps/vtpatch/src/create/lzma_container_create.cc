/*
 * Builds a container as a header (magic, a checksum of the whole uncompressed file, and a
 * directive) followed by one LZMA2 block. The plain form compresses the file as it is. The
 * disassembled form encodes each executable found in the file and writes each program as a
 * linearised stream set. It then assembles every program back to back and stores a raw byte diff
 * from that assembly to the file. Finally it packs the program streams plus the diff into one
 * stream set and compresses that. CreateLzmaContainer first tries the disassembled form in a
 * scratch stream, and falls back to the plain form when there are no programs or the attempt
 * fails.
 */
#include "create/lzma_container_create.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "create/bytediff_create.h"
#include "create/element_finder.h"
#include "create/lzma2_writer.h"
#include "create/program_writer.h"
#include "lib/checksum.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/lzma_container.h"
#include "lib/streams.h"

namespace vtpatch {

namespace {

bool Fail(std::string *error, const char *text)
{
    // The error pointer may be null; CreateLzmaContainer passes nullptr for its trial, so a failed
    // attempt leaves no message behind.
    if (error != nullptr)
        *error = text;
    return false;
}

bool WriteHeader(const uint8_t *data, size_t length, uint32_t directive, WriteStream *out)
{
    // The checksum covers the original file bytes, not the compressed payload, in both forms.
    return out->WriteVarint32(kLzmaContainerMagic) && out->WriteVarint32(PatchChecksum(data, length)) &&
           out->WriteVarint32(directive);
}

} // namespace

bool CreatePlainLzmaContainer(const uint8_t *data, size_t length, WriteStream *out, uint32_t preset, std::string *error)
{
    if (length > UINT32_MAX)
        return Fail(error, "file too large for a container (4 GiB at most)");
    if (!WriteHeader(data, length, kDirectivePlain, out) || !WriteLzma2Block(data, length, out, preset))
        return Fail(error, "could not compress the file (out of memory)");
    return true;
}

bool CreateDisassembledLzmaContainer(const uint8_t *data, size_t length, EncodedProgram *const *programs,
                                     size_t program_count, WriteStream *out, uint32_t preset, std::string *error)
{
    // One stream per program plus one for the diff must fit in a single stream set.
    if (program_count < 1 || program_count + 1 > ReadStreamSet::kMaxStreams)
        return Fail(error, "a container holds 1 to 9 programs");
    if (length > kMaxByteDiffInput)
        return Fail(error, "file too large for a preprocessed container (2 GiB at most)");
    // Streams parts[0] to parts[program_count - 1] hold the programs; parts[program_count] holds
    // the diff.
    WriteStream parts[ReadStreamSet::kMaxStreams];
    WriteStream assembly;
    for (size_t i = 0; i < program_count; ++i) {
        if (!WriteLinearEncodedProgram(*programs[i], &parts[i]))
            return Fail(error, "could not write an encoded program (out of memory)");
        // Each assembly is appended, so the diff base is every program's image back to back in the
        // order given.
        if (AssembleEncodedProgram(programs[i], &assembly) != PATCH_OK)
            return Fail(error, "an encoded program does not assemble");
    }
    ByteDiffOptions diff_options;
    diff_options.method = BYTE_DIFF_RAW; // the payload is compressed as a whole
    if (!CreateByteDiff(assembly.Data(), assembly.Length(), data, length, &parts[program_count], diff_options, error))
        return false;
    // The assembly is not read after the diff, so it is released before the payload and the
    // compressor need memory.
    assembly.Release();
    const WriteStream *streams[ReadStreamSet::kMaxStreams];
    for (size_t i = 0; i <= program_count; ++i)
        streams[i] = &parts[i];
    WriteStream payload;
    // Lists exactly program_count + 1 streams, not the ten of a full program set.
    if (!WriteStreamSetOfCount(streams, program_count + 1, &payload))
        return Fail(error, "could not build the payload (out of memory)");
    // The header is written only once the payload exists; a failure from here on may leave a
    // partial container in out.
    if (!WriteHeader(data, length, kDirectiveDisassembled, out) ||
        !WriteLzma2Block(payload.Data(), payload.Length(), out, preset))
        return Fail(error, "could not compress the payload (out of memory)");
    return true;
}

bool CreateLzmaContainer(const uint8_t *data, size_t length, bool allow_programs, WriteStream *out, uint32_t *directive,
                         uint32_t preset, std::string *error)
{
    // Disassembly is tried only for non-empty input within the byte diff's limit; everything else
    // goes straight to the plain form.
    if (allow_programs && length > 0 && length <= kMaxByteDiffInput) {
        std::vector<ExecutableElement> found = FindExecutables(data, length);
        // A container has room for nine programs: keep the largest, which save the most.
        if (found.size() > kMaxContainerPrograms) {
            // The stable sort keeps FindExecutables' order among equal lengths, so the trimmed set
            // does not depend on sort details.
            std::stable_sort(found.begin(), found.end(), [](const ExecutableElement &a, const ExecutableElement &b) {
                return a.length > b.length;
            });
            found.resize(kMaxContainerPrograms);
            // Back to offset order, so the programs are assembled in file order.
            std::sort(found.begin(), found.end(),
                      [](const ExecutableElement &a, const ExecutableElement &b) { return a.offset < b.offset; });
        }
        // The owned vector keeps the programs alive until the candidate is built; the programs
        // vector holds the raw pointers that CreateDisassembledLzmaContainer takes.
        std::vector<std::unique_ptr<EncodedProgram>> owned;
        std::vector<EncodedProgram *> programs;
        for (const ExecutableElement &element : found) {
            std::unique_ptr<EncodedProgram> program;
            int kind = 0;
            // FindExecutables checked every range; one that still fails is left to the byte diff.
            if (EncodeExecutable(data + element.offset, element.length, &program, &kind) != PATCH_OK)
                continue;
            programs.push_back(program.get());
            owned.push_back(std::move(program));
        }
        // The trial goes into its own stream with no error text, so a failure leaves out untouched
        // and falls through to the plain form.
        WriteStream candidate;
        if (!programs.empty() && CreateDisassembledLzmaContainer(data, length, programs.data(), programs.size(),
                                                                 &candidate, preset, nullptr)) {
            if (directive != nullptr)
                *directive = kDirectiveDisassembled;
            return out->AppendAndRelease(&candidate) || Fail(error, "out of memory");
        }
    }
    // Reports the plain form also when the disassembled attempt was made and failed.
    if (directive != nullptr)
        *directive = kDirectivePlain;
    return CreatePlainLzmaContainer(data, length, out, preset, error);
}

} // namespace vtpatch
