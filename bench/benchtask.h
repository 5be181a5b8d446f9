#ifndef BENCHTASK_H
#define BENCHTASK_H

// Runs one task of the updater the way the update engine does: started from the event loop, its
// messages on standard error, its download figures polled once a second (which also drives the
// stall detection). For the bench_* drivers.

#include "taskspecification.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

namespace BenchTask {

// Returns 0 when the task finished, 1 when it did not; seconds is the time from start to end.
inline int run(QCoreApplication &app, TaskSpecification &task, double &seconds)
{
    QObject::connect(&task, &TaskSpecification::message,
                     [](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    QObject::connect(&task, &TaskSpecification::finished, &app, [&app] { app.exit(0); });
    QObject::connect(&task, &TaskSpecification::canceled, &app, [&app] { app.exit(1); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&task] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadStatus(done, total, speed, downloading);
    });
    poll.start(1000);

    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, &task, &TaskSpecification::execute);
    const int rc = app.exec();
    seconds = double(clock.nsecsElapsed()) / 1e9;
    return rc;
}

} // namespace BenchTask

#endif // BENCHTASK_H
