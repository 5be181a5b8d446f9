#include "updateinidata.h"

#include "directorywatch.h"
#include "installnames.h"
#include "programdirectory.h"
#include "readonlydirguard.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/resource.h>

namespace {
using TestFiles::writeFile;

// Lets no file of this process grow past the given size while it lives, like a full disk: a write
// beyond it fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_Old);
        const struct rlimit limit = {bytes, m_Old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit m_Old = {};
    void (*m_OldHandler)(int) = nullptr;
};
} // namespace

class TestUpdateIniData : public QObject {
    Q_OBJECT

private:
    // A fresh program directory for every test and row: the settings class caches files by path and
    // would not notice a rewrite of equal size within the same millisecond.
    std::unique_ptr<QTemporaryDir> m_Program;
    QTemporaryDir m_Session; // an existing directory for "dir"
    QString stateFile() const { return m_Program->filePath(QStringLiteral("update.ini")); }

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void roundTrip_data();
    void roundTrip();
    void invalidGroup_data();
    void invalidGroup();
    void getWritesOnlyRequestedOutputs();
    void modifyPreservesOtherGroups();
    void garbledFileHealsOnTheNextWrite();
    void garbledFileThatCannotBeWrittenFails_data();
    void garbledFileThatCannotBeWrittenFails();
    void modifyReportsAnUnwritableFile();
    void modifyTempIni();
    void modifyTempIniWithoutSession();
    void removeSession_data();
    void removeSession();
    void writesCreateOnlyMarkedNames_data();
    void writesCreateOnlyMarkedNames();
};

void TestUpdateIniData::initTestCase()
{
    QVERIFY(m_Session.isValid());
}

void TestUpdateIniData::init()
{
    m_Program.reset(new QTemporaryDir);
    QVERIFY(m_Program->isValid());
    ProgramDirectory::setPath(m_Program->path());
}

void TestUpdateIniData::cleanupTestCase()
{
    ProgramDirectory::setPath(QString());
}

void TestUpdateIniData::roundTrip_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("vt3dir");
    QTest::addColumn<QString>("type");

    QTest::newRow("first step") << 17 << QStringLiteral("/opt/vantorel 3") << QStringLiteral("update_linux_amd64");
    QTest::newRow("empty vt3dir is valid") << 5 << QString() << QStringLiteral("client_linux_amd64");
    QTest::newRow("version 0") << 0 << QStringLiteral("/i") << QStringLiteral("t");
    QTest::newRow("negative version") << -3 << QStringLiteral("/i") << QStringLiteral("t");
    QTest::newRow("characters the INI form escapes")
        << 9 << QStringLiteral("/i;x=y,\"q\"/ü\\[g]") << QStringLiteral("a=b;c");
}

void TestUpdateIniData::roundTrip()
{
    QFETCH(int, version);
    QFETCH(QString, vt3dir);
    QFETCH(QString, type);

    QVERIFY(UpdateIniData::modify(version, m_Session.path(), vt3dir, type));
    int gotVersion = -1000;
    QString gotType, gotDir, gotVt3dir = QStringLiteral("untouched");
    QVERIFY(UpdateIniData::get(&gotVersion, &gotType, &gotDir, &gotVt3dir));
    QCOMPARE(gotVersion, version);
    QCOMPARE(gotType, type);
    QCOMPARE(gotDir, m_Session.path());
    QCOMPARE(gotVt3dir, vt3dir);
}

