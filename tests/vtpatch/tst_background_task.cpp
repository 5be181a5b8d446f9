// The engine's second thread: a job runs beside the caller and is over when Wait or the
// destructor returns, whatever path the caller takes out.
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/background_task.h"

using namespace vtpatch;

class TestBackgroundTask : public QObject {
    Q_OBJECT

private slots:
    void jobRunsBesideTheCaller();
    void destructorWaitsForTheJob();
    void waitWithoutJobReturns();
};

void TestBackgroundTask::jobRunsBesideTheCaller()
{
    // The job waits until the caller has done its own part: it can only finish if it runs on a
    // thread of its own. Its results are the caller's to read after Wait, without a lock.
    std::atomic<bool> callerDone{false};
    std::thread::id jobThread;
    std::vector<int> produced;
    auto job = [&] {
        jobThread = std::this_thread::get_id();
        while (!callerDone.load())
            std::this_thread::yield();
        for (int i = 0; i < 1000; ++i)
            produced.push_back(i);
    };
    BackgroundTask task;
    task.Start(job);
    callerDone.store(true);
    task.Wait();
    QVERIFY(jobThread != std::this_thread::get_id());
    QCOMPARE(produced.size(), size_t(1000));
    QCOMPARE(produced.back(), 999);
}

void TestBackgroundTask::destructorWaitsForTheJob()
{
    // A caller that leaves early (an error path) still finds the job over once its task is gone.
    // The job's work outlasts the caller's scope by far unless the destructor waits for it.
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> sum{0};
    auto job = [&] {
        uint64_t local = 0;
        for (uint64_t i = 0; i < 50000000; ++i)
            local += i ^ (local >> 3);
        sum.store(local);
        finished.store(true);
    };
    {
        BackgroundTask task;
        task.Start(job);
    }
    QVERIFY(finished.load());
}

void TestBackgroundTask::waitWithoutJobReturns()
{
    BackgroundTask task;
    task.Wait();
    task.Wait();
    int runs = 0;
    auto job = [&] { ++runs; };
    task.Start(job);
    task.Wait();
    task.Wait();
    QCOMPARE(runs, 1);
}

QTEST_GUILESS_MAIN(TestBackgroundTask)
#include "tst_background_task.moc"
