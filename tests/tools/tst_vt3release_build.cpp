/*
 * Drives the build command of vt3-release as a child process and checks what it publishes.
 * initTestCase writes product versions v1 to v4 and a second key pair into m_Dir, and every later
 * test reads them, so it must run first; each test writes to an out- directory of its own. Failing
 * cases check the exit code, the message, and that the output tree is as it was before. Successful
 * builds go through verifyRelease, which unpacks, hashes and patches every delivered file to prove
 * an updater ends with the new version. Other tests cover rebuilds, an interrupted build, the
 * version reply, commands, deletions and notes.
 */
#include "checksigfunc.h"
#include "cryptohelper.h"
#include "protobufhelper.h"
#include "readonlydirguard.h"
#include "releasefixture.h"
#include "testfiles.h"
#include "testpaths.h"
#include "toolrunner.h"

#include "UpdateMessage.pb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using ReleaseFixture::applyPatch;
using ReleaseFixture::filesBelow;
using ReleaseFixture::readManifest;
using ReleaseFixture::sha512Hex;
using ReleaseFixture::unpack;
using TestFiles::readFile;
using TestFiles::writeFile;

namespace {
// File names of the two manifests in a built version folder. The client's lists the whole
// installation; the updater's lists only the updater's own files.
const QString ClientManifest = QStringLiteral("vt3_client_linux_amd64.ini");
const QString UpdaterManifest = QStringLiteral("update_linux_amd64.ini");
// Sections that hold commands and deletions rather than delivered files, so verifyRelease skips
// them.
const QStringList ReservedSections{"delete", "preinstall", "postinstall"};

// Tries the same unshare and read-only tmpfs mount that outputOnReadOnlyFileSystem needs. The
// mount exists only inside the probe's namespace, so dir is unchanged afterwards. The path is
// passed as $1 after the 'sh' that fills $0, so it needs no quoting inside the script.
bool canMountReadOnly(const QString &dir)
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        return false;
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {"-m", "sh", "-c", "mount -t tmpfs -o ro none \"$1\"", "sh", dir});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}
} // namespace

class TestVt3ReleaseBuild : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void badInput_data();
    void badInput();
    void unreadableDirectories_data();
    void unreadableDirectories();
    void outputOnReadOnlyFileSystem();
    void deliveredFilesGiveTheNewVersion();
    void patchesFromThreeEarlierVersions();
    void earlierReleaseFolderServesAsEarlierVersion();
    void buildingAgainChangesNothing();
    void changedInputRemakesOnlyWhatChanged();
    void versionReplyKeepsOtherChannels();
    void interruptedBuildLeavesAServableTree();
    void commandsAndDeletions();
    void notesOnWhatInstallationsWillMiss();

private:
    // For example, version(3) gives m_Dir/v3.
    QString path(const QString &name) const { return m_Dir.filePath(name); }
    QString version(int n) const { return path(QStringLiteral("v%1").arg(n)); }
    // Checks a built version folder the way the updater will use it: both manifests unpack and
    // verify with the updater's key check, every entry's digest and size describe the delivered
    // file, every delivered file unpacks or copies to the new version's file of its name, and
    // every patch turns each earlier version's file with the patch's source digest into it.
    void verifyRelease(const QString &folder, const QString &newDir, const QStringList &earlierDirs);

    // Holds the fixture versions, the extra key pair, all build output and the input files written
    // by the data functions.
    QTemporaryDir m_Dir;
};

// The tool must be built before anything else runs. The crypto helpers are set up once here,
// before any test checks signatures.
void TestVt3ReleaseBuild::initTestCase()
{
    QVERIFY(m_Dir.isValid());
    QVERIFY2(QFileInfo(TestPaths::binDir() + "/vt3-release").isExecutable(), "vt3-release is not built");
    CryptoHelper::initialize();
    // writeVersion(dir, n) writes product version n. The tests rely on what differs between
    // versions, such as gone.txt and gonedir, which version 2 no longer has.
    for (int n = 1; n <= 4; ++n)
        QVERIFY(ReleaseFixture::writeVersion(version(n), n));
    // A key pair that is not the updater's.
    const ToolRunner::Run keygen =
        ToolRunner::runTool("vt3-release", {"keygen", path("other-private.der"), path("other-public.der")});
    // This pair feeds the 'key of another updater' and 'key without the named public key' rows of
    // badInput.
    QCOMPARE(keygen.exitCode, 0);
}

