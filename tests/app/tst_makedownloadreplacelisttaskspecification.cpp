/*
 * Runs MakeDownloadReplaceListTaskSpecification against manifests written into a fresh temporary
 * tree and checks the task's end state, its messages and the InstallPlan it leaves behind. Each
 * test writes installed and temporary files with writeTree, writes the manifest after expand turns
 * digest placeholders into real SHA-512 hex, then calls run. run waits for finished or canceled
 * and flattens the plan with render into "|"-separated lines, which are compared with table rows
 * expanded the same way. clientUpdate 1 builds the client's plan; 0 builds the updater's, which
 * also copies unchanged files into the temporary directory.
 */
#include "configuration.h"
#include "inidownloadtaskspecification.h"
#include "installplan.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "testfiles.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// The plan's lists as lines, so that a table row can state them.
QStringList render(const InstallPlan &plan)
{
    // Lists are emitted in a fixed order: downloads, replacements, deletions, pre-install, then
    // post-install commands. An empty QString gives an empty field, so a plain replacement renders
    // as "put c|a.txt||0|||0".
    QStringList lines;
    for (const DownloadEntry &d : plan.downloads)
        lines << QStringLiteral("get %1|%2|%3|%4").arg(d.section, d.deliveredName, d.digest).arg(d.size);
    // The fields are section, delivered name, expected digest, installed size, install name, patch
    // name and source size. The arg calls are chained because the multi-argument overload takes
    // only strings, so each number needs its own call to fill the next lowest placeholder.
    for (const ReplaceEntry &r : plan.replacements)
        lines << QStringLiteral("put %1|%2|%3|%4|%5|%6|%7")
                     .arg(r.section, r.deliveredName, r.expectedDigest)
                     .arg(r.installedSize)
                     .arg(r.installName, r.patchName)
                     .arg(r.sourceSize);
    // A recursive deletion renders as "all" and any other as "one".
    for (const DeleteEntry &d : plan.deletions)
        lines << QStringLiteral("del %1|%2").arg(d.path, d.recursive ? QStringLiteral("all") : QStringLiteral("one"));
    // Arguments are joined by spaces, so an empty argument list leaves an empty middle field, as
    // in "post b.sh||required".
    for (const CommandEntry &c : plan.preInstall)
        lines << QStringLiteral("pre %1|%2|%3")
                     .arg(c.command, c.arguments.join(QLatin1Char(' ')),
                          c.required ? QStringLiteral("required") : QStringLiteral("optional"));
    for (const CommandEntry &c : plan.postInstall)
        lines << QStringLiteral("post %1|%2|%3")
                     .arg(c.command, c.arguments.join(QLatin1Char(' ')),
                          c.required ? QStringLiteral("required") : QStringLiteral("optional"));
    return lines;
}

// state stays -1 unless run reaches the point of reading the task's state.
struct Outcome {
    int state = -1;
    QStringList messages;
    QStringList plan;
};
} // namespace

// QtTest calls init before every test function and before each of its data rows, and cleanup
// after, so every row starts from empty install and temp directories.
class TestMakeDownloadReplaceListTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void plans_data();
    void plans();
    void escapingPathFailsThePlan_data();
    void escapingPathFailsThePlan();
    void unusableManifest_data();
    void unusableManifest();
    void updaterFilesGoToTheTempDir();

private:
    // Writes "path=content" files below dir; a path ending in "/" is a directory.
    void writeTree(const QString &dir, const QStringList &files);
    // {sha:TEXT} becomes TEXT's digest, {SHA:TEXT} the same in upper case, {dir} the installation.
    QString expand(const QString &text) const;
    QStringList expand(const QStringList &lines) const;
    Outcome run(int clientUpdate, InstallPlan *pipelinePlan);
    // The manifest sits directly in the temporary directory, under the name
    // IniDownloadTaskSpecification gives for the chosen update kind.
    QString manifestPath(int clientUpdate) const
    {
        return m_Temp + QLatin1Char('/') + IniDownloadTaskSpecification::manifestName(clientUpdate);
    }

    // Owns the whole tree; install and temp directories are subdirectories of it, so dropping it
    // removes both.
    std::unique_ptr<QTemporaryDir> m_Root;
    QString m_Install;
    QString m_Temp;
};

