/*
 * Tests SingleInstanceChecker. serverName derives a local socket name from the executable path and
 * the home directory. A constructed checker listens on that name and emits otherInstanceActivate
 * with the text a later start sends through isOtherInstanceRunning. initTestCase points TMPDIR at
 * a private directory, where socketPath expects the socket file, and init deletes any socket file
 * left by an earlier case. The stale-socket and live-server cases check that a leftover file is
 * taken over while a listening server is not.
 */
#include "singleinstancechecker.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// What a crashed instance leaves behind: a socket file that nobody listens on.
bool createStaleSocket(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    // address is zero-filled, so rejecting names as long as sun_path or longer keeps at least one
    // zero byte after the copied path.
    if (static_cast<size_t>(native.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // bind creates the socket file; closing without ever listening leaves that file behind with no
    // listener.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}
} // namespace

class TestSingleInstanceChecker : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_Temp;
    QByteArray m_SavedTmpdir;
    // The file QLocalServer creates for the default server name under the temporary directory,
    // which initTestCase redirects through TMPDIR.
    QString socketPath() const { return m_Temp.path() + QLatin1Char('/') + SingleInstanceChecker::serverName(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void serverName_data();
    void serverName();
    void noOtherInstance();
    void runningInstanceReceivesTheMessage_data();
    void runningInstanceReceivesTheMessage();
    void staleSocketIsRecovered();
    void liveServerIsLeftAlone();
};

void TestSingleInstanceChecker::initTestCase()
{
    // Local sockets live in the temporary directory; keep ours away from real updaters.
    QVERIFY(m_Temp.isValid());
    // Saved so cleanupTestCase can put the caller's value back.
    m_SavedTmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", m_Temp.path().toUtf8());
}

void TestSingleInstanceChecker::cleanupTestCase()
{
    qputenv("TMPDIR", m_SavedTmpdir);
}

void TestSingleInstanceChecker::init()
{
    // Each case starts with no socket file at the path; otherwise a leftover file would make
    // noOtherInstance or the stale case depend on the order of the cases.
    QFile::remove(socketPath());
}

void TestSingleInstanceChecker::serverName_data()
{
    QTest::addColumn<QString>("exeA");
    QTest::addColumn<QString>("homeA");
    QTest::addColumn<QString>("exeB");
    QTest::addColumn<QString>("homeB");
    QTest::addColumn<bool>("same");

    QTest::newRow("same executable, same user") << "/opt/vt3/update"
                                                << "/home/ann"
                                                << "/opt/vt3/update"
                                                << "/home/ann" << true;
    QTest::newRow("executable path differs in case only") << "/opt/VT3/Update"
                                                          << "/home/ann"
                                                          << "/opt/vt3/update"
                                                          << "/home/ann" << true;
    // Once slashes and colons are dropped, both pairs collapse to optvt3update followed by
    // homeann, so their names match.
    QTest::newRow("slashes and colons do not count") << "/opt/v:t3/update"
                                                     << "/home/ann"
                                                     << "/opt/vt3/update"
                                                     << "/home:/ann" << true;
    QTest::newRow("another user") << "/opt/vt3/update"
                                  << "/home/ann"
                                  << "/opt/vt3/update"
                                  << "/home/bob" << false;
    // Only the executable path is lower-cased; the home part keeps its case and so gives another
    // name.
    QTest::newRow("home keeps its case") << "/opt/vt3/update"
                                         << "/home/ann"
                                         << "/opt/vt3/update"
                                         << "/home/Ann" << false;
    QTest::newRow("a copy in another directory") << "/opt/vt3/update"
                                                 << "/home/ann"
                                                 << "/tmp/vantorel_temp_0/update"
                                                 << "/home/ann" << false;
}

void TestSingleInstanceChecker::serverName()
{
    QFETCH(QString, exeA);
    QFETCH(QString, homeA);
    QFETCH(QString, exeB);
    QFETCH(QString, homeB);
    QFETCH(bool, same);

    const QString a = SingleInstanceChecker::serverName(exeA, homeA);
    const QString b = SingleInstanceChecker::serverName(exeB, homeB);
    QCOMPARE(a == b, same);
    // Lower-case hexadecimal without leading zeros.
    QVERIFY2(QRegularExpression(QStringLiteral("^VT3ClientUpdate[1-9a-f][0-9a-f]{0,3}$")).match(a).hasMatch(),
             qPrintable(a));
    // Rebuilds the expected name from its parts: the lower-cased executable path and the unchanged
    // home path, both without slashes and colons, joined as UTF-8 and run through qChecksum.
    const QByteArray combined =
        exeA.toLower().remove('/').remove(':').toUtf8() + QString(homeA).remove('/').remove(':').toUtf8();
    QCOMPARE(a, QStringLiteral("VT3ClientUpdate") +
                    QString::number(qChecksum(combined.constData(), static_cast<uint>(combined.size())), 16));
}

void TestSingleInstanceChecker::noOtherInstance()
{
    QVERIFY(!QFileInfo::exists(socketPath()));
    // With no socket file there is nobody to ask, so the call reports no other instance.
    QVERIFY(!SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));
}

void TestSingleInstanceChecker::runningInstanceReceivesTheMessage_data()
{
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::newRow("#") << "#"
                       << "#";
    QTest::newRow("other text") << "hello"
                                << "hello";
    // The text ends at its first zero byte: "ab", zero, "cd" arrives as "ab".
    QTest::newRow("up to the first zero byte") << QString::fromLatin1("ab\0cd", 5) << "ab";
}

void TestSingleInstanceChecker::runningInstanceReceivesTheMessage()
{
    QFETCH(QString, sent);
    QFETCH(QString, received);

    SingleInstanceChecker first;
    QVERIFY(first.isListening());
    QSignalSpy spy(&first, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(sent));
    // The message arrives through the event loop, so the spy waits up to five seconds for it.
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), received);

    // The server keeps listening for the next start.
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));
    // QTRY_COMPARE keeps the event loop running until the second message lands.
    QTRY_COMPARE(spy.count(), 2);
}

void TestSingleInstanceChecker::staleSocketIsRecovered()
{
    QVERIFY(createStaleSocket(socketPath()));
    QVERIFY(QFileInfo::exists(socketPath()));
    // Nobody answers on the stale socket: the next start runs...
    QVERIFY(!SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));

    // ...and guards again.
    SingleInstanceChecker recovered;
    // A checker constructed over the stale file still listens, so the file was taken over.
    QVERIFY(recovered.isListening());
    QSignalSpy spy(&recovered, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("#"));
}

void TestSingleInstanceChecker::liveServerIsLeftAlone()
{
    // An instance that started between our check and our own server: its socket must not be taken.
    QLocalServer other;
    // A plain QLocalServer on the same name plays the instance that won the race.
    QVERIFY(other.listen(SingleInstanceChecker::serverName()));
    SingleInstanceChecker late;
    // The late checker finds the name in use and does not listen in its place.
    QVERIFY(!late.isListening());
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));
    // The other server still receives the connection, so its socket was left in place.
    QTRY_VERIFY(other.hasPendingConnections());
}

QTEST_GUILESS_MAIN(TestSingleInstanceChecker)
#include "tst_singleinstancechecker.moc"
