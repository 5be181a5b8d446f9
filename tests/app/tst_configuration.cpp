/*
 * Exercises the updater's Configuration class with Qt Test: command-line parsing, channel choice
 * from update.ini files, directory and server addresses taken from the environment, update
 * settings, temporary directory choice and creation, startup, and handling of the version server's
 * reply. Before every test function and data row, init builds fresh program and config directories
 * inside a new scratch directory, registers them through ProgramDirectory and the config-directory
 * variable, and clears the static download base. RecordingConfiguration counts version queries
 * instead of sending them, so parsing can be checked without a network. Most temp directory tests
 * point TMPDIR at a private temporary directory and unset it at their end. Results are read from
 * Configuration's members and from its ready and fatalError signals, caught with QSignalSpy.
 */
#include "configuration.h"

#include "otheruser.h"
#include "programdirectory.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {
// Records version queries instead of sending them, so that no request leaves the test.
class RecordingConfiguration : public Configuration {
public:
    // Incremented once per startVersionQuery call; commandLine expects 1 when a row asks the
    // server and 0 otherwise.
    int queries = 0;

protected:
    // Only counting happens here, so no reply ever arrives, and isReady can only reflect what
    // parsing itself decided.
    void startVersionQuery() override { ++queries; }
};

using TestFiles::writeFile;

// Returns the permission, setuid, setgid and sticky bits of path, for example 0700 for a private
// directory, or -1 when stat fails. stat follows symbolic links, so a link reports its target's
// mode.
int modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The 07777 mask drops the file-type bits, which leaves a value that can be compared directly
    // with octal modes such as 0700.
    return static_cast<int>(st.st_mode & 07777);
}

// Restores the process umask when a test ends, whichever way it ends.
class UmaskGuard {
public:
    // umask installs the new mask and returns the old one, which is kept so the destructor can put
    // it back.
    explicit UmaskGuard(mode_t mask) : m_Previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_Previous); }

private:
    mode_t m_Previous;
};

// Put into the environment by initTestCase; the channel rows expect exactly this value, trailing
// slash included, as the download base for stable and beta.
const QString defaultBase = QStringLiteral("http://files.test.example/client/");
} // namespace

class TestConfiguration : public QObject {
    Q_OBJECT

private:
    // Fresh directories for every test and row: the settings class caches files by path and would
    // not notice a rewrite of equal size within the same millisecond.
    std::unique_ptr<QTemporaryDir> m_Scratch;
    // Both paths are made by init inside m_Scratch. The program directory holds the installation's
    // update.ini, and the config directory holds the user's.
    QString m_ProgramDir;
    QString m_ConfigDir;
    // The rows of channel show that this file is consulted before programIni.
    QString configIni() const { return m_ConfigDir + QStringLiteral("/update.ini"); }
    // readUpdateSettings reads only this file; channel falls back to it when the config file is
    // absent.
    QString programIni() const { return m_ProgramDir + QStringLiteral("/update.ini"); }

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void commandLine_data();
    void commandLine();
    void channel_data();
    void channel();
    void configDirectory_data();
    void configDirectory();
    void serverUrlsFollowTheEnvironment();
    void readUpdateSettings_data();
    void readUpdateSettings();
    void chooseTempDirTakesTheNextFreeNumber();
    void createTempDirIsPrivateWhateverTheUmask();
    void createTempDirTakenMeanwhile();
    void chooseTempDirLeavesWhatAnotherUserMadeFirst();
    void chooseTempDirFailure_data();
    void chooseTempDirFailure();
    void initalizeStart();
    void updateAvailable_data();
    void updateAvailable();
    void emptyVersionReplyEndsTheEventLoopWithZero();
};

void TestConfiguration::initTestCase()
{
    // Set once for the whole case, so the download base used by default is known to the channel
    // rows.
    qputenv("VT3_DOWNLOAD_BASE_URL", defaultBase.toUtf8());
}

void TestConfiguration::cleanupTestCase()
{
    // Empties the path set by init, so it no longer names a scratch directory.
    ProgramDirectory::setPath(QString());
}

void TestConfiguration::init()
{
    // reset deletes the previous scratch directory, which removes its contents with it, before a
    // new one is made.
    m_Scratch.reset(new QTemporaryDir);
    QVERIFY(m_Scratch->isValid());
    m_ProgramDir = m_Scratch->filePath(QStringLiteral("program"));
    m_ConfigDir = m_Scratch->filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(m_ProgramDir));
    QVERIFY(QDir().mkpath(m_ConfigDir));
    // Registers the program directory so that programIni and the installation directory used by
    // initalizeStart resolve into the scratch tree.
    ProgramDirectory::setPath(m_ProgramDir);
    // Without a trailing separator: configDirectory adds it.
    qputenv("VT3_CONFIG_DIR", m_ConfigDir.toUtf8());
    // downloadBaseUrl is static and is written by getUpdateChannel; clearing it keeps one row's
    // result from leaking into the next.
    Configuration::downloadBaseUrl.clear();
}

