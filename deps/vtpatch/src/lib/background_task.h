#ifndef VTPATCH_BACKGROUND_TASK_H
#define VTPATCH_BACKGROUND_TASK_H

#include <exception>
#include <functional>
#include <thread>

namespace vtpatch {

// Runs one job on a second thread while the caller goes on with other work, for an applier
// that has two independent pieces of work and a machine with two cores. When no thread can be
// started (out of threads or memory), the job runs on the calling thread inside Start, so the
// result is the same, only later.
//
// The job is borrowed and must outlive Wait; so must everything it touches, and the caller
// must not touch that until Wait returns (Wait is the only synchronisation). The destructor
// waits too, so no job outlives the scope of its task on any return path. One job per task;
// Start and Wait belong to the thread that made the task. Not copyable: it owns a thread.
class BackgroundTask {
public:
    BackgroundTask() = default;
    ~BackgroundTask() { Wait(); }
    BackgroundTask(const BackgroundTask &) = delete;
    BackgroundTask &operator=(const BackgroundTask &) = delete;

    template <typename Job> void Start(Job &job)
    {
        try {
            thread_ = std::thread(std::ref(job));
        } catch (const std::exception &) {
            // std::system_error when the system refuses a thread, std::bad_alloc for its state:
            // the job has not run and runs here instead.
            job();
        }
    }

    // Returns once the job has finished; at once when none was started or it was waited for.
    void Wait()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

} // namespace vtpatch

#endif // VTPATCH_BACKGROUND_TASK_H
