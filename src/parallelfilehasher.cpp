#include "parallelfilehasher.h"

#include "fileblockreader.h"
#include "sha512.h"

#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {
struct Job {
    QString path;
    qint64 size;
    QString digest;
};

// Shared by the threads of one hashFiles() call; every thread writes only the digests of the jobs it
// took, and the caller reads them after all threads are joined.
struct Work {
    std::vector<Job> jobs;
    std::atomic<size_t> next{0};
    std::atomic<qint64> bytesDone{0};
    qint64 bytesTotal = 0;
};

// Progress is reported in steps of at least this fraction, so a tree of small files does not flood
// the receiver.
constexpr double ProgressStep = 0.01;

void hashJobs(Work &work, const std::function<void()> &afterBlock)
{
    Sha512 hash;
    for (size_t i = work.next++; i < work.jobs.size(); i = work.next++) {
        Job &job = work.jobs[i];
        const FileBlockReader::Status status =
            FileBlockReader::readFile(job.path, [&](const char *data, qint64 length) {
                hash.addData(data, length);
                work.bytesDone += length;
                if (afterBlock)
                    afterBlock();
            });
        if (status == FileBlockReader::Ok) {
            job.digest = hash.hexResult();
        } else {
            hash.reset();
        }
    }
}
} // namespace

QHash<QString, QString> ParallelFileHasher::hashFiles(const QStringList &paths, const Progress &progress, int threads)
{
    Work work;
    QSet<QString> seen;
    for (const QString &path : paths) {
        if (seen.contains(path))
            continue;
        seen.insert(path);
        const qint64 size = QFileInfo(path).size();
        work.jobs.push_back({path, size, QString()});
        work.bytesTotal += size;
    }
    std::stable_sort(work.jobs.begin(), work.jobs.end(), [](const Job &a, const Job &b) { return a.size > b.size; });

    if (threads <= 0)
        threads = QThread::idealThreadCount();
    threads = int(qMin(size_t(qMax(threads, 1)), qMax(work.jobs.size(), size_t(1))));
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(hashJobs, std::ref(work), std::function<void()>());
        } catch (const std::system_error &) {
            break; // fewer helpers; the calling thread does the rest
        }
    }

    double reported = 0;
    const auto report = [&] {
        if (!progress || work.bytesTotal <= 0)
            return;
        const double fraction = double(work.bytesDone) / double(work.bytesTotal);
        if (fraction >= reported + ProgressStep) {
            reported = fraction;
            progress(fraction);
        }
    };
    hashJobs(work, report);
    for (std::thread &helper : helpers)
        helper.join();
    if (progress)
        progress(1);

    QHash<QString, QString> digests;
    digests.reserve(int(work.jobs.size()));
    for (const Job &job : work.jobs)
        digests.insert(job.path, job.digest);
    return digests;
}