void TestMakeDownloadReplaceListTaskSpecification::init()
{
    // Replacing the pointer deletes the previous QTemporaryDir, and with it any files an earlier
    // row left behind.
    m_Root.reset(new QTemporaryDir);
    QVERIFY(m_Root->isValid());
    m_Install = m_Root->filePath(QStringLiteral("install"));
    m_Temp = m_Root->filePath(QStringLiteral("vantorel_temp_0"));
    QVERIFY(QDir().mkpath(m_Install));
    QVERIFY(QDir().mkpath(m_Temp));
}

void TestMakeDownloadReplaceListTaskSpecification::cleanup()
{
    // QTemporaryDir removes its directory and contents when destroyed.
    m_Root.reset();
}

void TestMakeDownloadReplaceListTaskSpecification::writeTree(const QString &dir, const QStringList &files)
{
    for (const QString &file : files) {
        // The split is at the first "=", so "a=b=c" writes "b=c" into "a". An entry without "=" is
        // a path only: "a.txt/" becomes a directory.
        const int equals = file.indexOf(QLatin1Char('='));
        const QString path = dir + QLatin1Char('/') + (equals < 0 ? file : file.left(equals));
        if (path.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(TestFiles::writeFile(path, file.mid(equals + 1).toUtf8()));
    }
}

// Each pass rewrites the first remaining placeholder and searches again from the start. Hex
// digests contain no braces, so every pass removes one placeholder and the loop ends. For example
// "{SHA:V1}" becomes the upper-case hex digest of the bytes "V1".
QString TestMakeDownloadReplaceListTaskSpecification::expand(const QString &text) const
{
    // Static, so the pattern is compiled once for all calls.
    static const QRegularExpression placeholder(QStringLiteral("\\{(sha|SHA):([^}]*)\\}"));
    QString result = text;
    QRegularExpressionMatch match;
    while ((match = placeholder.match(result)).hasMatch()) {
        QString digest = TestFiles::sha512Hex(match.captured(2).toUtf8());
        if (match.captured(1) == QLatin1String("SHA"))
            digest = digest.toUpper();
        result.replace(match.capturedStart(), match.capturedLength(), digest);
    }
    // "{dir}" is replaced after the digests, giving the installation path that the task
    // substitutes for its own directory placeholder.
    return result.replace(QStringLiteral("{dir}"), m_Install);
}

QStringList TestMakeDownloadReplaceListTaskSpecification::expand(const QStringList &lines) const
{
    QStringList result;
    for (const QString &line : lines)
        result << expand(line);
    return result;
}

Outcome TestMakeDownloadReplaceListTaskSpecification::run(int clientUpdate, InstallPlan *pipelinePlan)
{
    Configuration config;
    config.m_ClientUpdate = clientUpdate;
    config.m_TempDir = m_Temp;
    config.m_InstallDir = m_Install;
    // The progress value passed here is the value progress() must report once the task has
    // finished.
    MakeDownloadReplaceListTaskSpecification task(&config, pipelinePlan, nullptr, 0.05);
    Outcome outcome;
    // The lambda captures outcome by reference; that is valid because task, and so the
    // connection's sender, is destroyed before run returns.
    connect(&task, &TaskSpecification::message, this, [&outcome](const QString &text) { outcome.messages << text; });
    QSignalSpy ended(&task, &TaskSpecification::canceled);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    // The task may end inside execute or later from the event loop, so the spies are connected
    // before it starts.
    task.execute();
    // QTRY and QCOMPARE macros return void on failure, which cannot compile in a function
    // returning Outcome, hence the immediately called lambdas. The wait processes events for up to
    // 30 seconds until exactly one of canceled and finished has fired.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(ended.count() + finished.count(), 1, 30000); }();
    outcome.state = task.taskState();
    // Rendered in every case so that failing rows can check the plan was left as it was.
    outcome.plan = render(*pipelinePlan);
    if (outcome.state == TASK_FINISHED)
        [&] { QCOMPARE(task.progress(), 0.05); }();
    return outcome;
}

// In the delete row, value 2 plans a recursive deletion; 0, 1, 9, 12 and a non-number plan a
// single one; 10, 11, 13 and a path that does not exist plan nothing. Entries come out in name
// order, so c12 precedes c9.
void TestMakeDownloadReplaceListTaskSpecification::plans_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QStringList>("plan");
    // Expected messages after the start message, which plans checks separately.
    QTest::addColumn<QStringList>("warnings"); // messages after the start message

    const QStringList none;
    // Two-field entries: the delivered file is the installed file.
    QTest::newRow("plain file up to date") << QStringList{"a.txt=A"} << none << "[c]\na.txt={sha:A}::1\n"
                                           << none << none;
    // Upper-case hex compares equal to the lower-case digest of the installed file.
    QTest::newRow("plain file, digest in upper case") << QStringList{"a.txt=A"} << none << "[c]\na.txt={SHA:A}::1\n"
                                                      << none << none;
    QTest::newRow("plain file changed") << QStringList{"a.txt=old"} << none << "[c]\na.txt={sha:A}::1\n"
                                        << QStringList{"get c|a.txt|{sha:A}|1", "put c|a.txt||0|||0"} << none;
    // A changed or missing file gets a download of the delivered name and a replacement that
    // carries no expected digest, install name or patch.
    QTest::newRow("plain file not installed") << none << none << "[c]\na.txt={sha:A}::1\n"
                                              << QStringList{"get c|a.txt|{sha:A}|1", "put c|a.txt||0|||0"} << none;
    // The size field does not parse as a number and is planned as 0 instead of rejecting the line.
    QTest::newRow("size that is not a number reads 0")
        << none << none << "[c]\na.txt={sha:A}::many\n"
        << QStringList{"get c|a.txt|{sha:A}|0", "put c|a.txt||0|||0"} << none;
    // A directory at the file's path counts as not matching the digest.
    QTest::newRow("installed directory in the way is replaced")
        << QStringList{"a.txt/"} << none << "[c]\na.txt={sha:A}::1\n"
        << QStringList{"get c|a.txt|{sha:A}|1", "put c|a.txt||0|||0"} << none;
    // Keys come back in name order, so section c precedes z despite the file order. All downloads
    // are listed before all replacements, and the unchanged lib/x.so appears in neither.
    QTest::newRow("paths with / in keys, sections and files in name order")
        << QStringList{"lib/x.so=X"} << none
        << "[z]\nb/c.dat={sha:C}::3\n[c]\nlib/x.so={sha:X}::1\nlib/y.so={sha:Y}::1\n"
        << QStringList{"get c|lib/y.so|{sha:Y}|1", "get z|b/c.dat|{sha:C}|3", "put c|lib/y.so||0|||0",
                       "put z|b/c.dat||0|||0"}
        << none;

    // Five-field entries: a packed file installed under the install name.
    QTest::newRow("packed file up to date")
        << QStringList{"bin/app=NEW"} << none << "[c]\nbin/app._lzma2_={sha:P}::9::{sha:NEW}::3::bin/app\n"
        << none << none;
    // Five fields are: download digest, download size, digest and size of the unpacked file, and
    // its install name. The installed file is compared with the unpacked digest, and the
    // replacement carries that digest and size.
    QTest::newRow("packed file changed") << QStringList{"bin/app=OLD"} << none
                                         << "[c]\nbin/app._lzma2_={sha:P}::9::{sha:NEW}::3::bin/app\n"
                                         << QStringList{"get c|bin/app._lzma2_|{sha:P}|9",
                                                        "put c|bin/app._lzma2_|{sha:NEW}|3|bin/app||0"}
                                         << none;
    // The installed bytes hash to the packed file's digest, not to the unpacked one, so the file
    // still counts as changed.
    QTest::newRow("packed file compared by its unpacked digest only")
        << QStringList{"bin/app=P"} << none << "[c]\nbin/app._lzma2_={sha:P}::9::{sha:NEW}::3::bin/app\n"
        << QStringList{"get c|bin/app._lzma2_|{sha:P}|9", "put c|bin/app._lzma2_|{sha:NEW}|3|bin/app||0"} << none;

    // Patch lines, chosen by the installed file's digest.
    const QString packed = QStringLiteral("app._lzma2_={sha:P}::9::{sha:NEW}::3::app\n");
    // A patch line applies when its third field equals the installed file's digest. Only the patch
    // is downloaded, while the replacement keeps the packed entry's delivered name and expected
    // digest and adds the patch name.
    QTest::newRow("patch for the installed version")
        << QStringList{"app=V1"} << none << "[c]\n" + packed + "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << QStringList{"get c|app.v1_patch_|{sha:D1}|4", "put c|app._lzma2_|{sha:NEW}|3|app|app.v1_patch_|0"} << none;
    // Source digests compare regardless of hex case.
    QTest::newRow("patch source digest in upper case")
        << QStringList{"app=V1"} << none << "[c]\n" + packed + "app.v1_patch_={sha:D1}::4::{SHA:V1}::1::app\n"
        << QStringList{"get c|app.v1_patch_|{sha:D1}|4", "put c|app._lzma2_|{sha:NEW}|3|app|app.v1_patch_|0"} << none;
    // The installed digest V3 matches neither patch, so the whole packed file is fetched.
    QTest::newRow("patch for another version is not taken")
        << QStringList{"app=V3"} << none
        << "[c]\n" + packed +
               "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\napp.v2_patch_={sha:D2}::4::{sha:V2}::2::app\n"
        << QStringList{"get c|app._lzma2_|{sha:P}|9", "put c|app._lzma2_|{sha:NEW}|3|app||0"} << none;
    // Only the patch whose source digest matches is downloaded; app.v1_patch_ appears nowhere in
    // the plan.
    QTest::newRow("the matching one of several patches")
        << QStringList{"app=V2"} << none
        << "[c]\n" + packed +
               "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\napp.v2_patch_={sha:D2}::5::{sha:V2}::2::app\n"
        << QStringList{"get c|app.v2_patch_|{sha:D2}|5", "put c|app._lzma2_|{sha:NEW}|3|app|app.v2_patch_|0"} << none;
    // Keys are read in name order, so app.a_patch_ comes first and app.b_patch_, read last,
    // replaces it even though it is first in the file.
    QTest::newRow("same source twice: the line read last wins")
        << QStringList{"app=V1"} << none
        << "[c]\n" + packed + "app.b_patch_={sha:DB}::4::{sha:V1}::1::app\napp.a_patch_={sha:DA}::4::{sha:V1}::1::app\n"
        << QStringList{"get c|app.b_patch_|{sha:DB}|4", "put c|app._lzma2_|{sha:NEW}|3|app|app.b_patch_|0"} << none;
    // With no installed file there is no digest for a patch to match.
    QTest::newRow("missing installed file is downloaded whole despite a patch")
        << none << none << "[c]\n" + packed + "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << QStringList{"get c|app._lzma2_|{sha:P}|9", "put c|app._lzma2_|{sha:NEW}|3|app||0"} << none;
    // Patches are looked up only within the section of the packed entry.
    QTest::newRow("patch of another section does not apply")
        << QStringList{"app=V1"} << none << "[c]\n" + packed + "[d]\napp.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << QStringList{"get c|app._lzma2_|{sha:P}|9", "put c|app._lzma2_|{sha:NEW}|3|app||0"} << none;
    // Patch lines attach to packed five-field entries only; here neither the patch nor its
    // download shows up.
    QTest::newRow("no patch for a plain entry")
        << QStringList{"app=V1"} << none << "[c]\napp={sha:NEW}::3\napp.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << QStringList{"get c|app|{sha:NEW}|3", "put c|app||0|||0"} << none;
    // The up-to-date check runs before patch lookup, so a matching installed file plans nothing.
    QTest::newRow("patch to the current version does not mask that it is current")
        << QStringList{"app=NEW"} << none << "[c]\n" + packed + "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << none << none;

    // What an earlier run of the session downloaded already.
    QTest::newRow("intact download is not fetched again")
        << QStringList{"a.txt=old"} << QStringList{"a.txt=A"} << "[c]\na.txt={sha:A}::1\n"
        << QStringList{"put c|a.txt||0|||0"} << none;
    // An existing file in the temporary directory is reused only if its digest matches; otherwise
    // it is planned for download again.
    QTest::newRow("damaged download is fetched again")
        << QStringList{"a.txt=old"} << QStringList{"a.txt=B"} << "[c]\na.txt={sha:A}::1\n"
        << QStringList{"get c|a.txt|{sha:A}|1", "put c|a.txt||0|||0"} << none;
    // The intact patch skips its download, yet the replacement still names it.
    QTest::newRow("intact patch is not fetched again")
        << QStringList{"app=V1"} << QStringList{"app.v1_patch_=D1"}
        << "[c]\n" + packed + "app.v1_patch_={sha:D1}::4::{sha:V1}::1::app\n"
        << QStringList{"put c|app._lzma2_|{sha:NEW}|3|app|app.v1_patch_|0"} << none;

    // Malformed file lines are dropped on their own.
    QTest::newRow("file line with three fields is dropped")
        << none << none << "[c]\na.txt={sha:A}::1::x\nb.txt={sha:B}::1\n"
        << QStringList{"get c|b.txt|{sha:B}|1", "put c|b.txt||0|||0"}
        << QStringList{"Warning: product ini contains invalid line in section c"};
    // Wrong field counts on a file line drop that line with a warning naming its section; the rest
    // of the section is still planned.
    QTest::newRow("file line with one field is dropped")
        << none << none << "[c]\na.txt={sha:A}\n"
        << none << QStringList{"Warning: product ini contains invalid line in section c"};
    // The value does not split into the expected fields, so the line is rejected like a one-field
    // line.
    QTest::newRow("file line split by a comma reads as empty")
        << none << none << "[c]\na.txt={sha:A},1\n"
        << none << QStringList{"Warning: product ini contains invalid line in section c"};

    // Deletions.
    QTest::newRow("delete codes")
        << QStringList{"c0=x", "c1=x", "dir/sub/f=x", "c9=x", "c10=x", "c11=x", "c12=x", "c13=x", "word=x"} << none
        << "[delete]\nc0=0\nc1=1\ndir=2\nc9=9\nc10=10\nc11=11\nc12=12\nc13=13\nword=abc\nmissing=1\n"
        << QStringList{"del c0|one", "del c1|one", "del c12|one", "del c9|one", "del dir|all", "del word|one"} << none;

    // Commands.
    QTest::newRow("command for this OS with the directory placeholder")
        << none << none << "[preinstall]\nsetup.sh=linux64::win32,--quiet::__VT3_DIR__/data\n"
        << QStringList{"pre setup.sh|--quiet {dir}/data|required"} << none;
    // Values are "OS::OS,arg::arg,flag". OS names match regardless of case; listing linux64 twice
    // adds the command twice; a list without it skips the command. The flag is case-sensitive:
    // only "optional" gives optional, while a missing flag, "required" and "Optional" give
    // required. __VT3_DIR__ is replaced anywhere within each argument.
    QTest::newRow("commands: optional, case, OS twice, other OS")
        << none << none
        << "[postinstall]\na.sh=LINUX64,x,optional\nb.sh=linux64::linux64\nc.sh=win32::win64::linux32::mac\n"
           "d.sh=linux64,,required\ne.sh=linux64,__VT3_DIR__::__VT3_DIR____VT3_DIR__,Optional\n"
        << QStringList{"post a.sh|x|optional", "post b.sh||required", "post b.sh||required", "post d.sh||required",
                       "post e.sh|{dir} {dir}{dir}|required"}
        << none;
}

