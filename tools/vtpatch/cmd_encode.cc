// `vtpatch encode EXE OUT` and `vtpatch info EXE`: the transformed form of one executable, as
// the ensemble patch sees it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "create/program_writer.h"
#include "lib/disassembler.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/executable_type.h"
#include "lib/labeled_program.h"
#include "lib/mapped_file.h"
#include "lib/streams.h"

namespace vtpatch_tool {

namespace {

// Encodes `path` exactly as an applier encodes an element. Reports the failure (with the file
// name) and returns its exit code, or 0.
int EncodeFile(const Command &command, const std::string &path, vtpatch::MappedFile *file,
               std::unique_ptr<vtpatch::LabeledProgram> *labeled, std::unique_ptr<vtpatch::EncodedProgram> *encoded)
{
    // This opens the file directly rather than through OpenInputFile, so an empty file is rejected
    // here, as it is by an applier.
    if (!file->Open(path))
        return Fail(command, "cannot read " + path + " (missing, unreadable or empty)");
    // `labeled` may be null, as it is from RunEncode, which needs only the encoded program.
    const vtpatch::PatchStatus status =
        vtpatch::EncodeExecutable(file->data(), file->length(), encoded, nullptr, labeled);
    // Built for every status but appended only to the trimming and disassembly messages.
    const std::string code = " (status " + std::to_string(status) + ")";
    switch (status) {
    case vtpatch::PATCH_OK:
        return 0;
    // Detection runs a second time only to learn which check rejected the file; `reason` may stay
    // null, which prints "none".
    case vtpatch::PATCH_NOT_EXECUTABLE: {
        const char *reason = nullptr;
        vtpatch::DetectExecutableType(file->data(), file->length(), &reason);
        return Fail(command,
                    path + " is not a recognised executable (last check: " + (reason != nullptr ? reason : "none") +
                        ")",
                    status);
    }
    case vtpatch::PATCH_TRIM_ERROR:
        return Fail(command, "trimming the labels of " + path + " failed" + code, status);
    // The diff-failed status here stands for failed allocation while encoding, and it is also the
    // exit code.
    case vtpatch::PATCH_DIFF_FAILED:
        return Fail(command, "out of memory encoding " + path, status);
    // Any other failing status, disassembly errors included, is reported as a disassembly failure
    // and becomes the exit code unchanged.
    default:
        return Fail(command, path + " could not be disassembled" + code, status);
    }
}

int RunEncode(const std::vector<std::string> &args);
int RunInfo(const std::vector<std::string> &args);

const Command kEncode = {
    "encode", "EXE OUT",
    "Writes the encoded program of the executable EXE to OUT as a linearised stream set: detection,\n"
    "disassembly, label trimming and encoding exactly as an ensemble patch applier does them.\n"
    "Exit codes: 0 written; 1 a file could not be read or written; 24 EXE is not a recognised\n"
    "executable; 25 disassembly failed; 28 label trimming failed; 2 encoding failed; 20 writing failed;\n"
    "64 usage.",
    &RunEncode};
const Command kInfo = {
    "info", "EXE",
    "Prints the kind of the executable EXE, its label and operation counts, and whether its encoded\n"
    "program assembles back to the same bytes. Exit codes as for `encode`.",
    &RunInfo};
const CommandRegistrar encodeRegistrar(kEncode);
const CommandRegistrar infoRegistrar(kInfo);

int RunEncode(const std::vector<std::string> &args)
{
    int exitCode = 0;
    if (!CheckFileArguments(kEncode, args, 2, &exitCode))
        return exitCode;
    vtpatch::MappedFile file;
    std::unique_ptr<vtpatch::EncodedProgram> encoded;
    // A non-zero result has already been reported with the file name, so it is simply returned.
    // Zero means `encoded` was filled.
    if (const int code = EncodeFile(kEncode, args[0], &file, nullptr, &encoded))
        return code;
    vtpatch::WriteStream out;
    // This failure exits with the stream-error status, not 1.
    if (!vtpatch::WriteLinearEncodedProgram(*encoded, &out))
        return Fail(kEncode, "out of memory writing the program of " + args[0], vtpatch::PATCH_STREAM_ERROR);
    // WriteWholeFile is called directly, so this message has no system reason, unlike
    // WriteOutputFile's.
    if (!vtpatch::WriteWholeFile(args[1], out.Data(), out.Length()))
        return Fail(kEncode, "cannot write " + args[1]);
    return 0;
}

int RunInfo(const std::vector<std::string> &args)
{
    int exitCode = 0;
    if (!CheckFileArguments(kInfo, args, 1, &exitCode))
        return exitCode;
    vtpatch::MappedFile file;
    std::unique_ptr<vtpatch::LabeledProgram> labeled;
    std::unique_ptr<vtpatch::EncodedProgram> encoded;
    // Unlike `encode`, this also keeps the labeled program for the kind, image base and label
    // counts printed below.
    if (const int code = EncodeFile(kInfo, args[0], &file, &labeled, &encoded))
        return code;
    std::printf("file:            %s (%zu bytes)\n", args[0].c_str(), file.length());
    std::printf("kind:            %d (%s)\n", labeled->kind(), vtpatch::ExecutableTypeName(labeled->kind()));
    std::printf("image base:      0x%llx\n", static_cast<unsigned long long>(labeled->image_base()));
    std::printf("abs32 labels:    %zu\n", labeled->abs32_labels().size());
    std::printf("rel32 labels:    %zu\n", labeled->rel32_labels().size());
    std::printf("instructions:    %zu\n", labeled->instruction_count());
    std::printf("ops:             %zu\n", encoded->ops().size());
    std::printf("abs32 refs:      %zu\n", encoded->abs32_ix().size());
    std::printf("rel32 refs:      %zu\n", encoded->rel32_ix().size());
    std::printf("copied bytes:    %zu\n", encoded->copy_bytes().size());
    // Nothing below uses the labeled program, so it is released before assembling.
    labeled.reset();
    vtpatch::WriteStream image;
    const vtpatch::PatchStatus status = vtpatch::AssembleEncodedProgram(encoded.get(), &image);
    if (status != vtpatch::PATCH_OK) {
        // A program that does not assemble is a finding that `info` reports, not a command
        // failure, so the exit code stays 0.
        std::printf("assembles:       no (status %d)\n", status);
        return 0;
    }
    size_t differing = 0;
    // Only the shorter length is compared byte by byte. For example, a 100-byte image of a
    // 120-byte file compares 100 bytes, and the output is "not identical" even when none of them
    // differ, because the lengths differ.
    const size_t common = image.Length() < file.length() ? image.Length() : file.length();
    for (size_t i = 0; i < common; ++i)
        differing += image.Data()[i] != file.data()[i];
    std::printf("assembles:       %zu bytes, %s (%zu bytes differ in the first %zu)\n", image.Length(),
                image.Length() == file.length() && differing == 0 ? "identical to the file" : "not identical",
                differing, common);
    return 0;
}

} // namespace

} // namespace vtpatch_tool
