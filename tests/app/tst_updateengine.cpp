#include "updateengine.h"

#include "configuration.h"
#include "enginetesthelpers.h"
#include "flockholder.h"
#include "otheruser.h"
#include "programdirectory.h"
#include "scratchdirectories.h"
#include "testfiles.h"
#include "updateinidata.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {
using TestFiles::readFile;
using TestFiles::writeFile;

// Every signal of the engine, as text, in the order emitted.
class EngineEventLog {
public:
    explicit EngineEventLog(UpdateEngine *engine)
    {
        QObject::connect(engine, &UpdateEngine::message, &m_Context,
                         [this](const QString &text) { events << "message " + text; });
        QObject::connect(engine, &UpdateEngine::error, &m_Context,
                         [this](const QString &text) { events << "error " + text; });
        QObject::connect(
            engine, &UpdateEngine::downloadProgress, &m_Context,
            [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                events
                    << QStringLiteral("downloadProgress %1 %2 %3 %4").arg(done).arg(total).arg(speed).arg(downloading);
            });
        QObject::connect(engine, &UpdateEngine::updateFinished, &m_Context, [this] { events << "updateFinished"; });
        QObject::connect(engine, &UpdateEngine::updateCanceled, &m_Context, [this] { events << "updateCanceled"; });
    }

    QStringList messages() const
    {
        QStringList result;
        for (const QString &event : events) {
            if (event.startsWith(QLatin1String("message ")))
                result << event.mid(8);
        }
        return result;
    }

    QStringList events;

private:
    QObject m_Context;
};

QString groupValue(const QString &iniPath, const QString &key)
{
    return QSettings(iniPath, QSettings::IniFormat).value(key).toString();
}

// Every entry below root, relative, sorted; directories end in "/".
QStringList entries(const QString &root)
{
    QStringList result;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        result << QDir(root).relativeFilePath(path) + (info.isDir() && !info.isSymLink() ? "/" : "");
    }
    result.sort();
    return result;
}
} // namespace

// The engine with real files: a program directory holding the state file, a private TMPDIR where
// session directories are created, and a hand-driven task in place of the pipeline.
class TestUpdateEngine : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScratchDirectories> m_Dirs;
    Configuration m_Configuration;

    QString stateFile() const { return m_Dirs->stateFile(); }
    QString newSessionDir() const { return m_Dirs->tmp(QStringLiteral("vantorel_temp_0")); }

private slots:
    void init();
    void cleanupTestCase();

    void removeLeftovers_data();
    void removeLeftovers();
    void leftoverLinksGoButNotTheirTargets();

    void sessionOnStart_data();
    void sessionOnStart();
    void sessionDirectory_data();
    void sessionDirectory();
    void removeDirectoryContentsKeepsLinks();
    void sessionHeldByAnotherUpdaterIsLeftAlone_data();
    void sessionHeldByAnotherUpdaterIsLeftAlone();
    void sessionStaysLockedUntilHandedOver();
    void unwritableStateFileStopsTheSession();
    void proxy_data();
    void proxy();
    void stepOneSuccessKeepsTheSessionForStepTwo();
    void stepTwoSuccessEndsTheSession_data();
    void stepTwoSuccessEndsTheSession();
    void unsuccessfulRunKeepsTheSession_data();
    void unsuccessfulRunKeepsTheSession();
    void pollRelaysDownloadFigures();
    void cancelOutsideARunDoesNothing();
};

void TestUpdateEngine::init()
{
    // The old directories go first, so that the new ones are not made inside them.
    m_Dirs.reset();
    m_Dirs.reset(new ScratchDirectories);
    QVERIFY(m_Dirs->isValid());
    m_Configuration.m_ClientUpdate = 0;
    m_Configuration.m_VersionNumber = 7;
    m_Configuration.m_ClientType = QStringLiteral("update_linux_amd64");
    m_Configuration.m_TempDir.clear();
    m_Configuration.m_InstallDir.clear();
}

void TestUpdateEngine::cleanupTestCase()
{
    m_Dirs.reset();
}