void TestConfiguration::commandLine_data()
{
    // Config-directory update.ini content; null means no file is written.
    QTest::addColumn<QByteArray>("channelIni");
    QTest::addColumn<QStringList>("args");
    // ok is the expected return value of parseCommandLineOptions. clientUpdate is 1 only when
    // --clientupdate stands at args[1].
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");
    // queryStarted says whether a version query is expected. fatal holds the expected fatalError
    // text, or is empty when no error is expected.
    QTest::addColumn<bool>("queryStarted");
    QTest::addColumn<QString>("fatal");

    // A null array, so commandLine writes no update.ini for these rows.
    const QByteArray none;
    // alpha42 pins alpha revision 42, while alphaUnpinned names only an alpha address.
    const QByteArray alpha42("[Channel]\nalpha=http://alpha.example/x\nalphaRevno=42\n");
    const QByteArray alphaUnpinned("[Channel]\nalpha=http://alpha.example/x\n");
    // step1 is the type expected without --clientupdate, and step2 the type expected with it.
    // client has the same text as step2 but is passed as an argument.
    const QString step1 = QStringLiteral("update_linux_amd64");
    const QString step2 = QStringLiteral("client_linux_amd64");
    const QString client = QStringLiteral("client_linux_amd64");
    // Stands at args[0] as the program name; no row checks it.
    const QString p = QStringLiteral("update");

    // Only exactly two arguments after the optional switch count as type and version; zero, one or
    // three leave the default type and start a query.
    QTest::newRow("no arguments: default type, version asked")
        << none << QStringList{p} << true << 0 << step1 << 0 << QString() << true << QString();
    QTest::newRow("one argument that is not a switch: like none")
        << none << QStringList{p, "client_linux_amd64"} << true << 0 << step1 << 0 << QString() << true << QString();
    QTest::newRow("three plain arguments: like none")
        << none << QStringList{p, "a", "1", "x"} << true << 0 << step1 << 0 << QString() << true << QString();
    QTest::newRow("type and version") << none << QStringList{p, client, "17"} << true << 0 << client << 17 << QString()
                                      << false << QString();
    // An explicit version 0 ends parsing ready without a query, while the --clientupdate row with
    // version 0 further down asks the server.
    QTest::newRow("type and version 0: no query, ready at once")
        << none << QStringList{p, client, "0"} << true << 0 << client << 0 << QString() << false << QString();
    QTest::newRow("other type passed on unchanged") << none << QStringList{p, "whatever_type", "3"} << true << 0
                                                    << "whatever_type" << 3 << QString() << false << QString();
    // Blanks around the number and a leading plus sign are accepted, giving 17 and 5.
    QTest::newRow("version with surrounding blanks")
        << none << QStringList{p, client, " 17 "} << true << 0 << client << 17 << QString() << false << QString();
    QTest::newRow("version with a plus sign")
        << none << QStringList{p, client, "+5"} << true << 0 << client << 5 << QString() << false << QString();
    // The whole text must be a number that fits in an int; otherwise parsing fails, the version
    // stays 0 and the message quotes the text in parentheses.
    QTest::newRow("version not a number") << none << QStringList{p, client, "abc"} << false << 0 << client << 0
                                          << QString() << false << "Invalid version nr (abc)";
    QTest::newRow("version with trailing text") << none << QStringList{p, client, "12a"} << false << 0 << client << 0
                                                << QString() << false << "Invalid version nr (12a)";
    // This value is larger than the int maximum of 2147483647.
    QTest::newRow("version beyond int") << none << QStringList{p, client, "99999999999"} << false << 0 << client << 0
                                        << QString() << false << "Invalid version nr (99999999999)";
    QTest::newRow("empty version") << none << QStringList{p, client, ""} << false << 0 << client << 0 << QString()
                                   << false << "Invalid version nr ()";
    // A switch is recognised only as args[1]; at args[2] it is taken as the version text and
    // rejected.
    QTest::newRow("switch only counts at position 1")
        << none << QStringList{p, client, "--clientupdate"} << false << 0 << client << 0 << QString() << false
        << "Invalid version nr (--clientupdate)";
    // The uppercase spelling is not a switch, so it behaves like one plain argument.
    QTest::newRow("switches are case-sensitive")
        << none << QStringList{p, "--CLIENTUPDATE"} << true << 0 << step1 << 0 << QString() << true << QString();
    QTest::newRow("--clientupdate alone: second step, version asked")
        << none << QStringList{p, "--clientupdate"} << true << 1 << step2 << 0 << QString() << true << QString();
    QTest::newRow("--nouser alone: first step")
        << none << QStringList{p, "--nouser"} << true << 0 << step1 << 0 << QString() << true << QString();
    // A switch followed by a single argument ignores that argument and still asks the server.
    QTest::newRow("--nouser with one argument: it is ignored")
        << none << QStringList{p, "--nouser", "x"} << true << 0 << step1 << 0 << QString() << true << QString();
    QTest::newRow("--clientupdate with one argument: it is ignored")
        << none << QStringList{p, "--clientupdate", "x"} << true << 1 << step2 << 0 << QString() << true << QString();
    QTest::newRow("--clientupdate, type and version") << none << QStringList{p, "--clientupdate", client, "9"} << true
                                                      << 1 << client << 9 << QString() << false << QString();
    // --nouser is consumed as a switch but keeps the first step, unlike --clientupdate.
    QTest::newRow("--nouser, type and version: first step") << none << QStringList{p, "--nouser", client, "9"} << true
                                                            << 0 << client << 9 << QString() << false << QString();
    // After --clientupdate, a fifth argument supplies the version text; the next row shows that
    // "#" stands for no text, leaving it empty.
    QTest::newRow("--clientupdate with version text") << none << QStringList{p, "--clientupdate", client, "9", "3.5.6"}
                                                      << true << 1 << client << 9 << "3.5.6" << false << QString();
    QTest::newRow("--clientupdate with # for an absent version text")
        << none << QStringList{p, "--clientupdate", client, "9", "#"} << true << 1 << client << 9 << QString() << false
        << QString();
    // Arguments after the version text are ignored.
    QTest::newRow("--clientupdate with more arguments than the form has")
        << none << QStringList{p, "--clientupdate", client, "9", "t", "extra"} << true << 1 << client << 9 << "t"
        << false << QString();
    QTest::newRow("--clientupdate, type and version 0: version asked")
        << none << QStringList{p, "--clientupdate", client, "0"} << true << 1 << client << 0 << QString() << true
        << QString();
    QTest::newRow("--clientupdate with invalid version")
        << none << QStringList{p, "--clientupdate", client, "x"} << false << 1 << client << 0 << QString() << false
        << "Invalid version nr (x)";
    // An alpha pin sets the version to 42 regardless of the command line, and the rows below show
    // that it also suppresses the query and the validation of the version argument.
    QTest::newRow("alpha pin wins over the command line")
        << alpha42 << QStringList{p, client, "41"} << true << 0 << client << 42 << QString() << false << QString();
    QTest::newRow("alpha pin: no query without arguments")
        << alpha42 << QStringList{p} << true << 0 << step1 << 42 << QString() << false << QString();
    QTest::newRow("alpha pin: the version argument is not even parsed")
        << alpha42 << QStringList{p, client, "abc"} << true << 0 << client << 42 << QString() << false << QString();
    QTest::newRow("alpha without pin: version asked")
        << alphaUnpinned << QStringList{p} << true << 0 << step1 << 0 << QString() << true << QString();
}