void TestMakeDownloadReplaceListTaskSpecification::plans()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, temp);
    QFETCH(QString, manifest);
    QFETCH(QStringList, plan);
    QFETCH(QStringList, warnings);

    writeTree(m_Install, installed);
    writeTree(m_Temp, temp);
    QVERIFY(TestFiles::writeFile(manifestPath(1), expand(manifest).toUtf8()));

    InstallPlan pipelinePlan;
    // A leftover download that no expected plan contains, so the task must replace the list rather
    // than append to it.
    pipelinePlan.downloads.append({QStringLiteral("stale"), QStringLiteral("entry"), QString(), 1});
    const Outcome outcome = run(1, &pipelinePlan);
    QCOMPARE(outcome.state, int(TASK_FINISHED));
    // Messages are the start message followed by the row's warnings, in order.
    QCOMPARE(outcome.messages, QStringList{"Compiling download and replace list for client"} + warnings);
    QCOMPARE(outcome.plan, expand(plan));
    // A client update leaves the temporary directory as it was.
    QStringList tempFiles = QDir(m_Temp).entryList(QDir::Files | QDir::NoDotAndDotDot);
    QCOMPARE(tempFiles.size(), 1 + temp.size());
}

void TestMakeDownloadReplaceListTaskSpecification::escapingPathFailsThePlan_data()
{
    // The manifest template takes the tested path as %1.
    QTest::addColumn<QString>("manifest"); // %1: the path
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("path");

    // The last two would pass for an interrupted run's leftovers, which a later run deletes.
    // A NUL ends a path for the system: "..<NUL>x" is the parent directory there.
    const QString parentCutShort = QStringLiteral("..") + QChar(0) + QStringLiteral("x");
    const QStringList paths = {"../x",          "/etc/x",      ".", "a/../../b", "a/..", "x.vt3~old.abc123",
                               "d.vt3~new.q/x", parentCutShort};
    // A patch key ends in "_patch_", so it names the directory itself only through "..".
    const QStringList patchKeys = {"../x", "/etc/x", "a/../../b", "../", "x.vt3~", parentCutShort + "/"};
    const QList<QPair<QString, QString>> kinds = {
        {"file key", "[c]\n%1={sha:A}::1\n"},
        {"install name", "[c]\na._lzma2_={sha:P}::9::{sha:A}::1::%1\n"},
        {"patch key", "[c]\na._lzma2_={sha:P}::9::{sha:A}::1::a\n%1_patch_={sha:D}::4::{sha:V1}::1::a\n"},
        {"patch install name", "[c]\na._lzma2_={sha:P}::9::{sha:A}::1::a\na.v1_patch_={sha:D}::4::{sha:V1}::1::%1\n"},
        {"delete key", "[delete]\n%1=2\n"},
        {"command name", "[preinstall]\n%1=linux64,x\n"},
    };
    for (const auto &kind : kinds) {
        // Takes the text between "[" and the first "]": for "[delete]\n..." the index is 7 and
        // mid(1, 6) gives "delete".
        const QString section = kind.second.mid(1, kind.second.indexOf(QLatin1Char(']')) - 1);
        for (const QString &path : kind.first == QLatin1String("patch key") ? patchKeys : paths)
            QTest::newRow(qPrintable(kind.first + ": " + QString(path).replace(QChar(0), QStringLiteral("<NUL>"))))
                << kind.second << section << path;
    }
    // An empty install name fails the plan too.
    QTest::newRow("install name: empty") << kinds.at(1).second << "c"
                                         << "";
    QTest::newRow("patch install name: empty") << kinds.at(3).second << "c"
                                               << "";
}