// Each row gives the arguments, the exit code, and text expected on stdout when the code is 0 or
// on stderr otherwise; 64 marks a mistake on the command line.
void TestVt3ReleaseBuild::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");

    // The four options that build requires. None of the named paths exist, and the rows expect the
    // command line to be rejected regardless.
    const QStringList required{"--version", "2", "--version-text", "2.0", "--out", "out", "--key", "k.der"};
    QTest::newRow("--help") << QStringList{"build", "--help"} << 0 << "--updater-file GLOB";
    QTest::newRow("no NEW_DIR") << QStringList{"build"} + required << 64 << "build needs NEW_DIR";
    QTest::newRow("two NEW_DIRs") << QStringList{"build", "a", "b"} + required << 64
                                  << "build takes one NEW_DIR, got 2";
    QTest::newRow("no version") << QStringList{"build", "a", "--version-text", "x", "--out", "o", "--key", "k"} << 64
                                << "build needs --version N";
    QTest::newRow("no version text") << QStringList{"build", "a", "--version", "2", "--out", "o", "--key", "k"} << 64
                                     << "build needs --version-text TEXT";
    QTest::newRow("no output") << QStringList{"build", "a", "--version", "2", "--version-text", "x", "--key", "k"} << 64
                               << "build needs --out DIR";
    QTest::newRow("no key") << QStringList{"build", "a", "--version", "2", "--version-text", "x", "--out", "o"} << 64
                            << "build needs --key";
    // required.mid(2) drops the leading --version 2, so the bad value is the only --version given.
    QTest::newRow("version not a number") << QStringList{"build", "a", "--version", "2b"} + required.mid(2) << 64
                                          << "--version takes a number from 0 to 2147483647, not '2b'";
    // 2147483648 is one above the largest value named in the message, so it is refused; this row
    // also uses the --version=N form.
    QTest::newRow("version too large") << QStringList{"build", "a", "--version=2147483648"} + required.mid(2) << 64
                                       << "not '2147483648'";
    QTest::newRow("unknown option") << QStringList{"build", "a", "--frm", "x"} + required << 64
                                    << "unknown option '--frm'";
    QTest::newRow("unknown channel") << QStringList{"build", "a", "--channel", "nightly"} + required << 64
                                     << "--channel takes stable, beta or alpha, not 'nightly'";
    // --from comes last, with no value after it.
    QTest::newRow("option without its value")
        << QStringList{"build", "a"} + required + QStringList{"--from"} << 64 << "--from needs a value";
    // 0 is below the allowed range of 1 to 256.
    QTest::newRow("no jobs") << QStringList{"build", "a", "--jobs", "0"} + required << 64
                             << "--jobs takes a number from 1 to 256";
}

void TestVt3ReleaseBuild::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, output);

    const ToolRunner::Run run = ToolRunner::runTool("vt3-release", args);
    QCOMPARE(run.exitCode, code);
    // Help goes to stdout and errors to stderr, so the stream checked follows the expected code.
    const QString shown = code == 0 ? run.standardOutput : run.standardError;
    QVERIFY2(shown.contains(output), qPrintable(shown));
}