void TestConfiguration::commandLine()
{
    QFETCH(QByteArray, channelIni);
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(int, clientUpdate);
    QFETCH(QString, clientType);
    QFETCH(int, version);
    QFETCH(QString, versionString);
    QFETCH(bool, queryStarted);
    QFETCH(QString, fatal);

    // Only a null array skips the file; an empty but non-null array would still be written.
    if (!channelIni.isNull())
        QVERIFY(writeFile(configIni(), channelIni));

    RecordingConfiguration configuration;
    // The spies are attached before parsing so that signals emitted during it are counted.
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QSignalSpy readySpy(&configuration, &Configuration::ready);

    QCOMPARE(configuration.parseCommandLineOptions(args), ok);
    QCOMPARE(configuration.m_ClientUpdate, clientUpdate);
    QCOMPARE(configuration.m_ClientType, clientType);
    QCOMPARE(configuration.m_VersionNumber, version);
    QCOMPARE(configuration.m_VersionString, versionString);
    QCOMPARE(configuration.queries, queryStarted ? 1 : 0);
    // Ready at once exactly when the command line succeeded without asking the server.
    QCOMPARE(configuration.isReady(), ok && !queryStarted);
    // ready is never emitted while parsing, even when the configuration is ready at once, so
    // isReady is the only sign.
    QCOMPARE(readySpy.count(), 0);
    if (fatal.isEmpty()) {
        QCOMPARE(fatalSpy.count(), 0);
    } else {
        QCOMPARE(fatalSpy.count(), 1);
        // The first argument of the first emission is the message text.
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    }
}