void TestMakeDownloadReplaceListTaskSpecification::escapingPathFailsThePlan()
{
    QFETCH(QString, manifest);
    QFETCH(QString, section);
    QFETCH(QString, path);

    // An updater update whose first section would copy an unchanged file: nothing may happen before
    // the plan fails, and nothing outside the two directories is touched.
    writeTree(m_Install, {"a=A", "keep.txt=K"});
    // root/x is where "../x" resolves from the install directory, so an escaping path would reach
    // it.
    QVERIFY(TestFiles::writeFile(m_Root->filePath(QStringLiteral("x")), "outside"));
    const QString text = "[a]\nkeep.txt={sha:K}::1\n" + manifest.arg(path);
    QVERIFY(TestFiles::writeFile(manifestPath(0), expand(text).toUtf8()));

    InstallPlan pipelinePlan;
    // A pre-existing entry that must survive, showing a failed plan leaves the lists as they were.
    pipelinePlan.deletions.append({QStringLiteral("untouched"), false});
    const Outcome outcome = run(0, &pipelinePlan);
    QCOMPARE(outcome.state, int(TASK_FAILED));
    QCOMPARE(outcome.messages,
             QStringList({"Compiling download and replace list for updater",
                          QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section)}));
    QCOMPARE(outcome.plan, QStringList{"del untouched|one"});
    // No copy of the unchanged file may exist once the plan fails.
    QVERIFY(!QFile::exists(m_Temp + QStringLiteral("/keep.txt")));
    QCOMPARE(TestFiles::readFile(m_Root->filePath(QStringLiteral("x"))), QByteArray("outside"));
}