// Each row names the directory to build as version 2, extra arguments added to the default build,
// and a fragment of the expected error; an empty error means the build must succeed.
void TestVt3ReleaseBuild::badInput_data()
{
    QTest::addColumn<QString>("newDir");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("error");

    // Each bad tree is version 2 with one fault.
    const auto faulty = [this](const QString &name, const QString &file, const QByteArray &content = "x") {
        // bad/NAME is a fresh version 2 tree plus FILE, which holds one byte by default. A tree
        // that cannot be written stops the whole run with qFatal, because a data function has no
        // test row to fail.
        const QString dir = path(QStringLiteral("bad/") + name);
        if (!ReleaseFixture::writeVersion(dir, 2) || !writeFile(dir + QLatin1Char('/') + file, content))
            qFatal("cannot write %s", qPrintable(dir));
        return dir;
    };
    const QString v2 = version(2);
    QTest::newRow("missing version directory")
        << path("nothing-here") << QStringList() << "nothing-here does not exist";
    // v2/readme.txt is a file of the fixture version, given where a directory is expected.
    QTest::newRow("version directory is a file")
        << path("v2/readme.txt") << QStringList() << "readme.txt is not a directory";
    QTest::newRow("missing earlier version") << v2 << QStringList{"--from", path("absent")} << "absent does not exist";
    // The key pair made in initTestCase, not the key compiled into this build's updater.
    QTest::newRow("key of another updater") << v2 << QStringList{"--key", path("other-private.der")}
                                            << "other-private.der is not the key compiled into this build's updater";
    // The default signing key is checked against the public key named here, and the message names
    // the default key as the half that does not match.
    QTest::newRow("key without the named public key")
        << v2 << QStringList{"--public-key", path("other-public.der")}
        << "test-only-private.der is not the private half of " + path("other-public.der");
    QTest::newRow("public key to sign with")
        << v2 << QStringList{"--key", TestPaths::sourceDir() + "/keys/test-only-public.der"} << "is a public key";
    // Names that a manifest line cannot carry unchanged, or that clash with the updater's own
    // naming, fail with the file's path and the reason.
    QTest::newRow("name with =") << faulty("equals", "a=b.txt") << QStringList() << "/a=b.txt: a product manifest";
    QTest::newRow("name with a newline") << faulty("newline", "line\nbreak") << QStringList()
                                         << "a line break or another control character";
    QTest::newRow("name starting with #") << faulty("hash", "#notes") << QStringList() << "/#notes: a product manifest";
    QTest::newRow("name starting with ;") << faulty("semicolon", "sub/;x") << QStringList() << ""; // inside: fine
    QTest::newRow("name ending in _patch_")
        << faulty("patch", "lib/x_patch_") << QStringList() << "/lib/x_patch_: a product manifest";
    QTest::newRow("name with the updater's leftover marker")
        << faulty("marker", "lib/a.so.vt3~old.x") << QStringList() << "/lib/a.so.vt3~old.x: a product manifest";
    QTest::newRow("name with ::") << faulty("fields", "a::b") << QStringList() << "/a::b: a product manifest";
    // update.ini is the updater's state file, so no product file may take that name.
    QTest::newRow("the updater's state file")
        << faulty("state", "update.ini") << QStringList() << "/update.ini: this name belongs to the updater";
    // readme.txt would be delivered packed as readme.txt._lzma2_, which is the same name as this
    // extra file.
    QTest::newRow("packed name taken") << faulty("taken", "readme.txt._lzma2_") << QStringList()
                                       << "could both be delivered as readme.txt._lzma2_";
    // gone.txt is a file in version 1 but a directory here, which the comparison with --from
    // rejects.
    QTest::newRow("file turned directory")
        << faulty("turned", "gone.txt/inside") << QStringList{"--from", version(1)} << "gone.txt is a file in";
    // The --commands and --delete-list files named in these rows are written at the end of this
    // function. QtTest finishes the data function before badInput runs, so the files exist by
    // then. The number after the file name in each message is the faulty line of that file.
    QTest::newRow("unknown OS in a command")
        << v2 << QStringList{"--commands", path("cmds-bad-os")} << "cmds-bad-os:2: unknown OS \"linux65\"";
    QTest::newRow("a program twice in one phase")
        << v2 << QStringList{"--commands", path("cmds-twice")} << "cmds-twice:2: migrate.sh runs in this phase already";
    QTest::newRow("missing command program") << v2 << QStringList{"--commands", path("cmds-no-program")}
                                             << "cmds-no-program:1: the program no-such-program is not a file of " + v2;
    QTest::newRow("a directory as command program") << v2 << QStringList{"--commands", path("cmds-directory")}
                                                    << "cmds-directory:1: the program data/nested is not";
    QTest::newRow("command program by an absolute path")
        << v2 << QStringList{"--commands", path("cmds-absolute")}
        << "cmds-absolute:1: the program " + v2 + "/readme.txt is named by an absolute path";
    // A program reached through .. lies outside the version directory.
    QTest::newRow("command program outside the version")
        << v2 << QStringList{"--commands", path("cmds-outside")}
        << "cmds-outside:1: the program ../v1/readme.txt cannot be carried by a manifest";
    QTest::newRow("first-step command with a client program")
        << v2 << QStringList{"--commands", path("cmds-first-step")}
        << "cmds-first-step:2: readme.txt runs in the update's first step (updater or both), which fetches only "
           "the updater's files";
    // A deletion list may name neither a file that the new version still ships nor the updater's
    // state file.
    QTest::newRow("deleting a file of this version")
        << v2 << QStringList{"--delete-list", path("delete-readme")} << "names readme.txt for deletion";
    QTest::newRow("deleting the updater's state file")
        << v2 << QStringList{"--delete-list", path("delete-state")} << "names update.ini for deletion";
    // Output placed below NEW_DIR would lie inside the version being built.
    QTest::newRow("output inside the version directory")
        << v2 << QStringList{"--out", v2 + "/release"} << "lies inside";
    // out-damaged-reply already holds a version reply that is not protobuf. badInput takes this
    // --out and checks that the tree still holds just that file.
    QTest::newRow("damaged version reply")
        << v2 << QStringList{"--out", path("out-damaged-reply")} << "vt3-client-2 is not a version reply";

    // Trees built by hand from here on: one with a symbolic link to a directory, and one without
    // its updater file.
    QDir(path("bad/symlink")).removeRecursively();
    ReleaseFixture::writeVersion(path("bad/symlink"), 2);
    // gonedir is a directory that only version 1 has.
    QFile::link(path("v1/gonedir"), path("bad/symlink/linked"));
    QTest::newRow("link to a directory") << path("bad/symlink") << QStringList()
                                         << "linked is a symbolic link to a directory";
    QDir(path("bad/no-updater")).removeRecursively();
    ReleaseFixture::writeVersion(path("bad/no-updater"), 2);
    QFile::remove(path("bad/no-updater/update"));
    QTest::newRow("no updater") << path("bad/no-updater") << QStringList() << "has no file \"update\"";

    // The first line of cmds-bad-os is a comment, so its fault is on the second line.
    writeFile(path("cmds-bad-os"), "# comment\npreinstall migrate.sh linux65\n");
    writeFile(path("cmds-no-program"), "postinstall no-such-program linux64\n");
    writeFile(path("cmds-directory"), "postinstall data/nested linux64\n");
    writeFile(path("cmds-absolute"), "preinstall " + v2.toUtf8() + "/readme.txt linux64\n");
    writeFile(path("cmds-outside"), "preinstall ../v1/readme.txt linux64\n");
    // The first command is allowed because update is one of the updater's own files. The second
    // asks the updater's step (both) to run readme.txt, a client file.
    writeFile(path("cmds-first-step"), "postinstall update linux64 updater\npreinstall readme.txt linux64 both\n");
    // The same program twice in preinstall is refused even though the two lines name different
    // OSes.
    writeFile(path("cmds-twice"), "preinstall migrate.sh linux64\npreinstall migrate.sh win32\n");
    writeFile(path("delete-readme"), "old.log\nreadme.txt\n");
    writeFile(path("delete-state"), "update.ini\n");
    // The only file in an output directory that already exists before the build.
    writeFile(path("out-damaged-reply/vt3-client-2"), "not protobuf at all");
}

