/*
 * An HTTP/1.1 server on the local host for tests: each accepted socket becomes a Connection, which
 * reads one request header and asks the server for the scripted Response for its path, with any
 * query removed. It records counts, headers and bytes sent per path, then writes the status line,
 * the headers and the body in pieces. The body comes from memory or a file and can be cut short,
 * stalled, delayed per piece or started at a Range offset. Connections put themselves in the
 * server's list and take themselves out when destroyed.
 */
#include "testhttpserver.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Header block larger than this is refused: a test client never sends one.
constexpr int MaxHeaderBytes = 64 * 1024;
// Pump only while the socket's own buffer is below this, so large files stay out of memory.
constexpr qint64 MaxQueuedBytes = 256 * 1024;

// Statuses not listed get the generic phrase "Status"; the phrase is only text on the status line.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 206:
        return "Partial Content";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

// One accepted connection: reads one request, writes one answer, then closes (or stalls).
class TestHttpServer::Connection : public QObject {
public:
    // The connection is the server's child and makes the socket its own child, so deleting a
    // connection also deletes its socket; a disconnect deletes the connection later, once the
    // event loop runs.
    Connection(TestHttpServer *server, QTcpSocket *socket) : QObject(server), m_Server(server), m_Socket(socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        server->m_Connections.append(this);
    }

    // Leaving the server's list keeps closeAllConnections and the server's destructor from
    // reaching a deleted connection.
    ~Connection() override { m_Server->m_Connections.removeOne(this); }

    // Setting m_Done stops pump; abort drops any queued bytes without flushing them, unlike the
    // orderly close in finishBody.
    void closeNow()
    {
        m_Done = true;
        m_Socket->abort();
        deleteLater();
    }

private:
    // Bytes pile up in m_Request until the blank line that ends the header; after that, m_Started
    // makes every later byte be discarded.
    void onReadyRead()
    {
        if (m_Started) {
            m_Socket->readAll(); // a body or a second request: not served
            return;
        }
        m_Request += m_Socket->readAll();
        const int end = m_Request.indexOf("\r\n\r\n");
        if (end < 0) {
            // A header still unfinished past 64 KiB is refused by dropping the connection.
            if (m_Request.size() > MaxHeaderBytes)
                closeNow();
            return;
        }
        m_Started = true;
        const QByteArray header = m_Request.left(end + 4);
        const QList<QByteArray> requestLine = header.left(header.indexOf("\r\n")).split(' ');
        // The path is the request line's second word, or "/" when there is none; "GET /a/b?x=1
        // HTTP/1.1" gives "/a/b".
        QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QStringLiteral("/");
        const int query = path.indexOf(QLatin1Char('?'));
        if (query >= 0)
            path.truncate(query);

        m_Path = path;
        m_RangeStart = rangeStart(header);
        // The count goes up before responseFor runs, so the first request for a path sees a count
        // of 1 and gets entry 0.
        m_Server->m_Counts[path] += 1;
        m_Server->m_Total += 1;
        m_Server->m_LastHeaders[path] = header;
        m_Response = m_Server->responseFor(path);
        emit m_Server->requestReceived(path);
        start();
    }

    // N of a "Range: bytes=N-" header; -1 without one.
    static qint64 rangeStart(const QByteArray &header)
    {
        // Only the first Range line counts: "Range: bytes=100-" gives "100" through mid(6, size -
        // 7), while "bytes=100-200" does not end in '-' and gives -1.
        for (const QByteArray &line : header.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (!trimmed.toLower().startsWith("range:"))
                continue;
            const QByteArray value = trimmed.mid(6).trimmed();
            if (!value.startsWith("bytes=") || !value.endsWith('-'))
                return -1;
            bool ok = false;
            const qint64 start = value.mid(6, value.size() - 7).toLongLong(&ok);
            return ok ? start : -1;
        }
        return -1;
    }