void TestUpdateEngine::removeLeftovers_data()
{
    QTest::addColumn<QStringList>("before"); // files; a name ending in "/" is an empty directory
    QTest::addColumn<QStringList>("after");

    QTest::newRow("every name of both lists") << QStringList{"libQtCore.so.4",      "libQtGui.so.4",
                                                             "libQtNetwork.so.4",   "libQtSql.so.4",
                                                             "_old_update",         "_old_libQtCore.so.4",
                                                             "_old_libQtGui.so.4",  "_old_libQtNetwork.so.4",
                                                             "_old_libQtSql.so.4",  "_old_libQt5Core.so.5",
                                                             "_old_libQt5Gui.so.5", "_old_libQt5Network.so.5",
                                                             "_old_libQt5Sql.so.5", "_old_libqgif.so",
                                                             "_old_libqjpeg.so",    "_old_libqtaccessiblewidgets.so",
                                                             "_old_libsqlite.so"}
                                              << QStringList();
    QTest::newRow("current files stay") << QStringList{"update",     "libQt5Core.so.5", "libqjpeg.so",   "update.ini",
                                                       "_old_other", "old_update",      "libQtCore.so.5"}
                                        << QStringList{"libQt5Core.so.5", "libQtCore.so.5", "libqjpeg.so", "old_update",
                                                       "_old_other",      "update",         "update.ini"};
    QTest::newRow("Qt4 files only at the top")
        << QStringList{"old/libQtCore.so.4", "imageformats/libQtGui.so.4"}
        << QStringList{"imageformats/", "imageformats/libQtGui.so.4", "old/", "old/libQtCore.so.4"};
    QTest::newRow("old files in the four subdirectories")
        << QStringList{"old/_old_update",
                       "imageformats/_old_libqjpeg.so",
                       "imageformats/libqjpeg.so",
                       "accessible/_old_libqtaccessiblewidgets.so",
                       "sqldrivers/_old_libsqlite.so",
                       "platforms/_old_libqgif.so"}
        << QStringList{
               "accessible/", "imageformats/", "imageformats/libqjpeg.so", "platforms/", "platforms/_old_libqgif.so",
               "sqldrivers/"};
    QTest::newRow("empty old directory goes") << QStringList{"old/"} << QStringList();
    QTest::newRow("old directory with other files stays")
        << QStringList{"old/_old_update", "old/notes.txt"} << QStringList{"old/", "old/notes.txt"};
    QTest::newRow("old directory with a subdirectory stays")
        << QStringList{"old/sub/"} << QStringList{"old/", "old/sub/"};
    QTest::newRow("a directory under a leftover name stays")
        << QStringList{"_old_update/", "libQtSql.so.4/"} << QStringList{"_old_update/", "libQtSql.so.4/"};
}

void TestUpdateEngine::removeLeftovers()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : before) {
        if (name.endsWith('/'))
            QVERIFY(QDir().mkpath(dir.filePath(name)));
        else
            QVERIFY(writeFile(dir.filePath(name), "x"));
    }

    UpdateEngine::removeLeftovers(dir.path());
    after.sort();
    QCOMPARE(entries(dir.path()), after);
}

void TestUpdateEngine::leftoverLinksGoButNotTheirTargets()
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    QVERIFY(writeFile(elsewhere.filePath("precious"), "x"));
    QVERIFY(QDir().mkdir(elsewhere.filePath("emptydir")));
    QVERIFY(QFile::link(elsewhere.filePath("precious"), dir.filePath("_old_update")));
    QVERIFY(QFile::link(elsewhere.filePath("precious"), dir.filePath("libQtCore.so.4")));
    QVERIFY(QFile::link(elsewhere.filePath("missing"), dir.filePath("_old_libsqlite.so")));
    // A link named "old" to an empty directory is not the program's own "old" directory.
    QVERIFY(QFile::link(elsewhere.filePath("emptydir"), dir.filePath("old")));

    UpdateEngine::removeLeftovers(dir.path());
    QCOMPARE(entries(dir.path()), QStringList{"old"});
    QVERIFY(QFileInfo::exists(elsewhere.filePath("precious")));
    QVERIFY(QFileInfo(elsewhere.filePath("emptydir")).isDir());
}