void TestVt3ReleaseBuild::badInput()
{
    QFETCH(QString, newDir);
    QFETCH(QStringList, extra);
    QFETCH(QString, error);

    // The default output is out- plus the row tag with spaces turned into dashes; for example,
    // 'missing version directory' gives out-missing-version-directory. An --out in the row's
    // arguments wins over the default.
    QString out = path("out-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    if (extra.contains("--out"))
        out = extra.at(extra.indexOf("--out") + 1);
    // Recorded before the build so the checks below can prove that nothing was added, removed or
    // left half written.
    const QStringList before = QFileInfo::exists(out) ? filesBelow(out) : QStringList();
    const bool existed = QFileInfo::exists(out);

    // Runs the tool with version number 2, the fixture's default options and the row's extra
    // arguments.
    const ToolRunner::Run run = ReleaseFixture::build(newDir, 2, out, extra);
    if (error.isEmpty()) { // a name that only looks dangerous
        QCOMPARE(run.exitCode, 0);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    // Every error message carries the tool's name as its prefix.
    QVERIFY2(run.standardError.startsWith("vt3-release: "), qPrintable(run.standardError));
    QVERIFY2(run.standardError.contains(error), qPrintable(run.standardError));
    // No partial output: the output directory is as it was, or still absent.
    QCOMPARE(QFileInfo::exists(out), existed);
    if (existed)
        QCOMPARE(filesBelow(out), before);
}

void TestVt3ReleaseBuild::unreadableDirectories_data()
{
    QTest::addColumn<QString>("unreadable"); // below the version directory; empty: the directory itself
    QTest::newRow("the version directory") << "";
    QTest::newRow("a directory inside it") << "data/nested";
}

// Makes the version directory, or a directory inside it, unreadable and expects the build to fail
// naming that directory, without creating the output.
void TestVt3ReleaseBuild::unreadableDirectories()
{
    QFETCH(QString, unreadable);
    // Permission bits do not stop root: as root, the tool runs as nobody.
    const bool root = ::geteuid() == 0;
    if (root && QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("running as root without setpriv to drop to another user");
    // The suffix is the length of the row's path, so the rows get unreadable-0 and unreadable-11
    // and never share a tree.
    const QString newDir = path("unreadable-") + QString::number(unreadable.size());
    // A copy of the test key, so its permissions can be changed without touching the source tree.
    const QString key = path("readable-key.der");
    QVERIFY(ReleaseFixture::writeVersion(newDir, 2));
    QVERIFY(QFile::exists(key) || QFile::copy(ReleaseFixture::testKey(), key));
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther;
    // m_Dir and the key are opened to others so that, when running as root, the tool running as
    // another user can reach everything except the closed directory.
    QVERIFY(QFile::setPermissions(m_Dir.path(), open));
    QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::ReadOther));
    const QString closed = unreadable.isEmpty() ? newDir : newDir + '/' + unreadable;
    // No permission bits at all, so the directory can be neither listed nor entered.
    QVERIFY(QFile::setPermissions(closed, QFileDevice::Permissions()));

    QStringList command{TestPaths::binDir() + "/vt3-release",
                        "build",
                        newDir,
                        "--version",
                        "2",
                        "--version-text",
                        "2.0",
                        "--out",
                        path("out-unreadable"),
                        "--key",
                        key};
    // setpriv sets the real and effective user and group ids and drops supplementary groups before
    // it runs the tool.
    if (root)
        command = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command;
    QProcess process;
    // Without root, the tool's path is taken off the list and started directly, with the rest of
    // the list as its arguments.
    process.start(root ? QStringLiteral("setpriv") : command.takeFirst(), command);
    QVERIFY(process.waitForFinished(60000));
    // Restored before any check can fail, so the tree stays removable when m_Dir is deleted.
    QFile::setPermissions(closed, open);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(error.contains("cannot read the directory " + closed), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path("out-unreadable")));
}

// Runs the tool so that --out lands on a read-only file system and expects code 1 with the
// system's error text.
void TestVt3ReleaseBuild::outputOnReadOnlyFileSystem()
{
    const QString mountPoint = path("read-only");
    QVERIFY(QDir().mkpath(mountPoint));
    if (!canMountReadOnly(mountPoint))
        QSKIP("no private mount namespace here (unshare -m)");
    // The tool runs in a mount namespace of its own in which the directory is a read-only tmpfs.
    QProcess process;
    // After the mount, shift drops the mount point so that "$@" is the tool and its arguments, and
    // exec hands the tool's exit code back to the test.
    process.start("unshare",
                  {"-m", "sh", "-c", "mount -t tmpfs -o ro none \"$1\" && shift && exec \"$@\"", "sh", mountPoint,
                   TestPaths::binDir() + "/vt3-release", "build", version(2), "--version", "2", "--version-text", "2.0",
                   "--out", mountPoint + "/out", "--key", ReleaseFixture::testKey()});
    QVERIFY(process.waitForFinished(60000));
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    // The message must name the output path and carry the system's error text for a read-only file
    // system.
    QVERIFY2(error.contains(mountPoint + "/out") && error.contains("Read-only file system"), qPrintable(error));
}