void TestConfiguration::channel_data()
{
    QTest::addColumn<QByteArray>("configContent"); // null: no file
    QTest::addColumn<QByteArray>("programContent");
    // The rows use 0 for stable, 1 for beta and 2 for alpha.
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("version");
    // Expected value of the static Configuration::downloadBaseUrl after getUpdateChannel.
    QTest::addColumn<QString>("baseUrl");

    const QByteArray none;
    QTest::newRow("no update.ini: stable") << none << none << 0 << 0 << defaultBase;
    // A slash is appended to an alpha address that lacks one; the next row shows that an existing
    // slash is not doubled.
    QTest::newRow("config alpha, slash appended") << QByteArray("[Channel]\nalpha=http://alpha.example/a\n") << none
                                                  << 2 << 0 << QStringLiteral("http://alpha.example/a/");
    QTest::newRow("config alpha with slash, pinned")
        << QByteArray("[Channel]\nalpha=http://alpha.example/a/\nalphaRevno=42\n") << none << 2 << 42
        << QStringLiteral("http://alpha.example/a/");
    // A revision that does not parse gives 0, which overwrites the 99 preset by the test.
    QTest::newRow("alphaRevno not a number gives 0")
        << QByteArray("[Channel]\nalpha=http://alpha.example/a/\nalphaRevno=forty\n") << none << 2 << 0
        << QStringLiteral("http://alpha.example/a/");
    // With no config file, the program directory's file supplies the channel.
    QTest::newRow("install alpha") << none << QByteArray("[Channel]\nalpha=http://i.example/b\n") << 2 << 0
                                   << QStringLiteral("http://i.example/b/");
    // Beta is switched on by the values true, 1 or yes under either key spelling, beta or Beta;
    // either key alone is enough, as the row with beta=false and Beta=yes shows.
    QTest::newRow("config beta=true") << QByteArray("[Channel]\nbeta=true\n") << none << 1 << 0 << defaultBase;
    QTest::newRow("config Beta=1") << QByteArray("[Channel]\nBeta=1\n") << none << 1 << 0 << defaultBase;
    QTest::newRow("beta=false but Beta=yes")
        << QByteArray("[Channel]\nbeta=false\nBeta=yes\n") << none << 1 << 0 << defaultBase;
    // Both 0 and FALSE leave the channel stable.
    QTest::newRow("beta=0") << QByteArray("[Channel]\nbeta=0\n") << none << 0 << 0 << defaultBase;
    QTest::newRow("beta=FALSE") << QByteArray("[Channel]\nbeta=FALSE\n") << none << 0 << 0 << defaultBase;
    // Keys are case-sensitive, so an uppercase key is ignored.
    QTest::newRow("keys are case-sensitive: ALPHA is not alpha")
        << QByteArray("[Channel]\nALPHA=http://x.example/\n") << none << 0 << 0 << defaultBase;
    // alphaRevno affects only the alpha channel; beta keeps version 0.
    QTest::newRow("beta ignores a pinned revision")
        << QByteArray("[Channel]\nbeta=true\nalphaRevno=42\n") << none << 1 << 0 << defaultBase;
    // When both are present, alpha takes precedence over beta.
    QTest::newRow("alpha wins over beta") << QByteArray("[Channel]\nbeta=true\nalpha=http://a.example/\n") << none << 2
                                          << 0 << QStringLiteral("http://a.example/");
    // The installation's file can select beta too.
    QTest::newRow("install beta") << none << QByteArray("[Channel]\nbeta=true\n") << 1 << 0 << defaultBase;
    // Once the config file exists it is the only file read, even when it has no Channel group, so
    // the installation's alpha setting is ignored.
    QTest::newRow("config file found first, even without a channel")
        << QByteArray("[update]\nstreams=2\n") << QByteArray("[Channel]\nalpha=http://i.example/\n") << 0 << 0
        << defaultBase;
    // The sentinel DIR makes channel create a directory at the config update.ini path; that path
    // exists but cannot be read as settings, and the program file is still not consulted.
    QTest::newRow("config update.ini is a directory: unreadable, stable")
        << QByteArray("DIR") << QByteArray("[Channel]\nalpha=http://i.example/\n") << 0 << 0 << defaultBase;
    // The explicit length keeps the bytes after the embedded null in the array.
    QTest::newRow("garbled config file: stable")
        << QByteArray("\x00\x01\xff[Chan\nnel]\n==\n\"alpha\n", 24) << none << 0 << 0 << defaultBase;
}