void TestUpdateEngine::sessionOnStart_data()
{
    QTest::addColumn<int>("storedVersion"); // -1: no state file at all
    QTest::addColumn<QString>("oldName");   // the recorded session directory, below TMPDIR
    // "dir" (holding keep.dat), "missing", "link" to such a dir, "foreign" (another user's, holding
    // their keep.dat), "open" (ours with keep.dat, but anyone may write to it)
    QTest::addColumn<QString>("oldKind");
    QTest::addColumn<bool>("continues");
    QTest::addColumn<bool>("oldKept"); // keep.dat is still there
    QTest::addColumn<QStringList>("messages");

    const QString ours = QStringLiteral("vantorel_temp_3");
    QTest::newRow("no state file") << -1 << ours << "missing" << false << false << QStringList();
    QTest::newRow("same version continues")
        << 7 << ours << "dir" << true << true << QStringList{"Previous update session for v. 7 found"};
    QTest::newRow("other version is cleaned")
        << 6 << ours << "dir" << false << false << QStringList{"Cleanup previous session (v. 6, %OLD%) files...", "Ok"};
    QTest::newRow("recorded directory gone") << 7 << ours << "missing" << false << false << QStringList();
    QTest::newRow("not a session directory, other version: left alone") << 6 << "Documents"
                                                                        << "dir" << false << true << QStringList();
    QTest::newRow("not a session directory, same version: not continued") << 7 << "Documents"
                                                                          << "dir" << false << true << QStringList();
    QTest::newRow("link under a session name: left alone") << 6 << "vantorel_temp_4"
                                                           << "link" << false << true << QStringList();
    QTest::newRow("another user's directory, same version: not continued")
        << 7 << "vantorel_temp_5"
        << "foreign" << false << true << QStringList();
    QTest::newRow("another user's directory, other version: left alone") << 6 << "vantorel_temp_5"
                                                                         << "foreign" << false << true << QStringList();
    QTest::newRow("our directory that others may write to: left alone") << 6 << "vantorel_temp_6"
                                                                        << "open" << false << true << QStringList();
}

void TestUpdateEngine::sessionOnStart()
{
    QFETCH(int, storedVersion);
    QFETCH(QString, oldName);
    QFETCH(QString, oldKind);
    QFETCH(bool, continues);
    QFETCH(bool, oldKept);
    QFETCH(QStringList, messages);

    const QString oldDir = m_Dirs->tmp(oldName);
    QString keep = oldDir + QStringLiteral("/keep.dat");
    if (oldKind == QLatin1String("dir") || oldKind == QLatin1String("open")) {
        QVERIFY(writeFile(keep, "partial download"));
        if (oldKind == QLatin1String("open"))
            QCOMPARE(::chmod(QFile::encodeName(oldDir).constData(), 0777), 0);
    } else if (oldKind == QLatin1String("foreign")) {
        if (!OtherUser::available())
            QSKIP("needs root and setpriv to act as another user");
        QVERIFY(OtherUser::shareLikeTmp(m_Dirs->tmp()));
        QVERIFY(OtherUser::run(QStringLiteral("mkdir"), {oldDir}));
        QVERIFY(OtherUser::writeFile(keep, "their file"));
    } else if (oldKind == QLatin1String("link")) {
        const QString target = m_Dirs->tmp(QStringLiteral("target"));
        keep = target + QStringLiteral("/keep.dat");
        QVERIFY(writeFile(keep, "a user's file"));
        QVERIFY(QFile::link(target, oldDir));
    }
    // The user's settings share the file with the session record.
    QByteArray ini = "[update]\nstreams=3\n[Channel]\nbeta=true\n";
    if (storedVersion >= 0) {
        ini += "[current]\nversion=" + QByteArray::number(storedVersion) + "\ndir=" + oldDir.toUtf8() +
               "\nvt3dir=/opt/vt3\ntype=update_linux_amd64\n";
    }
    QVERIFY(writeFile(stateFile(), ini));

    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
    QVERIFY(engine.isSessionActive());

    const QString expectedTemp = continues ? oldDir : newSessionDir();
    const QString expectedInstall = continues ? QStringLiteral("/opt/vt3") : m_Dirs->program();
    QCOMPARE(m_Configuration.m_TempDir, expectedTemp);
    QCOMPARE(m_Configuration.m_InstallDir, expectedInstall);
    QVERIFY(QFileInfo(expectedTemp).isDir());
    QCOMPARE(QFileInfo::exists(keep), oldKept);
    if (oldKind == QLatin1String("dir") && !oldKept)
        QVERIFY(!QFileInfo::exists(oldDir));
    QCOMPARE(log.messages(), messages.replaceInStrings(QStringLiteral("%OLD%"), oldDir));

    int version = 0;
    QString type, dir, vt3dir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir, &vt3dir));
    QCOMPARE(version, 7);
    QCOMPARE(dir, expectedTemp);
    QCOMPARE(vt3dir, expectedInstall);
    QCOMPARE(type, QStringLiteral("update_linux_amd64"));
    QCOMPARE(groupValue(stateFile(), "update/streams"), QStringLiteral("3"));
    QCOMPARE(groupValue(stateFile(), "Channel/beta"), QStringLiteral("true"));
}