void TestVt3ReleaseBuild::verifyRelease(const QString &folder, const QString &newDir, const QStringList &earlierDirs)
{
    // Scratch space for unpacking and patching, removed when the check returns.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QStringList installed;
    for (const QString &name : {ClientManifest, UpdaterManifest}) {
        const QString manifest = folder + QLatin1Char('/') + name;
        // The packed manifest must unpack to exactly the bytes of the plain one.
        QCOMPARE(unpack(manifest + "._lzma2_", scratch.path()), readFile(manifest));
        CheckSigFunc check(manifest, QString());
        QVERIFY2(check.checkRSA(), qPrintable(manifest + " does not verify"));

        // readManifest gives a map from section name to its entries; each key is a delivered name
        // and each value is fields joined by ::.
        const auto sections = readManifest(manifest);
        for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
            if (ReservedSections.contains(section.key()))
                continue;
            for (auto entry = section->cbegin(); entry != section->cend(); ++entry) {
                // Delivered files lie below the version folder, in a subfolder named after their
                // section.
                const QString delivered = folder + '/' + section.key() + '/' + entry.key();
                const QStringList fields = entry.value().toString().split("::");
                const QByteArray bytes = readFile(delivered);
                // Two fields, the digest and size of the delivered file, describe a plain file.
                // Five fields add a digest, a number and the name in the new version, for a packed
                // file or a patch.
                QVERIFY2(fields.size() == 2 || fields.size() == 5, qPrintable(delivered));
                QCOMPARE(fields.at(0), sha512Hex(bytes));
                QCOMPARE(fields.at(1), QString::number(bytes.size()));
                // For a patch, the third field is the digest of the old file it applies to and the
                // fifth is the file it recreates. Only earlier versions whose file has that digest
                // are patched.
                if (entry.key().endsWith("_patch_")) {
                    const QString target = newDir + '/' + fields.at(4);
                    int applied = 0;
                    for (const QString &earlier : earlierDirs) {
                        const QString old = earlier + '/' + fields.at(4);
                        if (sha512Hex(readFile(old)) != fields.at(2))
                            continue;
                        QCOMPARE(applyPatch(old, delivered, scratch.path()), readFile(target));
                        ++applied;
                    }
                    QVERIFY2(applied > 0, qPrintable(delivered + " patches no earlier version"));
                } else if (fields.size() == 5) {
                    const QByteArray expected = readFile(newDir + '/' + fields.at(4));
                    QCOMPARE(unpack(delivered, scratch.path()), expected);
                    QCOMPARE(fields.at(2), sha512Hex(expected));
                    QCOMPARE(fields.at(3), QString::number(expected.size()));
                    // Only client-manifest entries are collected, since the updater's files appear
                    // in both manifests.
                    if (name == ClientManifest)
                        installed << fields.at(4);
                } else {
                    // A plain file is delivered under its own name, byte for byte.
                    QCOMPARE(bytes, readFile(newDir + '/' + entry.key()));
                    if (name == ClientManifest)
                        installed << entry.key();
                }
            }
        }
    }
    // The client manifest describes the whole installation.
    installed.sort();
    // filesBelow must give the same sorted names, so the client manifest neither misses a file nor
    // lists one that is not there.
    QCOMPARE(installed, filesBelow(newDir));
}