void TestConfiguration::channel()
{
    QFETCH(QByteArray, configContent);
    QFETCH(QByteArray, programContent);
    QFETCH(int, channel);
    QFETCH(int, version);
    QFETCH(QString, baseUrl);

    // DIR is a sentinel for a directory in place of the file, not content to write.
    if (configContent == "DIR")
        QVERIFY(QDir().mkdir(configIni()));
    else if (!configContent.isNull())
        QVERIFY(writeFile(configIni(), configContent));
    if (!programContent.isNull())
        QVERIFY(writeFile(programIni(), programContent));

    Configuration configuration;
    // Both fields are preset to 99, so a row that expects 0 proves getUpdateChannel wrote the
    // value rather than leaving it alone.
    configuration.m_Channel = 99;
    configuration.m_VersionNumber = 99;
    configuration.getUpdateChannel();
    QCOMPARE(configuration.m_Channel, channel);
    QCOMPARE(configuration.m_VersionNumber, version);
    QCOMPARE(Configuration::downloadBaseUrl, baseUrl);
}

void TestConfiguration::configDirectory_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("expected");

    // A missing trailing separator is added, and an existing one is not doubled.
    QTest::newRow("without trailing separator") << QByteArray("/some/dir") << QStringLiteral("/some/dir/");
    QTest::newRow("with trailing separator") << QByteArray("/some/dir/") << QStringLiteral("/some/dir/");
    // Whether unset or empty, the variable falls back to a hidden directory under the home
    // directory.
    QTest::newRow("unset: the home directory") << QByteArray() << QDir::homePath() + QStringLiteral("/.vt3client/");
    QTest::newRow("empty: the home directory") << QByteArray("") << QDir::homePath() + QStringLiteral("/.vt3client/");
}

void TestConfiguration::configDirectory()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, expected);
    // A null array unsets the variable, while an empty but non-null one sets it to an empty value.
    if (variable.isNull())
        qunsetenv("VT3_CONFIG_DIR");
    else
        qputenv("VT3_CONFIG_DIR", variable);
    QCOMPARE(Configuration::configDirectory(), expected);
}

void TestConfiguration::serverUrlsFollowTheEnvironment()
{
    // Saved so that it can be restored at the end, because later channel rows expect the value set
    // in initTestCase.
    const QByteArray savedBase = qgetenv("VT3_DOWNLOAD_BASE_URL");
    qputenv("VT3_VERSION_SERVER_URL", "http://127.0.0.1:9/vt3-client-2");
    qputenv("VT3_DOWNLOAD_BASE_URL", "http://127.0.0.1:9/files");
    QCOMPARE(Configuration::versionServerUrl(), QStringLiteral("http://127.0.0.1:9/vt3-client-2"));
    // A slash is appended to the download base but not to the version server address.
    QCOMPARE(Configuration::defaultDownloadBaseUrl(), QStringLiteral("http://127.0.0.1:9/files/"));

    // Unset, the built-in addresses apply; both are plain HTTP with the fixed paths.
    qunsetenv("VT3_VERSION_SERVER_URL");
    qunsetenv("VT3_DOWNLOAD_BASE_URL");
    // With both variables unset, only the scheme and the trailing slash are checked, so the
    // built-in addresses themselves are not fixed by this test.
    QVERIFY(Configuration::versionServerUrl().startsWith(QLatin1String("http://")));
    QVERIFY(Configuration::defaultDownloadBaseUrl().startsWith(QLatin1String("http://")));
    QVERIFY(Configuration::defaultDownloadBaseUrl().endsWith(QLatin1Char('/')));
    // Restores the value for the tests that follow.
    qputenv("VT3_DOWNLOAD_BASE_URL", savedBase);
}

void TestConfiguration::readUpdateSettings_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QString>("proxy");
    // The rows expect 6 streams whenever the key is missing, 0, negative or not a number.
    QTest::addColumn<int>("streams");

    QTest::newRow("no file") << QByteArray() << QString() << 6;
    QTest::newRow("proxy and streams") << QByteArray("[update]\nproxy=http://proxy.example:8080\nstreams=3\n")
                                       << QStringLiteral("http://proxy.example:8080") << 3;
    QTest::newRow("streams 0") << QByteArray("[update]\nstreams=0\n") << QString() << 6;
    QTest::newRow("streams negative") << QByteArray("[update]\nstreams=-4\n") << QString() << 6;
    QTest::newRow("streams text") << QByteArray("[update]\nstreams=many\n") << QString() << 6;
    // Only keys in the update group count; here that group is empty, so both defaults apply.
    QTest::newRow("other groups ignored") << QByteArray("[current]\nstreams=2\nproxy=x\n[update]\n") << QString() << 6;
}

