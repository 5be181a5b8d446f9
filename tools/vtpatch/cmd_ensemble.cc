// `vtpatch apply OLD PATCH NEW` and `vtpatch make-patch OLD NEW PATCH`: ensemble patches.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "create/ensemble_create.h"
#include "lib/disassembler.h"
#include "lib/labeled_program.h"
#include "lib/mapped_file.h"
#include "lib/patch_status.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"

namespace vtpatch_tool {

namespace {

// Forward declarations, because the Command tables below take these functions' addresses before
// they are defined.
int RunApply(const std::vector<std::string> &args);
int RunMakePatch(const std::vector<std::string> &args);

const Command kApply = {"apply", "OLD PATCH NEW",
                        "Applies the ensemble patch PATCH to OLD and writes NEW, as the updater does. NEW is written\n"
                        "only when the whole result has the checksum the patch names; OLD is never modified.\n"
                        "Exit codes: 0 written; otherwise the patch status, explained on standard error:\n"
                        "  2 a byte diff failed, 3 PATCH unreadable or empty, 4 OLD unreadable or empty or NEW not\n"
                        "  written, 5 not an ensemble patch, 6 another patch version, 7 corrupt header or element\n"
                        "  list, 8 OLD (or the result) has the wrong checksum, 12 element outside OLD, 20 stream\n"
                        "  error, 21 stream not consumed, 23/26 encoded program unreadable/unassemblable,\n"
                        "  24/25 element not an executable/not disassemblable, 28 label trimming failed; 64 usage.",
                        &RunApply};

const Command kMakePatch = {
    "make-patch", "OLD NEW PATCH [--elements]",
    "Writes an ensemble patch that turns OLD into NEW. Executables the engine recognises are\n"
    "found in both files: the whole file, or images embedded in a larger file (a bundle or an\n"
    "archive) where an ELF, PE or Mach-O header starts. Old and new executables of the same kind\n"
    "are paired in file order and become elements, diffed in their disassembled form; the rest\n"
    "of the file is diffed byte by byte. Several candidates are made side by side: a plain byte\n"
    "diff inside the ensemble framing, the elements with the new programs' labels numbered in\n"
    "address order (small files only), and with them numbered after the old programs' labels\n"
    "(which keeps the diff of unchanged code small), each diffed in two ways. Their sizes are\n"
    "estimated with fast compression, the smallest is compressed at full strength and written,\n"
    "and the line on standard output says which; --verbose shows the phases and the candidates'\n"
    "sizes. --elements leaves out the plain candidate whenever elements are found. An\n"
    "executable that cannot be disassembled (debug sections are the usual cause) is diffed\n"
    "byte by byte, with a note on standard error.\n"
    "Inputs up to 2 GiB each.\n"
    "Exit codes: 0 written, 1 an input could not be read or PATCH not written, 64 usage.",
    &RunMakePatch};

// The registry keeps the order of registration, so within this file `apply` is listed before
// `make-patch` in the general help.
const CommandRegistrar applyRegistrar(kApply);
const CommandRegistrar makePatchRegistrar(kMakePatch);

// Turns an engine status into the sentence printed after "cannot apply". PATCH_OK and any value
// not listed fall to "unknown status", which RunApply never prints for success.
const char *StatusMeaning(int status)
{
    switch (status) {
    case vtpatch::PATCH_DIFF_FAILED:
        return "a byte diff of the patch could not be applied (damaged patch, or unexpected parameters)";
    case vtpatch::PATCH_READ_ERROR:
        return "the patch file could not be opened or is empty";
    case vtpatch::PATCH_OLD_FILE_ERROR:
        return "the old file could not be opened or is empty, or the new file could not be written";
    case vtpatch::PATCH_BAD_MAGIC:
        return "not an ensemble patch (wrong magic)";
    case vtpatch::PATCH_BAD_VERSION:
        return "the patch has another ensemble version";
    case vtpatch::PATCH_BAD_HEADER:
        return "the patch header or element list is corrupt";
    case vtpatch::PATCH_CRC_MISMATCH:
        return "checksum mismatch: the old file is not the one the patch was made for, or the result is wrong";
    case vtpatch::PATCH_BAD_ELEMENT:
        return "an element lies outside the old file";
    case vtpatch::PATCH_STREAM_ERROR:
        return "a stream operation failed (decompression, allocation or stream set)";
    case vtpatch::PATCH_STREAM_NOT_CONSUMED:
        return "a stream of the patch was not read to its end";
    case vtpatch::PATCH_READ_PROGRAM_ERROR:
        return "an encoded program of the patch could not be read";
    case vtpatch::PATCH_NOT_EXECUTABLE:
        return "an element of the old file is not a recognised executable";
    case vtpatch::PATCH_DISASSEMBLY_ERROR:
        return "an element of the old file could not be disassembled";
    case vtpatch::PATCH_ASSEMBLY_ERROR:
        return "an encoded program could not be assembled";
    case vtpatch::PATCH_TRIM_ERROR:
        return "label trimming failed";
    default:
        return "unknown status";
    }
}

int RunApply(const std::vector<std::string> &args)
{
    int exitCode = 0;
    if (!CheckFileArguments(kApply, args, 3, &exitCode))
        return exitCode;
    // The engine opens, checks and writes the files itself; this command only turns its status
    // into a message and an exit code.
    const int status = vtpatch::ApplyEnsemblePatchToFiles(args[0], args[1], args[2]);
    if (status == vtpatch::PATCH_OK)
        return 0;
    // Statuses are small positive numbers; anything else still must not look like success.
    return Fail(kApply,
                "cannot apply '" + args[1] + "' to '" + args[0] + "' giving '" + args[2] +
                    "': " + StatusMeaning(status) + " (status " + std::to_string(status) + ")",
                status > 0 && status < 256 ? status : 1);
}

// "0 elements" does not tell a publisher that an executable was recognised but could not be
// disassembled, and so was diffed byte by byte at a much larger cost. Debug sections are the
// usual cause: disassembly also scans them and fails on what it finds there.
void NoteUndisassemblable(const std::string &path, const vtpatch::MappedFile &file)
{
    std::unique_ptr<vtpatch::LabeledProgram> program;
    // The file is parsed again only to tell this case apart. Success, a file that is not an
    // executable, and any other status print nothing. The program parsed here is discarded.
    if (vtpatch::ParseDetectedExecutable(file.data(), file.length(), &program) == vtpatch::PATCH_DISASSEMBLY_ERROR)
        Report(kMakePatch, "note: '" + path +
                               "' is an executable that cannot be disassembled, so it was diffed byte by byte; debug "
                               "sections are the usual cause, and stripped builds make much smaller patches");
}

int RunMakePatch(const std::vector<std::string> &arguments)
{
    std::vector<std::string> args;
    bool forceElements = false;
    // `--elements` may appear anywhere and more than once. It has to be removed before
    // CheckFileArguments, which would otherwise reject it as an unknown option.
    for (const std::string &arg : arguments) {
        if (arg == "--elements")
            forceElements = true;
        else
            args.push_back(arg);
    }
    int exitCode = 0;
    if (!CheckFileArguments(kMakePatch, args, 3, &exitCode))
        return exitCode;
    const std::string &oldPath = args[0];
    const std::string &newPath = args[1];
    const std::string &patchPath = args[2];
    std::string error;
    vtpatch::MappedFile oldFile, newFile;
    if (!OpenInputFile(oldPath, &oldFile, &error) || !OpenInputFile(newPath, &newFile, &error))
        return Fail(kMakePatch, error);
    // The progress line is sized by NEW's length. The callback below rescales the creator's counts
    // to that length.
    Progress progress("make-patch", newFile.length());
    vtpatch::EnsembleOptions options;
    // `--elements` clears `keep_smaller`, which the help describes as dropping the plain candidate
    // whenever elements are found.
    options.keep_smaller = !forceElements;
    // The creator reports over all the candidates it makes; the line shows the share done.
    const unsigned long long length = newFile.length();
    // `length` is captured by value and `progress` by reference, so this callback must not outlive
    // `progress`. For example, done 3 of total 6 with a 10 MiB NEW reports 5 MiB, which shows as
    // 50%. A total of 0 reports nothing.
    options.progress = [&progress, length](uint64_t done, uint64_t total) {
        if (total > 0)
            progress.Update(static_cast<unsigned long long>(static_cast<double>(done) / total * length));
    };
    vtpatch::WriteStream patch;
    vtpatch::EnsembleChoice choice;
    // On success `choice` describes the candidate that was written: its element count, whether its
    // labels are aligned, and how many candidates were made.
    if (!vtpatch::CreateEnsemblePatch(oldFile.data(), oldFile.length(), newFile.data(), newFile.length(), &patch,
                                      options, &error, nullptr, &choice))
        return Fail(kMakePatch, "cannot make a patch from '" + oldPath + "' to '" + newPath + "': " + error);
    if (!WriteOutputFile(patchPath, patch, &error))
        return Fail(kMakePatch, error);
    // This line goes to standard output after PATCH is written. The singular or plural forms
    // follow the counts.
    std::printf("%s: %zu bytes, %zu element%s%s (smallest of %zu candidate%s)\n", patchPath.c_str(), patch.Length(),
                choice.element_count, choice.element_count == 1 ? "" : "s",
                choice.aligned_labels ? ", aligned labels" : "", choice.candidates, choice.candidates == 1 ? "" : "s");
    // Zero elements can also mean that an executable failed to disassemble, so both inputs are
    // checked and any notes go to standard error after the summary line.
    if (choice.element_count == 0) {
        NoteUndisassemblable(oldPath, oldFile);
        NoteUndisassemblable(newPath, newFile);
    }
    return 0;
}

} // namespace

} // namespace vtpatch_tool
