// vtpatch: the patch engine on the command line, for publishers and tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "lib/logging.h"

namespace {

// The command list comes from the registry, so its order is the order in which the registrars ran.
void PrintHelp(FILE *out)
{
    std::fprintf(out, "usage: vtpatch [--verbose] COMMAND ARGUMENTS...\n\n"
                      "Makes and applies the updater's binary patches and containers.\n\nCommands:\n");
    for (const vtpatch_tool::Command &command : vtpatch_tool::Commands())
        std::fprintf(out, "  %-10s %s\n", command.name, command.arguments);
    std::fprintf(out, "\n`vtpatch COMMAND --help` describes a command.\n"
                      "--verbose  writes the engine's log records to standard error\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    bool verbose = false;
    // `--verbose` and `-v` are taken out wherever they appear, even after the command name, so no
    // command ever sees them.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            args.emplace_back(argv[i]);
    }
    // A bare `vtpatch` prints help to standard error and exits with the usage code, while an
    // explicit request prints it to standard output and exits 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintHelp(args.empty() ? stderr : stdout);
        return args.empty() ? vtpatch_tool::kUsageError : 0;
    }
    // The flag is set before any command runs, as Verbose() expects. The engine log sink is
    // installed only when verbose was asked for.
    vtpatch_tool::SetVerbose(verbose);
    if (verbose) {
        vtpatch::SetLogSink(
            [](vtpatch::LogLevel level, const std::string &text) { vtpatch_tool::PrintLogRecord(level, text); });
    }
    for (const vtpatch_tool::Command &command : vtpatch_tool::Commands()) {
        if (args[0] != command.name)
            continue;
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        // `--help` or `-h` anywhere after the command name prints that command's help to standard
        // output and exits 0 without running the command, even when file names are also given.
        for (const std::string &arg : rest) {
            if (arg == "--help" || arg == "-h") {
                std::printf("usage: vtpatch %s %s\n\n%s\n", command.name, command.arguments, command.help);
                return 0;
            }
        }
        // The first registered command with a matching name runs, and its return value becomes the
        // process exit code.
        return command.run(rest);
    }
    // An unknown command prints the general help to standard error and exits with the usage code.
    std::fprintf(stderr, "vtpatch: unknown command '%s'\n\n", args[0].c_str());
    PrintHelp(stderr);
    return vtpatch_tool::kUsageError;
}