void TestConfiguration::readUpdateSettings()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, proxy);
    QFETCH(int, streams);
    if (!content.isNull())
        QVERIFY(writeFile(programIni(), content));

    Configuration configuration;
    // Stale presets show that readUpdateSettings resets the proxy to empty and the streams to 6
    // when nothing valid is read.
    configuration.m_Proxy = QStringLiteral("stale");
    configuration.m_Streams = 99;
    configuration.readUpdateSettings();
    QCOMPARE(configuration.m_Proxy, proxy);
    QCOMPARE(configuration.m_Streams, streams);
}

void TestConfiguration::chooseTempDirTakesTheNextFreeNumber()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // Candidate names are this stem followed by a decimal number.
    const QString stem = temp.path() + QStringLiteral("/vantorel_temp_");
    // Every kind of entry occupies its number: directory, file, dangling link, link to a directory.
    QVERIFY(QDir().mkdir(stem + "0"));
    QVERIFY(writeFile(stem + "1", "x"));
    // Dangling link: it occupies its number even though its target does not exist.
    QVERIFY(QFile::link(temp.path() + "/nowhere", stem + "2"));
    QVERIFY(QFile::link(temp.path(), stem + "3"));
    QVERIFY(QDir().mkdir(stem + "4"));
    // chooseTempDir looks in TMPDIR, so pointing it at this directory makes the numbering
    // predictable.
    qputenv("TMPDIR", temp.path().toUtf8());

    Configuration configuration;
    QVERIFY(configuration.chooseTempDir());
    // Numbers 0 to 4 are all taken, so 5 is the first free one.
    QCOMPARE(configuration.m_TempDir, stem + "5");
    // Only named: the session records it first.
    QVERIFY(!QFileInfo::exists(stem + "5"));
    // Preset to true so that the check below proves createTempDir clears it on success.
    bool taken = true;
    QVERIFY(configuration.createTempDir(&taken));
    QVERIFY(!taken);
    QVERIFY(QFileInfo(stem + "5").isDir());
    // 5 now exists, so a new choice moves on to 6.
    QVERIFY(configuration.chooseTempDir());
    QCOMPARE(configuration.m_TempDir, stem + "6");
    // Unset so that later tests, which set TMPDIR only when they need it, do not inherit this
    // directory.
    qunsetenv("TMPDIR");
}

void TestConfiguration::createTempDirIsPrivateWhateverTheUmask()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    qputenv("TMPDIR", temp.path().toUtf8());
    // 0277 would clear the owner's write and search bits from a mode given to mkdir, so expecting
    // 0700 under every mask shows the result does not depend on the umask.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        // Restores the mask at the end of each round, including when a QVERIFY returns early.
        UmaskGuard guard(mask);
        // The directories from earlier rounds stay, so each round takes the next number.
        Configuration configuration;
        bool taken = false;
        QVERIFY(configuration.chooseTempDir() && configuration.createTempDir(&taken));
        QCOMPARE(modeOf(configuration.m_TempDir), 0700);
    }
    qunsetenv("TMPDIR");
}

void TestConfiguration::createTempDirTakenMeanwhile()
{
    // Another installation's updater created the chosen name between the choice and the creation: the
    // caller chooses again, nothing is reported, and the other's directory is not touched.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    qputenv("TMPDIR", temp.path().toUtf8());
    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QVERIFY(configuration.chooseTempDir());
    // Writing a file inside the chosen path makes the name occupied before createTempDir runs.
    QVERIFY(writeFile(configuration.m_TempDir + "/theirs", "x"));
    bool taken = false;
    // On an existing name, createTempDir returns false and sets taken, but emits no fatalError.
    QVERIFY(!configuration.createTempDir(&taken));
    QVERIFY(taken);
    QCOMPARE(fatalSpy.count(), 0);
    // The other directory's file remains as its only file.
    QCOMPARE(QDir(configuration.m_TempDir).entryList(QDir::Files), QStringList{"theirs"});

    // Any other failure is fatal.
    configuration.m_TempDir = temp.filePath("missing/vantorel_temp_0");
    QVERIFY(!configuration.createTempDir(&taken));
    QVERIFY(!taken);
    QCOMPARE(fatalSpy.count(), 1);
    qunsetenv("TMPDIR");
}

