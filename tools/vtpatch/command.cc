/*
 * Provides the shared plumbing behind every subcommand. File-level CommandRegistrar objects fill a
 * registry during static initialisation, and main searches it through Commands(). Each command
 * checks its file arguments, reads and writes whole files, and reports through Report, Fail and
 * UsageError, which all write "vtpatch NAME: ..." to standard error. UsageError also appends the
 * command's help and returns kUsageError. main sets the verbose flag before a command runs.
 * Progress keeps a single terminal line that it rewrites in place as work advances.
 */
#include "command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/logging.h"
#include "lib/mapped_file.h"
#include "lib/streams.h"

namespace vtpatch_tool {

namespace {

// A function-local static is constructed on first use, so it already exists when a registrar in
// another file runs, whatever order the files are initialised in.
std::vector<Command> &Registry()
{
    static std::vector<Command> commands;
    return commands;
}

bool g_verbose = false;

// Below this size work finishes before a progress line would be read.
constexpr unsigned long long kProgressThreshold = 4ull << 20;

} // namespace

CommandRegistrar::CommandRegistrar(const Command &command)
{
    Registry().push_back(command);
}

const std::vector<Command> &Commands()
{
    return Registry();
}

bool Verbose()
{
    return g_verbose;
}

void SetVerbose(bool verbose)
{
    g_verbose = verbose;
}

void PrintLogRecord(int level, const std::string &text)
{
    std::fprintf(stderr, "vtpatch %s: %s\n", vtpatch::LogLevelName(static_cast<vtpatch::LogLevel>(level)),
                 text.c_str());
}

void Report(const Command &command, const std::string &text)
{
    std::fprintf(stderr, "vtpatch %s: %s\n", command.name, text.c_str());
}

int Fail(const Command &command, const std::string &text, int exitCode)
{
    Report(command, text);
    return exitCode;
}

int UsageError(const Command &command, const std::string &problem)
{
    if (!problem.empty())
        Report(command, problem);
    std::fprintf(stderr, "usage: vtpatch %s %s\n\n%s\n", command.name, command.arguments, command.help);
    return kUsageError;
}

bool CheckFileArguments(const Command &command, const std::vector<std::string> &args, size_t count, int *exitCode)
{
    // Options first: "unknown option" says more than a count that is off by the option.
    for (const std::string &arg : args) {
        // A lone "-" passes as a file name because only arguments longer than one character count
        // as options, so "-x" and "--elements" are both rejected.
        if (arg.empty() || (arg.size() > 1 && arg[0] == '-')) {
            *exitCode = UsageError(command, arg.empty() ? "empty file name" : "unknown option '" + arg + "'");
            return false;
        }
    }
    // This runs only after the option check, so `vtpatch diff A --x B` reports the option rather
    // than the count.
    if (args.size() != count) {
        *exitCode =
            UsageError(command, "expected " + std::to_string(count) + " arguments, got " + std::to_string(args.size()));
        return false;
    }
    return true;
}

bool OpenInputFile(const std::string &path, vtpatch::MappedFile *file, std::string *error)
{
    struct stat info;
    // `stat` comes first so that a missing file gets the system's reason and a directory gets its
    // own message, before any mapping is tried.
    if (stat(path.c_str(), &info) != 0) {
        *error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = "cannot read '" + path + "': it is a directory";
        return false;
    }
    // An empty regular file is accepted without opening, so `file` keeps no data and length 0.
    if (info.st_size == 0)
        return true;
    if (!file->Open(path)) {
        *error = "cannot read '" + path + "': " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool WriteOutputFile(const std::string &path, const vtpatch::WriteStream &bytes, std::string *error)
{
    if (vtpatch::WriteWholeFile(path, bytes.Data(), bytes.Length()))
        return true;
    *error = "cannot write '" + path + "': " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

// Whether the line is shown is decided once, here: only for totals of at least 4 MiB when standard
// error is a terminal.
Progress::Progress(const char *what, unsigned long long totalBytes)
    : m_what(what), m_total(totalBytes), m_shown(totalBytes >= kProgressThreshold && isatty(STDERR_FILENO))
{
}

Progress::~Progress()
{
    // "done" is printed only when at least one percentage was drawn. `\033[K` clears whatever
    // remains of the longer line it overwrites.
    if (m_shown && m_lastPercent >= 0)
        std::fprintf(stderr, "\r%s: done\033[K\n", m_what);
}

void Progress::Update(unsigned long long doneBytes)
{
    if (!m_shown || m_total == 0)
        return;
    // Integer division rounds down: 3 MiB done of 8 MiB shows 37%. The line is redrawn only when
    // the percentage changes.
    const int percent = static_cast<int>(doneBytes * 100 / m_total);
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    std::fprintf(stderr, "\r%s: %d%%", m_what, percent);
    std::fflush(stderr);
}

} // namespace vtpatch_tool