// Builds version 2 from version 1 with docs gzipped and checks which form each file was given.
void TestVt3ReleaseBuild::deliveredFilesGiveTheNewVersion()
{
    const QString out = path("out-delivered");
    const ToolRunner::Run run = ReleaseFixture::build(version(2), 2, out, {"--from", version(1), "--gzip", "docs/*"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    verifyRelease(out + "/2", version(2), {version(1)});

    const auto client = readManifest(out + "/2/" + ClientManifest);
    const auto updater = readManifest(out + "/2/" + UpdaterManifest);
    // The updater's files in both manifests, under the same names; the rest in the client's only.
    QCOMPARE(updater.value("update"), client.value("update"));
    // Exactly two keys match: the packed updater and translations/update_de.qm.
    QCOMPARE(QStringList(updater.value("update").keys())
                 .filter(QRegularExpression("^update\\._lzma2_$|^"
                                            "translations/update_de\\.qm$"))
                 .size(),
             2);
    // The updater manifest has neither a client section nor deletions.
    QVERIFY(!updater.contains("client"));
    QVERIFY(!updater.contains("delete"));
    // Forms: an executable packed and patched, gzip where asked, plain where packing does not pay,
    // a name that needs escapes unchanged.
    const QMap<QString, QVariant> files = client.value("client");
    QCOMPARE(files.value("bin/vt3client_linux_amd64._lzma2_").toString().split("::").size(), 5);
    QCOMPARE(files.value("docs/manual.html.gz").toString().split("::").size(), 5);
    QCOMPARE(files.value("new.bin").toString().split("::").size(), 2);
    QCOMPARE(files.value(QString::fromUtf8("dir with space/ü%.txt")).toString().split("::").size(), 2);
    QCOMPARE(QStringList(files.keys()).filter("_patch_").size(), 3);                  // client, readme, manual
    QCOMPARE(QStringList(client.value("update").keys()).filter("_patch_").size(), 1); // update
    // The unchanged file has no patch; a file delivered plain has none either.
    QVERIFY(QStringList(files.keys()).filter("deep.txt").size() == 1);
}

// Builds version 4 against three earlier versions and expects one patch for each distinct earlier
// content of a file.
void TestVt3ReleaseBuild::patchesFromThreeEarlierVersions()
{
    const QString out = path("out-three");
    const ToolRunner::Run run =
        ReleaseFixture::build(version(4), 4, out, {"--from", version(1), "--from", version(2), "--from", version(3)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    verifyRelease(out + "/4", version(4), {version(1), version(2), version(3)});

    // One patch per distinct earlier content: "update" was the same in versions 2 and 3, the
    // client the same in 1 and 3, the readme different in each.
    const auto client = readManifest(out + "/4/" + ClientManifest);
    // Sorted source digests of every patch whose target is NAME in SECTION.
    const auto patchesOf = [&client](const QString &section, const QString &name) {
        QStringList sources;
        const QMap<QString, QVariant> entries = client.value(section);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QStringList fields = it.value().toString().split("::");
            if (it.key().endsWith("_patch_") && fields.at(4) == name)
                sources << fields.at(2);
        }
        sources.sort();
        return sources;
    };
    // Sorted distinct digests of NAME in the given versions; duplicates collapse, so two versions
    // with equal content count once. Version 3 is left out where it repeats version 1 or 2.
    const auto digests = [this](const QString &name, const QList<int> &versions) {
        QStringList list;
        for (int n : versions)
            list << sha512Hex(readFile(version(n) + '/' + name));
        list.removeDuplicates();
        list.sort();
        return list;
    };
    QCOMPARE(patchesOf("update", "update"), digests("update", {1, 2}));
    QCOMPARE(patchesOf("client", "bin/vt3client_linux_amd64"), digests("bin/vt3client_linux_amd64", {1, 2}));
    QCOMPARE(patchesOf("client", "readme.txt"), digests("readme.txt", {1, 2, 3}));
    // The source number is the latest version with that content (the folders are named v1..v3,
    // not numbers, so it is 0 here; the next test names them by number).
    QVERIFY(run.standardOutput.contains("version 4 (\"4.0\") published in"));
}

// Publishes version 1, then builds version 2 using the published folder out/1 as its earlier
// version instead of the v1 product directory.
void TestVt3ReleaseBuild::earlierReleaseFolderServesAsEarlierVersion()
{
    const QString out = path("out-from-release");
    ToolRunner::Run run = ReleaseFixture::build(version(1), 1, out);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    run = ReleaseFixture::build(version(2), 2, out, {"--from", out + "/1", "--gzip", "docs/*"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    verifyRelease(out + "/2", version(2), {version(1)});

    // The same patches as from the product directory, recorded as coming from version 1.
    const auto fromRelease = readManifest(out + "/2/" + ClientManifest).value("client");
    int patches = 0;
    for (auto it = fromRelease.cbegin(); it != fromRelease.cend(); ++it) {
        if (!it.key().endsWith("_patch_"))
            continue;
        const QStringList fields = it.value().toString().split("::");
        // The fourth field of a patch is the number of the version it starts from, which the
        // release folder gives as 1.
        QCOMPARE(fields.at(3), QString("1"));
        QCOMPARE(fields.at(2), sha512Hex(readFile(version(1) + '/' + fields.at(4))));
        ++patches;
    }
    // Three patches, as in deliveredFilesGiveTheNewVersion: for the client, the readme and the
    // manual.
    QCOMPARE(patches, 3);
    // Files removed in version 2 are found from the release as well.
    const auto deletions = readManifest(out + "/2/" + ClientManifest).value("delete");
    QVERIFY(deletions.contains("gone.txt") && deletions.contains("gonedir"));
}

// Builds the same input twice into one output and expects the second run to reuse everything.
void TestVt3ReleaseBuild::buildingAgainChangesNothing()
{
    const QString out = path("out-again");
    const QStringList extra{"--from", version(1), "--gzip", "docs/*"};
    ToolRunner::Run run = ReleaseFixture::build(version(2), 2, out, extra);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    // The tool's own .vt3-release folder is left out of the snapshot and so out of the comparison.
    const QMap<QString, QString> before = ReleaseFixture::snapshot(out, ".vt3-release");

    run = ReleaseFixture::build(version(2), 2, out, extra);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    // Nothing made again (the record and the published files serve), and not one file rewritten:
    // same inodes, time stamps and bytes, signatures included.
    QVERIFY2(run.standardOutput.contains("unchanged in") && run.standardOutput.contains(" 0 made, 8 taken"),
             qPrintable(run.standardOutput));
    QVERIFY2(run.standardOutput.contains("version reply unchanged"), qPrintable(run.standardOutput));
    QCOMPARE(ReleaseFixture::snapshot(out, ".vt3-release"), before);
    // No staging or scratch folder may be left behind.
    QCOMPARE(QDir(out + "/.vt3-release").entryList({"staging-*", "scratch-*"}, QDir::Dirs), QStringList());
}

// Changes one input file after a first build and expects only the files derived from it to be made
// again.
void TestVt3ReleaseBuild::changedInputRemakesOnlyWhatChanged()
{
    const QString out = path("out-changed");
    const QString newDir = path("v2-changed");
    QVERIFY(ReleaseFixture::writeVersion(newDir, 2));
    ToolRunner::Run run = ReleaseFixture::build(newDir, 2, out, {"--from", version(1)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    const QMap<QString, QString> before = ReleaseFixture::snapshot(out + "/2");

    // New readme content that differs from the version 2 fixture's.
    QVERIFY(writeFile(newDir + "/readme.txt", ReleaseFixture::evolvingText(5, 1000)));
    run = ReleaseFixture::build(newDir, 2, out, {"--from", version(1)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    // The readme's packed file and patch are made again, the rest taken as they were.
    QVERIFY2(run.standardOutput.contains(" 2 made, 6 taken"), qPrintable(run.standardOutput));
    verifyRelease(out + "/2", newDir, {version(1)});
    const QMap<QString, QString> after = ReleaseFixture::snapshot(out + "/2");
    // Equal snapshot values mean the file was not rewritten, which buildingAgainChangesNothing
    // relies on as well.
    QCOMPARE(after.value("update/update._lzma2_"), before.value("update/update._lzma2_"));
    QCOMPARE(after.value("client/new.bin"), before.value("client/new.bin"));
    QVERIFY(after.value("client/readme.txt._lzma2_") != before.value("client/readme.txt._lzma2_"));
}

// Puts a version reply with a beta channel and licence agreement id 3 into the output first, then
// publishes version 2 on the stable and alpha channels.
void TestVt3ReleaseBuild::versionReplyKeepsOtherChannels()
{
    const QString out = path("out-reply");
    vantorel::updateserver::Versions existing;
    existing.set_licenseagreementid(3);
    vantorel::updateserver::Channel *beta = existing.add_channels();
    beta->set_name("beta");
    beta->set_version_number(7);
    beta->set_version_string("7.0 beta");
    // The serialized message becomes the existing reply file that the build must merge into.
    const std::string bytes = existing.SerializeAsString();
    QVERIFY(writeFile(out + "/vt3-client-2", QByteArray(bytes.data(), int(bytes.size()))));

    const ToolRunner::Run run =
        ReleaseFixture::build(version(2), 2, out, {"--channel", "stable", "--channel", "alpha"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    const QByteArray reply = readFile(out + "/vt3-client-2");
    const UpdateVersions versions = ProtobufHelper::decodeVersions(reply);
    // Three channels: beta is kept from the old reply, and stable and alpha are added with version
    // 2 and text 2.0.
    QCOMPARE(versions.size(), 3);
    QCOMPARE(versions.value("beta"), qMakePair(QString("7"), QString("7.0 beta")));
    QCOMPARE(versions.value("stable"), qMakePair(QString("2"), QString("2.0")));
    QCOMPARE(versions.value("alpha"), qMakePair(QString("2"), QString("2.0")));
    vantorel::updateserver::Versions decoded;
    QVERIFY(decoded.ParseFromArray(reply.constData(), reply.size()));
    // The licence agreement id is kept because the build was given no --licence-agreement.
    QCOMPARE(decoded.licenseagreementid(), 3);
    QCOMPARE(decoded.channels(0).name(), std::string("beta")); // the server's order is kept

    // Going back is allowed (a withdrawn release), with a note.
    const ToolRunner::Run back =
        ReleaseFixture::build(version(1), 1, out, {"--channel", "beta", "--licence-agreement", "4"});
    QVERIFY2(back.exitCode == 0, qPrintable(back.standardError));
    QVERIFY2(back.standardOutput.contains("the beta channel goes back from version 7 to 1"),
             qPrintable(back.standardOutput));
    QCOMPARE(ProtobufHelper::decodeVersions(readFile(out + "/vt3-client-2")).value("beta").first, QString("1"));
}

// Kills a build while its staging folder exists, expects the published tree to be exactly as
// before, then expects a clean rebuild.
void TestVt3ReleaseBuild::interruptedBuildLeavesAServableTree()
{
    const QString out = path("out-interrupted");
    const QString newDir = path("v2-large");
    QVERIFY(ReleaseFixture::writeVersion(newDir, 2));
    ToolRunner::Run run = ReleaseFixture::build(newDir, 2, out);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    const QMap<QString, QString> before = ReleaseFixture::snapshot(out, ".vt3-release");

    // A large file keeps the second build busy long enough to be stopped on the way.
    QVERIFY(writeFile(newDir + "/data/large.txt", TestFiles::randomBytes(1 << 20, 11).toHex()));
    QProcess process;
    process.start(TestPaths::binDir() + "/vt3-release",
                  {"build", newDir, "--version", "2", "--version-text", "2.0", "--out", out, "--key",
                   ReleaseFixture::testKey(), "--jobs", "1"});
    QVERIFY(process.waitForStarted());
    // Polls for up to 30 seconds until the staging folder appears, so the kill falls in the middle
    // of the build.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out + "/.vt3-release/staging-2"), 30000);
    // On Unix, kill() sends SIGKILL, so the tool gets no chance to clean up.
    process.kill();
    QVERIFY(process.waitForFinished());

    // Whatever the moment of the stop, the served tree is complete: here, as it was.
    QCOMPARE(ReleaseFixture::snapshot(out, ".vt3-release"), before);
    // The next build clears what the stopped one left and publishes.
    run = ReleaseFixture::build(newDir, 2, out);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    QVERIFY(readManifest(out + "/2/" + ClientManifest).value("client").contains("data/large.txt._lzma2_"));
    // The retried build leaves no staging, scratch or previous folder behind.
    QCOMPARE(QDir(out + "/.vt3-release").entryList({"staging-*", "scratch-*", "previous-*"}, QDir::Dirs),
             QStringList());
}

// Builds with a commands file, a deletion list and extra updater files, and checks where each ends
// up in the two manifests.
void TestVt3ReleaseBuild::commandsAndDeletions()
{
    // The programs are files of the product. Both changed since version 1 and pack well, so either
    // would go out packed and patched if it were not a command's program.
    const QString oldDir = path("v1-commands");
    const QString newDir = path("v2-commands");
    // Sixty repeats of one comment line make the scripts compress well; only their last lines
    // differ between the versions.
    const QByteArray lines = QByteArray("# keeps the settings of every earlier version\n").repeated(60);
    QVERIFY(ReleaseFixture::writeVersion(oldDir, 1) && ReleaseFixture::writeVersion(newDir, 2));
    QVERIFY(writeFile(oldDir + "/tools/migrate.sh", "#!/bin/sh\n" + lines + "exit 1\n"));
    QVERIFY(writeFile(newDir + "/tools/migrate.sh", "#!/bin/sh\n" + lines + "exit 0\n"));
    QVERIFY(writeFile(oldDir + "/cleanup.sh", "#!/bin/sh\n" + lines + "exit 1\n"));
    QVERIFY(writeFile(newDir + "/cleanup.sh", "#!/bin/sh\n" + lines + "exit 0\n"));
    // The first command runs on two OSes joined by ::, with its arguments after -- and one
    // argument quoted to keep its space. The second names its program with ./ and is marked
    // optional and both.
    QVERIFY(writeFile(path("scripts/commands"),
                      "# what runs around the update\n"
                      "preinstall tools/migrate.sh linux64::win32 -- __VT3_DIR__/data \"two words\"\n"
                      "postinstall ./cleanup.sh linux64 optional both\n"));
    QVERIFY(writeFile(path("scripts/deletions"), "# more to delete\nlogs/\nold.cfg\n"));
    const QString out = path("out-commands");
    const ToolRunner::Run run = ReleaseFixture::build(
        newDir, 2, out,
        {"--from", oldDir, "--commands", path("scripts/commands"), "--delete-list", path("scripts/deletions"),
         "--updater-file", "update", "--updater-file", "translations/update_*.qm", "--updater-file", "cleanup.sh"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    verifyRelease(out + "/2", newDir, {oldDir});

    const auto client = readManifest(out + "/2/" + ClientManifest);
    // The OSes form the first value and the arguments joined by :: form the second, with the
    // quoted words kept as one argument.
    QCOMPARE(client.value("preinstall").value("tools/migrate.sh").toStringList(),
             QStringList({"linux64::win32", "__VT3_DIR__/data::two words"}));
    // The ./ is gone from the key, and the middle value, where the arguments go, is empty.
    QCOMPARE(client.value("postinstall").value("cleanup.sh").toStringList(), QStringList({"linux64", "", "optional"}));
    // Delivered as they are, under their own names: a two-field entry, no packed form, no patch.
    const auto plainEntry = [](const QString &file) {
        const QByteArray bytes = readFile(file);
        return sha512Hex(bytes) + "::" + QString::number(bytes.size());
    };
    QCOMPARE(client.value("client").value("tools/migrate.sh").toString(), plainEntry(newDir + "/tools/migrate.sh"));
    QCOMPARE(client.value("update").value("cleanup.sh").toString(), plainEntry(newDir + "/cleanup.sh"));
    // No key of a packed form or patch starts with either program's name.
    for (const auto &section : {client.value("client"), client.value("update")}) {
        for (const QString &key : section.keys())
            QVERIFY2(!key.startsWith("tools/migrate.sh.") && !key.startsWith("cleanup.sh."), qPrintable(key));
    }
    QCOMPARE(readFile(out + "/2/client/tools/migrate.sh"), readFile(newDir + "/tools/migrate.sh"));
    // Exactly these five sections, in the map's sorted order.
    QCOMPARE(client.keys(), QStringList({"client", "delete", "postinstall", "preinstall", "update"}));
    // Gone since version 1: a file, and a directory as a whole; and the publisher's list.
    const QMap<QString, QVariant> deletions = client.value("delete");
    QCOMPARE(QStringList(deletions.keys()), QStringList({"gone.txt", "gonedir", "logs", "old.cfg"}));
    // A removed directory (gonedir, or logs/ with its trailing slash) is recorded as 2, and a
    // removed file as 0.
    QCOMPARE(deletions.value("gonedir").toString(), QString("2"));
    QCOMPARE(deletions.value("gone.txt").toString(), QString("0"));
    QCOMPARE(deletions.value("logs").toString(), QString("2"));

    // Only the command meant for both steps is in the updater's manifest, its program among the
    // updater's files, and no deletions.
    const auto updater = readManifest(out + "/2/" + UpdaterManifest);
    QCOMPARE(updater.keys(), QStringList({"postinstall", "update"}));
    QCOMPARE(QStringList(updater.value("postinstall").keys()), QStringList({"cleanup.sh"}));
    QCOMPARE(updater.value("update").value("cleanup.sh").toString(), plainEntry(newDir + "/cleanup.sh"));
}

// Puts an empty directory tree and an executable script into version 2 and expects the build to
// succeed with a note on stdout about each.
void TestVt3ReleaseBuild::notesOnWhatInstallationsWillMiss()
{
    const QString newDir = path("v2-notes");
    QVERIFY(ReleaseFixture::writeVersion(newDir, 2));
    QVERIFY(QDir().mkpath(newDir + "/empty/inside"));
    QVERIFY(writeFile(newDir + "/bin/tool.sh", "#!/bin/sh\n"));
    // Adds the owner's execute bit to the file's existing permissions.
    QVERIFY(QFile::setPermissions(newDir + "/bin/tool.sh",
                                  QFile::permissions(newDir + "/bin/tool.sh") | QFileDevice::ExeOwner));
    const ToolRunner::Run run = ReleaseFixture::build(newDir, 2, path("out-notes"));
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    QVERIFY2(run.standardOutput.contains("note: " + newDir + "/bin/tool.sh is executable, but the updater makes only"),
             qPrintable(run.standardOutput));
    QVERIFY2(run.standardOutput.contains("note: " + newDir + "/empty is left out"), qPrintable(run.standardOutput));
}

QTEST_GUILESS_MAIN(TestVt3ReleaseBuild)
#include "tst_vt3release_build.moc"