void TestUpdateEngine::sessionDirectory_data()
{
    QTest::addColumn<QString>("name");
    // "dir", "file", "link", "missing", "foreign" (another user's dir), "open" and "group" (ours, mode
    // 0777 and 0770)
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("expected");

    QTest::newRow("our directory") << "vantorel_temp_0"
                                   << "dir" << true;
    QTest::newRow("trailing slash") << "vantorel_temp_0/"
                                    << "dir" << true;
    QTest::newRow("the prefix is what counts") << "vantorel_temp_x"
                                               << "dir" << true;
    QTest::newRow("other letter case") << "Vantorel_temp_0"
                                       << "dir" << false;
    QTest::newRow("another name") << "Downloads"
                                  << "dir" << false;
    QTest::newRow("a file") << "vantorel_temp_1"
                            << "file" << false;
    QTest::newRow("a link to a directory") << "vantorel_temp_2"
                                           << "link" << false;
    QTest::newRow("missing") << "vantorel_temp_3"
                             << "missing" << false;
    QTest::newRow("another user's directory") << "vantorel_temp_4"
                                              << "foreign" << false;
    QTest::newRow("ours, but others may write to it") << "vantorel_temp_5"
                                                      << "open" << false;
    QTest::newRow("ours, but the group may write to it") << "vantorel_temp_6"
                                                         << "group" << false;
}

void TestUpdateEngine::sessionDirectory()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, expected);

    const QString path = m_Dirs->tmp(name);
    if (kind == QLatin1String("dir") || kind == QLatin1String("foreign") || kind == QLatin1String("open") ||
        kind == QLatin1String("group")) {
        QVERIFY(QDir().mkpath(path));
        if (kind == QLatin1String("open") || kind == QLatin1String("group"))
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), kind == QLatin1String("open") ? 0777 : 0770), 0);
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(path));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(m_Dirs->tmp(QStringLiteral("target"))));
        QVERIFY(QFile::link(m_Dirs->tmp(QStringLiteral("target")), path));
    }
    if (kind == QLatin1String("foreign")) {
        // Only root can give a directory away.
        if (::geteuid() != 0)
            QSKIP("needs root to make a directory owned by another user");
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    QCOMPARE(UpdateEngine::isSessionDirectory(path), expected);
}

void TestUpdateEngine::removeDirectoryContentsKeepsLinks()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(writeFile(outside.filePath(QStringLiteral("precious")), "x"));
    const QString dir = m_Dirs->tmp(QStringLiteral("vantorel_temp_0"));
    for (const char *name : {"a.bin", ".hidden", "sub/b.bin", "sub/deeper/c.bin", "keep/d.bin"})
        QVERIFY(writeFile(dir + '/' + name, "x"));
    QVERIFY(QDir().mkpath(dir + "/empty"));
    QVERIFY(QFile::link(outside.path(), dir + "/keep/outside"));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("precious")), dir + "/precious-link"));

    UpdateEngine::removeDirectoryContents(dir);
    // Links are neither followed nor removed, so the directory holding one stays.
    QCOMPARE(entries(dir), (QStringList{"keep/", "keep/outside", "precious-link"}));
    QCOMPARE(readFile(outside.filePath(QStringLiteral("precious"))), QByteArray("x"));
}