void TestMakeDownloadReplaceListTaskSpecification::unusableManifest_data()
{
    // A null string means no manifest is written; an empty one is never used.
    QTest::addColumn<QString>("manifest"); // empty: no manifest file at all
    QTest::addColumn<QString>("message");

    QTest::newRow("no manifest") << QString() << "No files in product ini";
    QTest::newRow("no keys") << "[c]\n[delete]\n"
                             << "No files in product ini";
    // Unlike a malformed file line, which is dropped, a patch line with the wrong field count
    // fails the whole task even though section b is valid.
    QTest::newRow("patch line with four fields") << "[b]\nb.txt={sha:B}::1\n[c]\nx_patch_={sha:D}::4::{sha:V}::1\n"
                                                 << "Warning: product ini contains invalid line in section c";
    QTest::newRow("patch line with six fields") << "[c]\nx_patch_={sha:D}::4::{sha:V}::1::x::y\n"
                                                << "Warning: product ini contains invalid line in section c";
    // A key ending in "_patch_" is checked as a patch line even under delete.
    QTest::newRow("malformed patch line in the delete section")
        << "[delete]\nx_patch_=1\n"
        << "Warning: product ini contains invalid line in section delete";
}

void TestMakeDownloadReplaceListTaskSpecification::unusableManifest()
{
    QFETCH(QString, manifest);
    QFETCH(QString, message);
    if (!manifest.isNull())
        QVERIFY(TestFiles::writeFile(manifestPath(1), expand(manifest).toUtf8()));

    InstallPlan pipelinePlan;
    // Must be left as it was, since failing tasks keep the incoming plan.
    pipelinePlan.preInstall.append({QStringLiteral("untouched"), {}, true});
    const Outcome outcome = run(1, &pipelinePlan);
    QCOMPARE(outcome.state, int(TASK_FAILED));
    QCOMPARE(outcome.messages, QStringList({"Compiling download and replace list for client", message}));
    QCOMPARE(outcome.plan, QStringList{"pre untouched||required"});
}

