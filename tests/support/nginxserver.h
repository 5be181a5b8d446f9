#ifndef NGINXSERVER_H
#define NGINXSERVER_H

// nginx serving a directory on 127.0.0.1 for one test (scripts/nginx-serve.sh), with the requests it
// answered read back from its access log.

#include "testpaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>

class NginxServer {
public:
    struct Request {
        QString method;
        QString path;
        int status = 0;
        qint64 bytes = 0;
        QString range; // the Range header, "-" when none
    };

    // root: the directory served; state: nginx's configuration and logs (created). limitRate slows
    // every response down (nginx's limit_rate, for example "200k"); empty: as fast as it goes.
    NginxServer(const QString &root, const QString &state, const QString &limitRate = QString())
        : m_Root(root), m_State(state), m_LimitRate(limitRate)
    {
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Starts the server (on a new free port) and waits until it answers. False when it does not.
    bool start(int timeoutMs = 20000)
    {
        stop();
        QFile::remove(m_State + QStringLiteral("/url"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!m_LimitRate.isEmpty())
            environment.insert(QStringLiteral("NGINX_LIMIT_RATE"), m_LimitRate);
        m_Process.setProcessEnvironment(environment);
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(TestPaths::sourceDir() + QStringLiteral("/scripts/nginx-serve.sh"), {m_Root, m_State});
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            QFile file(m_State + QStringLiteral("/url"));
            if (file.open(QIODevice::ReadOnly)) {
                m_Url = QString::fromLatin1(file.readAll()).trimmed();
                return true;
            }
            if (m_Process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }

    // Stops the server (the script takes nginx with it); the access log stays.
    void stop()
    {
        if (m_Process.state() == QProcess::NotRunning)
            return;
        m_Process.terminate();
        if (!m_Process.waitForFinished(10000)) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }

    // "http://127.0.0.1:<port>", without a trailing "/".
    QString url() const { return m_Url; }

    // Every request answered so far, in order.
    QList<Request> requests() const
    {
        QList<Request> list;
        QFile log(m_State + QStringLiteral("/access.log"));
        if (!log.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 5)
                continue;
            Request request;
            request.method = QString::fromLatin1(fields.at(0));
            request.path = QString::fromLatin1(fields.at(1));
            request.status = fields.at(2).toInt();
            request.bytes = fields.at(3).toLongLong();
            request.range = QString::fromLatin1(fields.at(4)).remove(QLatin1Char('"'));
            list << request;
        }
        return list;
    }

private:
    const QString m_Root;
    const QString m_State;
    const QString m_LimitRate;
    QProcess m_Process;
    QString m_Url;
};

#endif // NGINXSERVER_H