void TestUpdateEngine::sessionHeldByAnotherUpdaterIsLeftAlone_data()
{
    QTest::addColumn<int>("storedVersion");
    QTest::newRow("same version: not continued alongside") << 7;
    QTest::newRow("other version: not removed under it") << 6;
}

void TestUpdateEngine::sessionHeldByAnotherUpdaterIsLeftAlone()
{
    QFETCH(int, storedVersion);
    // The second step, running from the session directory, holds the session the installed updater
    // finds recorded.
    const QString session = m_Dirs->tmp(QStringLiteral("vantorel_temp_3"));
    QVERIFY(writeFile(session + QStringLiteral("/keep.dat"), "being installed"));
    QVERIFY(QFile::setPermissions(session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray state = "[update]\nstreams=3\n[current]\nversion=" + QByteArray::number(storedVersion) +
                             "\ndir=" + QFile::encodeName(session) + "\nvt3dir=/opt/vt3\ntype=client_linux_amd64\n";
    QVERIFY(writeFile(stateFile(), state));
    FlockHolder other(session);
    QVERIFY(other.held());

    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QSignalSpy busy(&engine, &UpdateEngine::sessionBusy);
    QVERIFY(!engine.initialize());
    QCOMPARE(busy.count(), 1);
    QCOMPARE(busy.at(0).at(0).toString(),
             QStringLiteral("Another updater is already working on this installation. Wait until it has finished."));
    QVERIFY(log.events.isEmpty());
    QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    QCOMPARE(readFile(session + QStringLiteral("/keep.dat")), QByteArray("being installed"));
    QCOMPARE(readFile(stateFile()), state);
    QCOMPARE(QDir(m_Dirs->tmp()).entryList({"vantorel_temp_*"}, QDir::Dirs), QStringList{"vantorel_temp_3"});
}

void TestUpdateEngine::sessionStaysLockedUntilHandedOver()
{
    ManualTaskEngine engine(&m_Configuration);
    QVERIFY(engine.initialize());
    const QString session = m_Configuration.m_TempDir;
    QVERIFY(!FlockHolder::isFree(session));
    // A program started meanwhile (as an install command is) must not carry the lock away with it.
    QProcess command;
    command.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(command.waitForStarted());
    engine.startUpdate();
    QVERIFY(!FlockHolder::isFree(session));
    engine.releaseSessionLock();
    QVERIFY(FlockHolder::isFree(session));
    command.kill();
    command.waitForFinished();

    // A failed run gives the session up once the window has shown it.
    ManualTaskEngine again(&m_Configuration);
    m_Configuration.m_TempDir.clear();
    QVERIFY(again.initialize());
    QCOMPARE(m_Configuration.m_TempDir, session);
    QVERIFY(!FlockHolder::isFree(session));
    again.startUpdate();
    again.task->fail();
    QCOMPARE(again.state(), int(UpdateEngine::CANCELED));
    again.resetAfterCancel();
    QVERIFY(FlockHolder::isFree(session));
}

void TestUpdateEngine::unwritableStateFileStopsTheSession()
{
    // The state file's path is taken by a directory: nothing can be written there, whoever runs this.
    QVERIFY(QDir().mkdir(stateFile()));
    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QVERIFY(!engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    QVERIFY(!engine.isSessionActive());
    QCOMPARE(log.events, QStringList{"error Failed to write update.ini. The updater does not seem to have the "
                                     "required write permissions."});
    // The session directory is created only once it is recorded; else each such start (or a crash between
    // the two) would leave one that nothing names and nothing removes.
    QCOMPARE(entries(m_Dirs->tmp()), QStringList());
}

void TestUpdateEngine::proxy_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("fatal");

    const int http = QNetworkProxy::HttpProxy;
    QTest::newRow("empty: explicitly none, not the system's")
        << QString() << int(QNetworkProxy::NoProxy) << QString() << 0 << false;
    QTest::newRow("scheme, host and port") << "http://proxy.example:8080" << http << "proxy.example" << 8080 << false;
    QTest::newRow("no port: 3128") << "http://proxy.example" << http << "proxy.example" << 3128 << false;
    QTest::newRow("host and port without scheme") << "proxy.example:8081" << http << "proxy.example" << 8081 << false;
    QTest::newRow("address and port without scheme") << "127.0.0.1:3129" << http << "127.0.0.1" << 3129 << false;
    QTest::newRow("IPv6 address") << "http://[::1]:8080" << http << "::1" << 8080 << false;
    QTest::newRow("credentials are not used")
        << "http://user:secret@proxy.example:8080" << http << "proxy.example" << 8080 << false;
    QTest::newRow("no host") << "http://:8080" << 0 << QString() << 0 << true;
    QTest::newRow("port out of range") << "http://proxy.example:99999" << 0 << QString() << 0 << true;
    QTest::newRow("space in the host") << "http://proxy example:8080" << 0 << QString() << 0 << true;
}

void TestUpdateEngine::proxy()
{
    QFETCH(QString, text);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, fatal);

    QVERIFY(writeFile(stateFile(), "[update]\nproxy=\"" + text.toUtf8() + "\"\n"));
    ManualTaskEngine engine(&m_Configuration);
    QSignalSpy fatalSpy(&engine, &UpdateEngine::fatalError);
    if (!fatal) {
        const QNetworkProxy proxy = engine.networkAccessManager()->proxy();
        QCOMPARE(int(proxy.type()), type);
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty() && proxy.password().isEmpty());
        return;
    }
    // Reported from the event loop, so that the window, connected after construction, sees it.
    QCOMPARE(fatalSpy.count(), 0);
    QVERIFY(fatalSpy.wait(5000));
    QCOMPARE(fatalSpy.count(), 1);
    QCOMPARE(fatalSpy.at(0).at(0).toString(), QStringLiteral("'%1' is an invalid proxy specification").arg(text));
}