void TestMakeDownloadReplaceListTaskSpecification::updaterFilesGoToTheTempDir()
{
    // Unchanged files are copied into the temporary directory under their installed names, a copy left
    // by an earlier run is replaced, and changed files are planned as for the client.
    writeTree(m_Install, {"update=U", "lib/libqt.so=Q", "plugins/p.so=OLD"});
    // A stale copy from an earlier run that the task must overwrite.
    writeTree(m_Temp, {"update=half-copied"});
    // The installed updater is executable, and the copy must keep that bit.
    QVERIFY(QFile::setPermissions(m_Install + QStringLiteral("/update"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // update and lib/libqt.so are unchanged and get copied under their installed names;
    // plugins/p.so differs from NEW, so it is planned for download instead.
    const QString manifest =
        QStringLiteral("[updater]\nupdate={sha:U}::1\nlib/libqt.so._lzma2_={sha:P}::5::{sha:Q}::1::"
                       "lib/libqt.so\nplugins/p.so={sha:NEW}::3\n");
    QVERIFY(TestFiles::writeFile(manifestPath(0), expand(manifest).toUtf8()));

    InstallPlan pipelinePlan;
    const Outcome outcome = run(0, &pipelinePlan);
    QCOMPARE(outcome.state, int(TASK_FINISHED));
    QCOMPARE(outcome.plan,
             expand(QStringList{"get updater|plugins/p.so|{sha:NEW}|3", "put updater|plugins/p.so||0|||0"}));
    QCOMPARE(TestFiles::readFile(m_Temp + QStringLiteral("/update")), QByteArray("U"));
    QCOMPARE(TestFiles::readFile(m_Temp + QStringLiteral("/lib/libqt.so")), QByteArray("Q"));
    // A changed file is not copied; it only enters the plan.
    QVERIFY(!QFile::exists(m_Temp + QStringLiteral("/plugins/p.so")));
    QVERIFY(QFileInfo(m_Temp + QStringLiteral("/update")).isExecutable());
    // Only top-level files are listed: the copied updater and the manifest; lib/libqt.so sits in a
    // subdirectory.
    QCOMPARE(QDir(m_Temp).entryList(QDir::Files), QStringList({"update", "update_linux_amd64.ini"}));
}

// A QCoreApplication is enough to run the events that the QTRY wait in run processes.
QTEST_GUILESS_MAIN(TestMakeDownloadReplaceListTaskSpecification)
#include "tst_makedownloadreplacelisttaskspecification.moc"
