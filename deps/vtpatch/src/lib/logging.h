#ifndef VTPATCH_LOGGING_H
#define VTPATCH_LOGGING_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vtpatch {

// Levels of the engine log, most severe first. The numbers are stable.
enum LogLevel : int {
    LOG_CRITICAL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_DEBUG = 3,
    LOG_INFO = 4,
    LOG_DEVELOP = 5,
};

// Where records go. Called with the engine's records from whichever thread wrote them, one
// call at a time (calls are serialised), so a sink needs no locking of its own.
using LogSink = std::function<void(LogLevel level, const std::string &text)>;

// Installs the sink (an empty function removes it). Without a sink records go nowhere, except
// CRITICAL ones, which are written to standard error. Not to be called while other threads log.
void SetLogSink(LogSink sink);

// Writes one record. A CRITICAL record means the engine's own invariants are broken: after it
// was written the process ends at once with exit status 1.
void Log(LogLevel level, const std::string &text);

// Holds back the records this thread writes from its construction until Stop: work done ahead
// of a check whose failure must be reported alone (a patch body applied while it is decoded,
// before its LZMA2 data is known to be sound). Emit writes the held records in their order;
// a hold that ends without Emit drops them. CRITICAL records are never held. Holds nest, and
// must end in reverse order of their making, on the thread that made them.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold &) = delete;
    LogHold &operator=(const LogHold &) = delete;

    // Stops holding: later records go out as usual.
    void Stop();
    // Stops holding and writes the held records.
    void Emit();

private:
    friend void Log(LogLevel level, const std::string &text);
    LogHold *outer_;
    bool holding_ = true;
    std::vector<std::pair<LogLevel, std::string>> records_;
};

// The level's name as the command-line tools print it: "CRITICAL", "ERROR", ...
const char *LogLevelName(LogLevel level);

} // namespace vtpatch

#endif // VTPATCH_LOGGING_H