void TestUpdateEngine::stepOneSuccessKeepsTheSessionForStepTwo()
{
    QVERIFY(writeFile(stateFile(), "[update]\nstreams=2\n"));
    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    QCOMPARE(engine.state(), int(UpdateEngine::RUNNING));
    QVERIFY(engine.task);
    engine.task->finish();

    QCOMPARE(engine.state(), int(UpdateEngine::FINISHED));
    QVERIFY(!engine.isSessionActive());
    QCOMPARE(log.events.mid(log.events.size() - 3),
             (QStringList{"message Update successfully finished", "downloadProgress 0 0 0 0", "updateFinished"}));
    // The new updater and its state file copy live in the session directory; the installation keeps
    // the record until step two has succeeded.
    QVERIFY(QFileInfo(newSessionDir()).isDir());
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    QCOMPARE(dir, newSessionDir());
    QCOMPARE(groupValue(stateFile(), "update/streams"), QStringLiteral("2"));
    QTRY_VERIFY(engine.task.isNull());
}

void TestUpdateEngine::stepTwoSuccessEndsTheSession_data()
{
    QTest::addColumn<QByteArray>("installIniOthers"); // the installation's update.ini besides its session
    QTest::addColumn<bool>("installIniStays");

    QTest::newRow("user settings stay") << QByteArray("[update]\nproxy=\"http://proxy.example:3128\"\n") << true;
    QTest::newRow("nothing else: the file goes") << QByteArray() << false;
}