void TestConfiguration::chooseTempDirLeavesWhatAnotherUserMadeFirst()
{
    // The test acts as a second user through OtherUser and is skipped where that is not possible.
    if (!OtherUser::available())
        QSKIP("needs root and setpriv to act as another user");
    QTemporaryDir temp;
    QTemporaryDir users;
    QVERIFY(temp.isValid() && users.isValid());
    QVERIFY(OtherUser::shareLikeTmp(temp.path()));
    const QString stem = temp.path() + QStringLiteral("/vantorel_temp_");
    // Another user guesses the next names: a directory anyone may write to, a link to a directory of
    // the user's, and a link to where the user's directory could be made.
    QVERIFY(OtherUser::run(QStringLiteral("mkdir"), {QStringLiteral("-m"), QStringLiteral("777"), stem + "0"}));
    QVERIFY(OtherUser::run(QStringLiteral("ln"), {QStringLiteral("-s"), users.path(), stem + "1"}));
    QVERIFY(OtherUser::run(QStringLiteral("ln"), {QStringLiteral("-s"), users.filePath("made"), stem + "2"}));
    qputenv("TMPDIR", temp.path().toUtf8());

    // TMPDIR now names a directory in which the other user has already taken numbers 0, 1 and 2.
    Configuration configuration;
    QVERIFY(configuration.chooseTempDir());
    bool taken = false;
    QVERIFY(configuration.createTempDir(&taken));
    qunsetenv("TMPDIR");
    // All three of the other user's entries are passed over, so number 3 is created.
    QCOMPARE(configuration.m_TempDir, stem + "3");
    QCOMPARE(modeOf(stem + "3"), 0700);
    // The other user still owns each entry, so none was removed or replaced.
    for (const char *taken : {"0", "1", "2"})
        QVERIFY(OtherUser::owns(stem + taken));
    // Nothing was created inside the world-writable directory, nor through the link into the
    // user's own directory.
    QVERIFY(QDir(stem + "0").isEmpty());
    QVERIFY(QDir(users.path()).isEmpty());
}

void TestConfiguration::chooseTempDirFailure_data()
{
    QTest::addColumn<bool>("tempExists");
    QTest::addColumn<QString>("fatal");
    // A TMPDIR that names no directory and a full range of candidates give different messages.
    QTest::newRow("TMPDIR names no directory") << false << "Unable to get temp directory.";
    QTest::newRow("all 1000 candidates taken") << true << "Unable to create temp directory.";
}

void TestConfiguration::chooseTempDirFailure()
{
    QFETCH(bool, tempExists);
    QFETCH(QString, fatal);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    if (tempExists) {
        // Files numbered 0 to 999 fill every candidate; the check below that 1000 was not created
        // shows the search stops at 999.
        for (int j = 0; j < 1000; ++j)
            QVERIFY(writeFile(temp.filePath(QStringLiteral("vantorel_temp_%1").arg(j)), QByteArray()));
        qputenv("TMPDIR", temp.path().toUtf8());
    } else {
        qputenv("TMPDIR", temp.filePath("missing").toUtf8());
    }

    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    // On failure the choice returns false, emits one fatalError and leaves m_TempDir empty.
    QVERIFY(!configuration.chooseTempDir());
    QCOMPARE(fatalSpy.count(), 1);
    QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    QVERIFY(configuration.m_TempDir.isEmpty());
    QVERIFY(!QFileInfo::exists(temp.filePath("vantorel_temp_1000")));

    // initalizeStart passes the failure on and leaves the installation directory unset.
    QVERIFY(!configuration.initalizeStart(QString(), QString()));
    QCOMPARE(fatalSpy.count(), 2);
    QVERIFY(configuration.m_InstallDir.isEmpty());
    qunsetenv("TMPDIR");
}

void TestConfiguration::initalizeStart()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    qputenv("TMPDIR", temp.path().toUtf8());

    Configuration continued;
    // Given paths are adopted exactly as passed.
    QVERIFY(continued.initalizeStart(QStringLiteral("/t/vantorel_temp_3"), QStringLiteral("/opt/vt3")));
    QCOMPARE(continued.m_TempDir, QStringLiteral("/t/vantorel_temp_3"));
    QCOMPARE(continued.m_InstallDir, QStringLiteral("/opt/vt3"));

    Configuration fresh;
    // With empty arguments, the temp directory is chosen under TMPDIR, starting at number 0 in an
    // empty directory, and the installation directory becomes the program directory set by init.
    QVERIFY(fresh.initalizeStart(QString(), QString()));
    QCOMPARE(fresh.m_TempDir, temp.path() + QStringLiteral("/vantorel_temp_0"));
    QCOMPARE(fresh.m_InstallDir, m_ProgramDir);
    qunsetenv("TMPDIR");
}