    void start()
    {
        // A silent response writes nothing; the connection stays open until the client leaves or
        // closeNow runs.
        if (m_Response.silent) {
            m_Done = true;
            return;
        }
        qint64 bodySize = m_Response.body.size();
        if (!m_Response.filePath.isEmpty()) {
            m_File.setFileName(m_Response.filePath);
            // A file that cannot be opened turns into a 500 with a text body, which replaces the
            // whole scripted response, its other settings included.
            if (!m_File.open(QIODevice::ReadOnly)) {
                m_Response = Response::withStatus(500, "cannot open " + m_Response.filePath.toUtf8());
                bodySize = m_Response.body.size();
            } else {
                bodySize = m_File.size();
            }
        }
        // Only a start strictly inside the body is honoured: for a 1000-byte body and start 400
        // this sends "Content-Range: bytes 400-999/1000", status 206 and 600 bytes, while a start
        // of 0, or 1000 and beyond, sends the whole body with the scripted status.
        if (m_Response.honourRange && m_RangeStart > 0 && m_RangeStart < bodySize) {
            m_Response.headers.append(
                qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(m_RangeStart) + '-' +
                                                           QByteArray::number(bodySize - 1) + '/' +
                                                           QByteArray::number(bodySize)));
            m_Response.status = 206;
            if (m_File.isOpen())
                m_File.seek(m_RangeStart);
            else
                m_Response.body = m_Response.body.mid(int(m_RangeStart));
            bodySize -= m_RangeStart;
        }
        m_BodySize = bodySize;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_Response.status) + ' ' + reasonPhrase(m_Response.status) +
                          "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n";
        // A contentLength of -1 uses the real body size; any other negative value leaves the
        // header out; a value of 0 or more is sent as given, even when it differs from the body.
        if (m_Response.contentLength == -1)
            head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
        else if (m_Response.contentLength >= 0)
            head += "Content-Length: " + QByteArray::number(m_Response.contentLength) + "\r\n";
        for (const auto &h : qAsConst(m_Response.headers))
            head += h.first + ": " + h.second + "\r\n";
        head += "\r\n";
        m_Socket->write(head);
        pump();
    }

    // Sends the next piece of the body when the socket has room, honouring cut, stall and delay.
    void pump()
    {
        // pump also runs on every bytesWritten, so it must do nothing before start, after the end,
        // or while a delay timer is pending.
        if (!m_Started || m_Done || m_Waiting)
            return;
        // The loop fills the socket's queue up to MaxQueuedBytes; the next bytesWritten signal
        // resumes it.
        while (m_Socket->bytesToWrite() < MaxQueuedBytes) {
            // The limit is the smallest of body size, cutAfter and stallAfter, all counted after
            // any Range offset: a 1000-byte body with cutAfter 300 sends 300 bytes and closes.
            qint64 limit = m_BodySize;
            if (m_Response.cutAfter >= 0)
                limit = qMin(limit, m_Response.cutAfter);
            if (m_Response.stallAfter >= 0)
                limit = qMin(limit, m_Response.stallAfter);
            if (m_Sent >= limit) {
                finishBody();
                return;
            }
            const qint64 n = qMin(m_Response.chunkSize, limit - m_Sent);
            QByteArray piece;
            if (m_File.isOpen()) {
                piece = m_File.read(n);
                // A file that yields less than the size it had when opened ends the connection
                // abruptly.
                if (piece.isEmpty()) {
                    closeNow();
                    return;
                }
            } else {
                piece = m_Response.body.mid(int(m_Sent), int(n));
            }
            m_Socket->write(piece);
            m_Sent += piece.size();
            m_Server->m_BytesSent[m_Path] += piece.size();
            // With a delay, exactly one piece goes out per timer tick; the timer's context object
            // is this connection, so it does not fire after the connection is deleted.
            if (m_Response.chunkDelayMs > 0) {
                m_Waiting = true;
                QTimer::singleShot(m_Response.chunkDelayMs, this, [this] {
                    m_Waiting = false;
                    pump();
                });
                return;
            }
        }
    }

    void finishBody()
    {
        // A stall happens only when the stall limit was the one reached and it lies below the body
        // size: with a 1000-byte body, stallAfter 500 and cutAfter 800 the connection stays open
        // after 500 bytes, but with cutAfter 400 it closes after 400.
        const bool stalled = m_Response.stallAfter >= 0 && m_Sent >= m_Response.stallAfter &&
                             (m_Response.cutAfter < 0 || m_Response.stallAfter <= m_Response.cutAfter) &&
                             m_Response.stallAfter < m_BodySize;
        m_Done = true;
        if (stalled)
            return; // keep the connection open and silent
        // Flushes what is queued, then closes: the client sees the bytes and then the end of the stream.
        m_Socket->disconnectFromHost();
    }

    TestHttpServer *m_Server;
    QTcpSocket *m_Socket;
    QByteArray m_Request;
    QString m_Path;
    Response m_Response;
    QFile m_File;
    qint64 m_BodySize = 0;
    qint64 m_Sent = 0;
    qint64 m_RangeStart = -1;
    bool m_Started = false;
    bool m_Done = false;
    bool m_Waiting = false;
};

