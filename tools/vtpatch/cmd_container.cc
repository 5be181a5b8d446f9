// `vtpatch unpack CONTAINER OUT` and `vtpatch pack IN CONTAINER`: LZMA containers.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "create/lzma_container_create.h"
#include "lib/logging.h"
#include "lib/mapped_file.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"

namespace vtpatch_tool {

namespace {

// Declared ahead so that the Command tables below can point to the handlers.
int RunUnpack(const std::vector<std::string> &args);
int RunPack(const std::vector<std::string> &args);

const Command kUnpack = {"unpack", "CONTAINER OUT",
                         "Unpacks the LZMA container CONTAINER into OUT, as the updater does: plain (directive 1) or\n"
                         "with encoded programs and a byte diff (directive 2), checked against the stored checksum.\n"
                         "OUT is written only when the whole result is correct.\n"
                         "Exit codes: 0 written, 1 failed (the engine's reason on standard error), 64 usage.",
                         &RunUnpack};

const Command kPack = {"pack", "IN CONTAINER [--directive 1|2]",
                       "Writes IN as an LZMA container. When IN holds executables the engine recognises (the whole\n"
                       "file, or images embedded where an ELF, PE or Mach-O header starts; the nine largest when\n"
                       "there are more), their encoded programs and a byte diff from their images to IN are stored\n"
                       "(directive 2), which compresses machine code better; otherwise, or with --directive 1, the\n"
                       "bytes are compressed as they are. --directive 2 insists on the first form and fails for\n"
                       "other files. The line on standard output names the directive used.\n"
                       "Exit codes: 0 written, 1 IN could not be read or packed or CONTAINER not written, 64 usage.",
                       &RunPack};

// Namespace-scope registrars, so both commands are handed over during static initialisation.
const CommandRegistrar unpackRegistrar(kUnpack);
const CommandRegistrar packRegistrar(kPack);

int RunUnpack(const std::vector<std::string> &args)
{
    int exitCode = 0;
    // CheckFileArguments wants exactly two paths here; on false, exitCode holds the code to
    // return.
    if (!CheckFileArguments(kUnpack, args, 2, &exitCode))
        return exitCode;
    // The engine names the failure only in its log; collect the records of this call so the
    // reason can be shown. The last ERROR record is the container's own verdict.
    // With --verbose every record is shown as it comes, as main's sink would have; a CRITICAL
    // record always is, since the process ends right after it.
    std::vector<std::string> records;
    const bool verbose = Verbose();
    // The lambda captures records by reference. That is sound only because the sink is cleared at
    // the next call, before records goes out of scope. The <= test keeps ERROR and the more severe
    // CRITICAL records.
    vtpatch::SetLogSink([&records, verbose](vtpatch::LogLevel level, const std::string &text) {
        if (verbose || level == vtpatch::LOG_CRITICAL)
            PrintLogRecord(level, text);
        if (level <= vtpatch::LOG_ERROR)
            records.push_back(text);
    });
    const bool ok = vtpatch::UnpackLzmaContainer(args[0], args[1]);
    // Cleared on success and on failure alike, so no later log record reaches the lambda.
    vtpatch::SetLogSink(nullptr);
    if (ok)
        return 0;
    // Without --verbose the earlier errors have not been shown yet.
    for (size_t i = 0; !verbose && i + 1 < records.size(); ++i)
        PrintLogRecord(vtpatch::LOG_ERROR, records[i]);
    return Fail(kUnpack, "cannot unpack '" + args[0] + "' to '" + args[1] +
                             "': " + (records.empty() ? "unknown failure" : records.back()));
}

int RunPack(const std::vector<std::string> &args)
{
    std::vector<std::string> paths;
    int forced = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--directive") {
            // The value must be exactly "1" or "2"; a missing value is a usage error too.
            if (i + 1 >= args.size() || (args[i + 1] != "1" && args[i + 1] != "2"))
                return UsageError(kPack, "--directive takes 1 or 2");
            // forced stays 0 when no directive is given and the engine chooses.
            forced = args[++i] == "1" ? 1 : 2;
        } else {
            paths.push_back(args[i]);
        }
    }
    int exitCode = 0;
    // Options are removed first, so --directive may come before, between or after the two paths.
    if (!CheckFileArguments(kPack, paths, 2, &exitCode))
        return exitCode;
    const std::string &inPath = paths[0];
    const std::string &containerPath = paths[1];

    std::string error;
    vtpatch::MappedFile input;
    if (!OpenInputFile(inPath, &input, &error))
        return Fail(kPack, error);
    vtpatch::WriteStream container;
    uint32_t directive = 0;
    // Passing forced != 1 lets the engine look for executables unless directive 1 was asked for.
    // The directive it actually used comes back in directive.
    if (!vtpatch::CreateLzmaContainer(input.data(), input.length(), forced != 1, &container, &directive, 9, &error))
        return Fail(kPack, "cannot pack '" + inPath + "': " + error);
    // The engine fell back to directive 1 although 2 was demanded, so the command fails before
    // anything is written to CONTAINER.
    if (forced == 2 && directive != 2)
        return Fail(kPack, "cannot pack '" + inPath + "' with directive 2: not an executable the engine recognises");
    if (!WriteOutputFile(containerPath, container, &error))
        return Fail(kPack, error);
    // %zu assumes that Length() returns size_t.
    std::printf("%s: %zu bytes, directive %u\n", containerPath.c_str(), container.Length(), directive);
    return 0;
}

} // namespace

} // namespace vtpatch_tool
