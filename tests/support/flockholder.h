#ifndef FLOCKHOLDER_H
#define FLOCKHOLDER_H

// Another process that holds the advisory lock (flock) of a directory, as a second updater working on
// the same session would, and a look from outside at whether a directory's lock is free. Both use the
// flock program of util-linux, so the lock is really held by another process.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QThread>

class FlockHolder {
public:
    // Starts the holder; held() says whether it got the lock within a few seconds.
    explicit FlockHolder(const QString &directory)
    {
        // Without a fork the holder is one process, and the lock goes when it is killed.
        m_Process.start(QStringLiteral("flock"), {QStringLiteral("--exclusive"), QStringLiteral("--no-fork"), directory,
                                                  QStringLiteral("sleep"), QStringLiteral("600")});
        QElapsedTimer clock;
        clock.start();
        while (m_Process.waitForStarted(10000) && clock.elapsed() < 10000) {
            if (probe(directory) == conflict) {
                m_Held = true;
                break;
            }
            QThread::msleep(10);
        }
    }
    ~FlockHolder()
    {
        // The lock goes with the process, however it ends.
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
    FlockHolder(const FlockHolder &) = delete;
    FlockHolder &operator=(const FlockHolder &) = delete;

    bool held() const { return m_Held; }

    // Whether another process could take the directory's lock right now.
    static bool isFree(const QString &directory) { return probe(directory) == 0; }

private:
    // flock's exit code when the lock is taken (other failures have codes of their own).
    static const int conflict = 1;
    static int probe(const QString &directory)
    {
        return QProcess::execute(QStringLiteral("flock"), {QStringLiteral("--exclusive"), QStringLiteral("--nonblock"),
                                                           directory, QStringLiteral("true")});
    }

    QProcess m_Process;
    bool m_Held = false;
};

#endif // FLOCKHOLDER_H