void TestConfiguration::updateAvailable_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("pinnedVersion");
    // Keyed by channel name, with a pair of the version number text and the display text.
    QTest::addColumn<UpdateVersions>("versions");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<QString>("fatal");

    UpdateVersions stableOnly;
    stableOnly.insert(QStringLiteral("stable"), qMakePair(QStringLiteral("5"), QStringLiteral("3.5.6")));
    UpdateVersions all = stableOnly;
    all.insert(QStringLiteral("beta"), qMakePair(QStringLiteral("6"), QStringLiteral("3.6 beta")));
    all.insert(QStringLiteral("alpha"), qMakePair(QStringLiteral("7"), QString()));
    UpdateVersions zero;
    zero.insert(QStringLiteral("stable"), qMakePair(QStringLiteral("0"), QStringLiteral("none")));
    UpdateVersions garbled;
    garbled.insert(QStringLiteral("stable"), qMakePair(QStringLiteral("x1"), QStringLiteral("t")));

    // Channels 0, 1 and 2 pick the stable, beta and alpha entries; alpha's empty display text is
    // kept as it is.
    QTest::newRow("stable") << 0 << 0 << all << true << 5 << "3.5.6" << QString();
    QTest::newRow("beta") << 1 << 0 << all << true << 6 << "3.6 beta" << QString();
    QTest::newRow("alpha with empty text") << 2 << 0 << all << true << 7 << QString() << QString();
    // A channel with no entry in the reply, or a channel value outside 0 to 2, gives the same
    // fatal message.
    QTest::newRow("channel missing from the reply")
        << 1 << 0 << stableOnly << false << 0 << QString() << "Update server returned no version";
    QTest::newRow("unknown channel value")
        << 7 << 0 << all << false << 0 << QString() << "Update server returned no version";
    // A reply version of 0 still counts as ready.
    QTest::newRow("version 0 is accepted") << 0 << 0 << zero << true << 0 << "none" << QString();
    // A number text that does not parse is quoted in parentheses in the message, and the version
    // stays 0.
    QTest::newRow("number text that does not parse")
        << 0 << 0 << garbled << false << 0 << QString() << "Update server returned invalid version nr (x1)";
    // A pinned alpha version is kept at 42 instead of the server's 7, while the display text still
    // comes from the reply.
    QTest::newRow("pinned alpha version stays, text from the server")
        << 2 << 42 << all << true << 42 << QString() << QString();
}

void TestConfiguration::updateAvailable()
{
    QFETCH(int, channel);
    QFETCH(int, pinnedVersion);
    QFETCH(UpdateVersions, versions);
    QFETCH(bool, ready);
    QFETCH(int, version);
    QFETCH(QString, versionString);
    QFETCH(QString, fatal);

    Configuration configuration;
    // Sets the state that getUpdateChannel would otherwise leave before a reply arrives.
    configuration.m_Channel = channel;
    configuration.m_VersionNumber = pinnedVersion;
    QSignalSpy readySpy(&configuration, &Configuration::ready);
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);

    // The reply is delivered by a direct call, so no network is involved.
    configuration.on_updateAvailable(versions);
    QCOMPARE(configuration.isReady(), ready);
    // ready is emitted once exactly when the reply makes the configuration ready.
    QCOMPARE(readySpy.count(), ready ? 1 : 0);
    QCOMPARE(configuration.m_VersionNumber, version);
    QCOMPARE(configuration.m_VersionString, versionString);
    QCOMPARE(fatalSpy.count(), fatal.isEmpty() ? 0 : 1);
    if (!fatal.isEmpty())
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
}

void TestConfiguration::emptyVersionReplyEndsTheEventLoopWithZero()
{
    // The reply of a failed query. Offscreen, the error box is reported on standard error instead of
    // waiting for a click; the event loop then ends with 0.
    Configuration configuration;
    QSignalSpy readySpy(&configuration, &Configuration::ready);
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    // Delivering the reply from a zero-delay timer means it arrives only once exec below is
    // running the event loop, which the handler is expected to end.
    QTimer::singleShot(0, &configuration, [&configuration] { configuration.on_updateAvailable(UpdateVersions()); });
    QTimer guard; // ends a loop that the reply failed to end, so the failure shows instead of a hang
    guard.setSingleShot(true);
    // An exit code of 99 makes the comparison below fail instead of letting the test hang.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    // Exit code 0 shows the reply handler itself ended the loop.
    QCOMPARE(QCoreApplication::exec(), 0);
    // An empty reply emits neither signal and leaves the configuration not ready.
    QCOMPARE(readySpy.count(), 0);
    QCOMPARE(fatalSpy.count(), 0);
    QVERIFY(!configuration.isReady());
}

// Creates a QCoreApplication without a GUI, which gives emptyVersionReplyEndsTheEventLoopWithZero
// an event loop to run.
QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
