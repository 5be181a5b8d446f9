/*
 * Sends engine records to one process-wide sink behind a mutex, or keeps them in the calling
 * thread's innermost LogHold. Holds form a per-thread stack: each hold saves the previous top in
 * outer_ and makes itself the top in t_hold. Log checks that top before the sink, and Emit replays
 * held records through Log after Stop has popped the hold, so with nested holds they pass into the
 * outer one. CRITICAL records skip holds and end the process once delivered.
 */
#include "lib/logging.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vtpatch {

namespace {

// Function-local statics are built on first use, so logging works even during other units' static
// initialisation.
std::mutex &SinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

LogSink &Sink()
{
    static LogSink sink;
    return sink;
}

// The innermost hold of this thread, if any.
thread_local LogHold *t_hold = nullptr;

} // namespace

LogHold::LogHold() : outer_(t_hold)
{
    t_hold = this;
}

LogHold::~LogHold()
{
    Stop();
}

void LogHold::Stop()
{
    // holding_ makes Stop idempotent, so Emit followed by the destructor pops the hold only once.
    if (holding_) {
        holding_ = false;
        t_hold = outer_;
    }
}

void LogHold::Emit()
{
    Stop();
    for (const auto &record : records_)
        Log(record.first, record.second);
    records_.clear();
}

void SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

void Log(LogLevel level, const std::string &text)
{
    if (t_hold != nullptr && level != LOG_CRITICAL) {
        t_hold->records_.emplace_back(level, text);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        if (Sink()) {
            Sink()(level, text);
        } else if (level == LOG_CRITICAL) {
            std::fprintf(stderr, "vtpatch CRITICAL: %s\n", text.c_str());
        }
    }
    // _Exit does not flush stdio buffers, so every open stream is flushed first, including the
    // stderr line above.
    if (level == LOG_CRITICAL) {
        std::fflush(nullptr);
        // Quick exit: other threads may still hold engine state, so no static destructors run.
        std::_Exit(1);
    }
}

const char *LogLevelName(LogLevel level)
{
    switch (level) {
    case LOG_CRITICAL:
        return "CRITICAL";
    case LOG_ERROR:
        return "ERROR";
    case LOG_WARNING:
        return "WARNING";
    case LOG_DEBUG:
        return "DEBUG";
    case LOG_INFO:
        return "INFO";
    case LOG_DEVELOP:
        return "DEVELOP";
    }
    // Values outside the enum fall through to here.
    return "UNKNOWN";
}

} // namespace vtpatch