TestHttpServer::Response TestHttpServer::Response::ok(const QByteArray &body)
{
    Response r;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::file(const QString &path)
{
    Response r;
    r.filePath = path;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::withStatus(int status, const QByteArray &body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::redirect(int status, const QString &location)
{
    Response r;
    r.status = status;
    r.body = "moved";
    r.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    return r;
}

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), m_Server(new QTcpServer(this))
{
    connect(m_Server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    // The connections are children and go with this object; they must not call back into it then.
    const QList<Connection *> connections = m_Connections;
    m_Connections.clear();
    qDeleteAll(connections);
}

bool TestHttpServer::listen()
{
    return m_Server->listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpServer::port() const
{
    return m_Server->serverPort();
}

QUrl TestHttpServer::url(const QString &path) const
{
    return QUrl(baseUrl() + path);
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void TestHttpServer::setResponse(const QString &path, const Response &response)
{
    // Replaces any earlier list for the path with this single response, which then answers every
    // request.
    m_Responses[path] = QList<Response>{response};
}

void TestHttpServer::setResponses(const QString &path, const QList<Response> &responses)
{
    m_Responses[path] = responses;
}

int TestHttpServer::requestCount(const QString &path) const
{
    return m_Counts.value(path, 0);
}

int TestHttpServer::totalRequests() const
{
    return m_Total;
}

QByteArray TestHttpServer::lastRequestHeader(const QString &path) const
{
    return m_LastHeaders.value(path);
}

qint64 TestHttpServer::bytesSent(const QString &path) const
{
    return m_BytesSent.value(path, 0);
}

void TestHttpServer::closeAllConnections()
{
    // The loop runs over a copy of the list; each closeNow only schedules deletion, and the
    // connection leaves m_Connections when it is actually destroyed.
    const QList<Connection *> connections = m_Connections;
    for (Connection *c : connections)
        c->closeNow();
}

void TestHttpServer::onNewConnection()
{
    // Every pending socket is taken in one pass; each Connection is owned through its parent, the
    // server.
    while (QTcpSocket *socket = m_Server->nextPendingConnection())
        new Connection(this, socket);
}

TestHttpServer::Response TestHttpServer::responseFor(const QString &path) const
{
    const auto it = m_Responses.constFind(path);
    if (it == m_Responses.constEnd() || it->isEmpty())
        return Response::withStatus(404, "no such path: " + path.toUtf8());
    // The count already includes this request, so for a list [A, B] the first request gets A and
    // the second and every later one gets B; an unknown path or empty list gets a 404 naming the
    // path.
    const int n = m_Counts.value(path, 1) - 1;
    return it->at(qMin(n, it->size() - 1));
}