void TestUpdateEngine::stepTwoSuccessEndsTheSession()
{
    QFETCH(QByteArray, installIniOthers);
    QFETCH(bool, installIniStays);

    // Step two runs from the session directory, where step one put the new updater and its state file.
    const QString session = newSessionDir();
    const QString install = m_Dirs->program();
    const QByteArray record = "[current]\nversion=7\ndir=" + session.toUtf8() + "\nvt3dir=" + install.toUtf8() +
                              "\ntype=update_linux_amd64\n";
    QVERIFY(writeFile(stateFile(), installIniOthers + record));
    QVERIFY(writeFile(session + "/update.ini", QByteArray(record).replace("update_linux", "client_linux")));
    QVERIFY(writeFile(session + "/update", "new updater"));
    QVERIFY(writeFile(session + "/lib/libclient.so", "downloaded"));
    ProgramDirectory::setPath(session);
    m_Configuration.m_ClientUpdate = 1;
    m_Configuration.m_ClientType = QStringLiteral("client_linux_amd64");

    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(m_Configuration.m_TempDir, session);
    QCOMPARE(m_Configuration.m_InstallDir, install);
    QVERIFY(engine.startUpdate());
    engine.task->finish();

    QCOMPARE(engine.state(), int(UpdateEngine::FINISHED));
    QVERIFY(!QFileInfo::exists(session));
    const QString installIni = install + "/update.ini";
    QCOMPARE(QFileInfo::exists(installIni), installIniStays);
    if (installIniStays) {
        QSettings settings(installIni, QSettings::IniFormat);
        QVERIFY(!settings.childGroups().contains(QStringLiteral("current")));
        QCOMPARE(settings.value("update/proxy").toString(), QStringLiteral("http://proxy.example:3128"));
    }
    QCOMPARE(log.events.mid(log.events.size() - 5),
             (QStringList{"message Remove temporary files...", "message Temporary files removed.",
                          "message Update successfully finished", "downloadProgress 0 0 0 0", "updateFinished"}));
}

void TestUpdateEngine::unsuccessfulRunKeepsTheSession_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<QStringList>("lastEvents");

    QTest::newRow("failed: the error was relayed, nothing added")
        << false << QStringList{"error Download failed", "downloadProgress 0 0 0 0", "updateCanceled"};
    QTest::newRow("cancelled by the user")
        << true << QStringList{"message User aborted update", "downloadProgress 0 0 0 0", "updateCanceled"};
}

void TestUpdateEngine::unsuccessfulRunKeepsTheSession()
{
    QFETCH(bool, byUser);
    QFETCH(QStringList, lastEvents);

    ManualTaskEngine engine(&m_Configuration);
    EngineEventLog log(&engine);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    if (byUser) {
        engine.cancelUpdate();
    } else {
        emit engine.task->error(QStringLiteral("Download failed"));
        engine.task->fail();
    }

    QCOMPARE(engine.state(), int(UpdateEngine::CANCELED));
    QCOMPARE(log.events.mid(log.events.size() - 3), lastEvents);
    // The next start continues the session.
    QVERIFY(QFileInfo(newSessionDir()).isDir());
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    QCOMPARE(dir, newSessionDir());

    engine.resetAfterCancel();
    QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    QTRY_VERIFY(engine.task.isNull());
}

void TestUpdateEngine::pollRelaysDownloadFigures()
{
    ManualTaskEngine engine(&m_Configuration);
    QSignalSpy spy(&engine, &UpdateEngine::downloadProgress);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    engine.task->done = 12300000;
    engine.task->total = 45600000;
    engine.task->bytesPerSecond = 2100000;
    engine.task->isDownloading = true;

    QVERIFY(spy.wait(5000));
    QCOMPARE(engine.task->polls, 1);
    const QList<QVariant> figures = spy.takeFirst();
    QCOMPARE(figures.at(0).value<quint64>(), quint64(12300000));
    QCOMPARE(figures.at(1).value<quint64>(), quint64(45600000));
    QCOMPARE(figures.at(2).value<quint64>(), quint64(2100000));
    QCOMPARE(figures.at(3).toBool(), true);
    // Polled again a second later: the clock of the downloads' stall detection keeps running.
    QVERIFY(spy.wait(5000));
    QCOMPARE(engine.task->polls, 2);
}

void TestUpdateEngine::cancelOutsideARunDoesNothing()
{
    ManualTaskEngine engine(&m_Configuration);
    engine.cancelUpdate();
    QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    QVERIFY(engine.initialize());
    engine.cancelUpdate();
    QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
    QVERIFY(engine.startUpdate());
    QCOMPARE(engine.task->cancelCalls, 0);
    engine.task->finish();
    engine.cancelUpdate();
    QCOMPARE(engine.state(), int(UpdateEngine::FINISHED));
}

QTEST_GUILESS_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
