// `vtpatch diff OLD NEW PATCH` and `vtpatch patch OLD PATCH NEW`: the standalone byte diff.
#include <string>
#include <vector>

#include "command.h"
#include "create/bytediff_create.h"
#include "lib/bytediff.h"
#include "lib/mapped_file.h"
#include "lib/streams.h"

namespace vtpatch_tool {

namespace {

int RunDiff(const std::vector<std::string> &args);
int RunPatch(const std::vector<std::string> &args);

const Command kDiff = {"diff", "OLD NEW PATCH",
                       "Writes a standalone byte diff (\"VTDIFF10\") that turns OLD into NEW, LZMA2 compressed.\n"
                       "`vtpatch patch` applies it. Inputs up to 2 GiB each.\n"
                       "Exit codes: 0 written, 1 an input could not be read or PATCH not written, 64 usage.",
                       &RunDiff};

const Command kPatch = {"patch", "OLD PATCH NEW",
                        "Applies a standalone byte diff made by `vtpatch diff` to OLD and writes NEW, after checking\n"
                        "its checksum. NEW is replaced only when the whole result is correct.\n"
                        "Exit codes: 0 written, 1 an input could not be read, the patch does not apply or NEW\n"
                        "not written (--verbose shows the engine's reason), 64 usage.",
                        &RunPatch};

// These file-level objects add both commands to the registry during static initialisation, before
// main looks them up by name; within this file `diff` is registered before `patch`.
const CommandRegistrar diffRegistrar(kDiff);
const CommandRegistrar patchRegistrar(kPatch);

int RunDiff(const std::vector<std::string> &args)
{
    int exitCode = 0;
    // A missing or extra name, an empty name or anything that looks like an option ends here with
    // the usage text and exit code 64.
    if (!CheckFileArguments(kDiff, args, 3, &exitCode)) {
        return exitCode;
    }
    const std::string &oldPath = args[0];
    const std::string &newPath = args[1];
    const std::string &patchPath = args[2];

    std::string error;
    vtpatch::MappedFile oldFile;
    vtpatch::MappedFile newFile;
    // The `||` stops at the first failure, so NEW is not opened when OLD cannot be read and
    // `error` holds only OLD's reason. An empty input succeeds with the file left unopened, and is
    // passed on below as length 0.
    if (!OpenInputFile(oldPath, &oldFile, &error) || !OpenInputFile(newPath, &newFile, &error)) {
        return Fail(kDiff, error);
    }

    // The percentage is measured against NEW's length: the callback passes the creator's done
    // count straight through and ignores the total it is given.
    Progress progress("diff", newFile.length());
    vtpatch::ByteDiffOptions options;
    options.standalone = true;
    options.progress = [&progress](uint64_t done, uint64_t) { progress.Update(done); };
    vtpatch::WriteStream patch;
    // The whole patch is built in memory first, so PATCH is not touched at all when diffing fails.
    if (!vtpatch::CreateByteDiff(oldFile.data(), oldFile.length(), newFile.data(), newFile.length(), &patch, options,
                                 &error)) {
        return Fail(kDiff, "cannot diff '" + oldPath + "' to '" + newPath + "': " + error);
    }
    // WriteOutputFile's message already names PATCH and the system's reason.
    if (!WriteOutputFile(patchPath, patch, &error)) {
        return Fail(kDiff, error);
    }
    return 0;
}

int RunPatch(const std::vector<std::string> &args)
{
    int exitCode = 0;
    if (!CheckFileArguments(kPatch, args, 3, &exitCode)) {
        return exitCode;
    }
    const std::string &oldPath = args[0];
    const std::string &patchPath = args[1];
    const std::string &newPath = args[2];

    std::string error;
    vtpatch::MappedFile oldFile;
    vtpatch::MappedFile patchFile;
    if (!OpenInputFile(oldPath, &oldFile, &error) || !OpenInputFile(patchPath, &patchFile, &error)) {
        return Fail(kPatch, error);
    }

    // An unopened empty file gives a stream of length 0, so an empty OLD is a valid input here
    // too.
    vtpatch::ReadStream old(oldFile.data(), oldFile.length());
    vtpatch::ReadStream patch(patchFile.data(), patchFile.length());
    vtpatch::WriteStream result;
    // The `true` matches the `standalone` option set when `diff` makes the patch. The result is
    // kept in memory, so NEW is written only after every check below has passed.
    if (!vtpatch::ApplyByteDiff(old, &patch, &result, true)) {
        return Fail(kPatch, "cannot apply '" + patchPath + "' to '" + oldPath +
                                "': the patch is damaged or was made from another old file"
                                " (--verbose shows why)");
    }
    // A diff that applies but leaves bytes behind in PATCH still counts as damage, and nothing is
    // written.
    if (!patch.IsConsumed()) {
        return Fail(kPatch, "'" + patchPath + "' has " + std::to_string(patch.Remaining()) +
                                " unexpected bytes after the diff; it is damaged");
    }
    if (!WriteOutputFile(newPath, result, &error)) {
        return Fail(kPatch, error);
    }
    return 0;
}

} // namespace

} // namespace vtpatch_tool
