#ifndef DOWNLOADTESTENV_H
#define DOWNLOADTESTENV_H

// What a download test runs against: the in-process HTTP server, whose "/base/" becomes the
// process-wide download base URL, a temporary directory for the files, and a network access manager
// that talks to the server directly. Header only: the tests that use it link the updater.

#include "configuration.h"
#include "taskspecification.h"
#include "testhttpserver.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QtTest>

#include <memory>

class DownloadTestEnv {
public:
    // One poll of a task's download figures, as the update engine makes it.
    struct Status {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
    };

    // Starts the server and makes the directory; false when either fails.
    bool start()
    {
        server.reset(new TestHttpServer);
        if (!server->listen())
            return false;
        Configuration::downloadBaseUrl = server->baseUrl() + QStringLiteral("/base/");
        dir.reset(new QTemporaryDir);
        manager.reset(new QNetworkAccessManager);
        manager->setProxy(QNetworkProxy::NoProxy);
        return dir->isValid();
    }

    // Requests in flight go with the manager, before the server and the files.
    void stop()
    {
        manager.reset();
        server.reset();
        dir.reset();
    }

    // The path the server sees for a file of a version folder.
    static QString urlPath(int version, const QString &serverPath)
    {
        return QStringLiteral("/base/%1/%2").arg(version).arg(serverPath);
    }

    // The first argument of every signal a spy recorded, as text (the messages of a task).
    static QStringList texts(const QSignalSpy &spy)
    {
        QStringList list;
        for (const QList<QVariant> &args : spy)
            list << args.at(0).toString();
        return list;
    }

    static Status poll(TaskSpecification *task)
    {
        Status status;
        task->getDownloadStatus(status.done, status.total, status.speed, status.downloading);
        return status;
    }

    // Waits for the task's end and checks that it ended exactly once, also after the event loop ran on.
    static void waitForOneEnd(const QSignalSpy &finished, const QSignalSpy &canceled)
    {
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() > 0, 30000);
        QTest::qWait(20);
        QCOMPARE(finished.count() + canceled.count(), 1);
    }

    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QNetworkAccessManager> manager;
};

#endif // DOWNLOADTESTENV_H