void TestUpdateIniData::invalidGroup_data()
{
    QTest::addColumn<QByteArray>("content"); // %DIR% stands for an existing directory
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("no group current") << QByteArray("[update]\nproxy=x\n");
    QTest::newRow("version not a number") << QByteArray("[current]\nversion=12a\ndir=%DIR%\nvt3dir=/i\ntype=t\n");
    QTest::newRow("version missing") << QByteArray("[current]\ndir=%DIR%\nvt3dir=/i\ntype=t\n");
    QTest::newRow("type empty") << QByteArray("[current]\nversion=3\ndir=%DIR%\nvt3dir=/i\ntype=\n");
    QTest::newRow("dir empty") << QByteArray("[current]\nversion=3\ndir=\nvt3dir=/i\ntype=t\n");
    QTest::newRow("dir gone") << QByteArray("[current]\nversion=3\ndir=%DIR%/gone\nvt3dir=/i\ntype=t\n");
    QTest::newRow("keys in another group") << QByteArray("[Current]\nversion=3\ndir=%DIR%\ntype=t\n");
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\x13[current\nversion\n=\n", 21);
}

void TestUpdateIniData::invalidGroup()
{
    QFETCH(QByteArray, content);
    if (!content.isNull())
        QVERIFY(writeFile(stateFile(), content.replace("%DIR%", m_Session.path().toUtf8())));

    int version = -1;
    QString type = QStringLiteral("t0"), dir = QStringLiteral("d0"), vt3dir = QStringLiteral("v0");
    QVERIFY(!UpdateIniData::get(&version, &type, &dir, &vt3dir));
    // Outputs stay as they were.
    QCOMPARE(version, -1);
    QCOMPARE(type, QStringLiteral("t0"));
    QCOMPARE(dir, QStringLiteral("d0"));
    QCOMPARE(vt3dir, QStringLiteral("v0"));
}

void TestUpdateIniData::getWritesOnlyRequestedOutputs()
{
    QVERIFY(UpdateIniData::modify(4, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    QCOMPARE(dir, m_Session.path());
}

void TestUpdateIniData::modifyPreservesOtherGroups()
{
    writeFile(stateFile(), "[update]\nproxy=http://proxy.example:3128\nstreams=3\n"
                           "[Channel]\nalpha=http://alpha.example/\nalphaRevno=42\n"
                           "[current]\nversion=1\ndir=/old\nvt3dir=/old\ntype=old\nextra=kept\n");
    QVERIFY(UpdateIniData::modify(8, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));

    QSettings settings(stateFile(), QSettings::IniFormat);
    QCOMPARE(settings.value("update/proxy").toString(), QStringLiteral("http://proxy.example:3128"));
    QCOMPARE(settings.value("update/streams").toInt(), 3);
    QCOMPARE(settings.value("Channel/alpha").toString(), QStringLiteral("http://alpha.example/"));
    QCOMPARE(settings.value("Channel/alphaRevno").toInt(), 42);
    QCOMPARE(settings.value("current/extra").toString(), QStringLiteral("kept"));
    QCOMPARE(settings.value("current/version").toInt(), 8);
}

void TestUpdateIniData::garbledFileHealsOnTheNextWrite()
{
    // A hand-edited file with a line the settings class cannot parse holds no session. The write keeps
    // everything that could be read and drops the unreadable line; a garbled file must not stop the
    // update, so the write counts as a success once the session reads back.
    writeFile(stateFile(), "[update]\nproxy=http://proxy.example:3128\nthis line has no equals sign\n"
                           "[current]\nversion=3\n");
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    QVERIFY(UpdateIniData::modify(8, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));

    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    QCOMPARE(version, 8);
    QSettings settings(stateFile(), QSettings::IniFormat);
    QCOMPARE(settings.value("update/proxy").toString(), QStringLiteral("http://proxy.example:3128"));
    QCOMPARE(settings.status(), QSettings::NoError);
}

void TestUpdateIniData::garbledFileThatCannotBeWrittenFails_data()
{
    QTest::addColumn<bool>("diskFull"); // else the file and its directory are read-only
    QTest::newRow("disk full") << true;
    QTest::newRow("read-only") << false;
}

void TestUpdateIniData::garbledFileThatCannotBeWrittenFails()
{
    // Both the old content and the write have a problem: the failed write must not pass for a healed
    // file.
    QFETCH(bool, diskFull);
    const QByteArray garbled = "[current]\nthis line has no equals sign\n";
    writeFile(stateFile(), garbled);
    if (diskFull) {
        FileSizeLimit limit(64); // the new content is longer
        QVERIFY(!UpdateIniData::modify(8, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    } else {
        QVERIFY(QFile::setPermissions(stateFile(), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        ReadOnlyDirGuard guard(m_Program->path());
        if (!guard.blocksWrites())
            QSKIP("permissions do not stop this user from writing");
        QVERIFY(!UpdateIniData::modify(8, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    }
    QCOMPARE(TestFiles::readFile(stateFile()), garbled);
}

void TestUpdateIniData::modifyReportsAnUnwritableFile()
{
    // The path of the state file is taken by a directory: nothing can be written there.
    QVERIFY(QDir().mkdir(stateFile()));
    QVERIFY(!UpdateIniData::modify(8, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    QVERIFY(QDir().rmdir(stateFile()));
}

void TestUpdateIniData::modifyTempIni()
{
    QVERIFY(writeFile(stateFile(), "[update]\nstreams=3\nproxy=\"http://proxy.example:8080\"\n"
                                   "[Channel]\nalpha=http://alpha.example/\nalphaRevno=42\n"));
    // A copy left by an interrupted run: its settings are replaced, not merged.
    QVERIFY(writeFile(m_Session.filePath(QStringLiteral("update.ini")), "[update]\nstale=1\n[Channel]\nbeta=true\n"));
    QVERIFY(
        UpdateIniData::modify(11, m_Session.path(), QStringLiteral("/opt/vt3"), QStringLiteral("update_linux_amd64")));
    QVERIFY(UpdateIniData::modifyTempIni(m_Session.path()));

    QSettings copy(m_Session.filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    QCOMPARE(copy.value("current/version").toInt(), 11);
    QCOMPARE(copy.value("current/dir").toString(), m_Session.path());
    QCOMPARE(copy.value("current/vt3dir").toString(), QStringLiteral("/opt/vt3"));
    QCOMPARE(copy.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
    // Step two uses the same proxy, number of downloads and channel as step one.
    QCOMPARE(copy.value("update/streams").toInt(), 3);
    QCOMPARE(copy.value("update/proxy").toString(), QStringLiteral("http://proxy.example:8080"));
    QCOMPARE(copy.value("Channel/alpha").toString(), QStringLiteral("http://alpha.example/"));
    QCOMPARE(copy.value("Channel/alphaRevno").toInt(), 42);
    QVERIFY(!copy.contains("update/stale"));
    QVERIFY(!copy.contains("Channel/beta"));
    // The original keeps its type.
    QString type;
    QVERIFY(UpdateIniData::get(nullptr, &type, nullptr, nullptr));
    QCOMPARE(type, QStringLiteral("update_linux_amd64"));
    QFile::remove(m_Session.filePath(QStringLiteral("update.ini")));
}

void TestUpdateIniData::modifyTempIniWithoutSession()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(!UpdateIniData::modifyTempIni(temp.path()));
    QVERIFY(!QFileInfo::exists(temp.filePath(QStringLiteral("update.ini"))));
}

void TestUpdateIniData::removeSession_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<bool>("fileStays");
    QTest::addColumn<QStringList>("groupsAfter");

    QTest::newRow("other groups stay") << QByteArray(
                                              "[update]\nstreams=3\n[current]\nversion=1\ndir=/d\n[Channel]\nbeta=1\n")
                                       << true << QStringList{"Channel", "update"};
    QTest::newRow("only the session: the file goes")
        << QByteArray("[current]\nversion=1\ndir=/d\n") << false << QStringList();
    QTest::newRow("no session: untouched") << QByteArray("[update]\nstreams=3\n") << true << QStringList{"update"};
    QTest::newRow("no file") << QByteArray() << false << QStringList();
}

void TestUpdateIniData::removeSession()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, fileStays);
    QFETCH(QStringList, groupsAfter);
    if (!content.isEmpty())
        QVERIFY(writeFile(stateFile(), content));

    QVERIFY(UpdateIniData::removeSession(stateFile()));
    QCOMPARE(QFileInfo::exists(stateFile()), fileStays);
    QStringList groups = QSettings(stateFile(), QSettings::IniFormat).childGroups();
    groups.sort();
    QCOMPARE(groups, groupsAfter);
}

void TestUpdateIniData::writesCreateOnlyMarkedNames_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("modify") << QStringLiteral("modify");
    QTest::newRow("modifyTempIni") << QStringLiteral("modifyTempIni");
    QTest::newRow("removeSession, other groups stay") << QStringLiteral("removeSession");
}

void TestUpdateIniData::writesCreateOnlyMarkedNames()
{
    // A crash can stop a write at any moment. Whatever the write had put beside the state file by then
    // must carry the updater's leftover marker: the next successful update removes exactly those names
    // from the installation, and nothing else. The one exception is the lock that every writer of the
    // file through the settings class shares; the next writer takes over a lock whose owner is gone.
    QFETCH(QString, operation);
    QVERIFY(writeFile(stateFile(), "[update]\nstreams=3\n"));
    QVERIFY(UpdateIniData::modify(4, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    const QString dir = operation == QLatin1String("modifyTempIni") ? m_Session.path() : m_Program->path();
    DirectoryWatch watch(dir);
    QVERIFY(watch.isValid());

    if (operation == QLatin1String("modify"))
        QVERIFY(UpdateIniData::modify(5, m_Session.path(), QStringLiteral("/i"), QStringLiteral("t")));
    else if (operation == QLatin1String("modifyTempIni"))
        QVERIFY(UpdateIniData::modifyTempIni(m_Session.path()));
    else
        QVERIFY(UpdateIniData::removeSession(stateFile()));

    const QStringList names = watch.appearedNames();
    QVERIFY(names.contains(QStringLiteral("update.ini")));
    for (const QString &name : names)
        QVERIFY2(name == QLatin1String("update.ini") || name == QLatin1String("update.ini.lock") ||
                     InstallNames::isLeftover(name),
                 qPrintable(name));
    // Nothing of the write is left, and the file holds what it should.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("update.ini")});
    QSettings settings(dir + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(settings.value("update/streams").toInt(), 3);
    QFile::remove(m_Session.filePath(QStringLiteral("update.ini")));
}

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
