// The product manifest reader and the install plan builder, through the plan's own entry point
// (MakeDownloadReplaceListFunc::run) on a manifest the fuzzer writes and a small real installation.
// Whatever a manifest says: planning never changes the installation or anything beside it (only the
// updater's plan writes, and only into the session directory), it ends with one of its known
// outcomes, and every path in the plan names something strictly inside its directory, as the C
// library will read it (no empty path, no absolute one, no ".." component, no NUL that would cut it
// short).
//
// Input: one flags byte (bit 0 set: the client's plan, else the updater's), then the manifest text.
// The installation, made anew for every input (see makeInstallation): "update", "lib/libfoo.so.5",
// "data/readme.txt", an empty directory "empty", and "outside", a link the user made to a directory
// beside the installation that holds "precious". The session directory holds a download of an
// earlier run, "lib/libfoo.so.5._lzma2_".
//
// Seeds: VTPATCH_FUZZ_MAKE_CORPUS=DIR writes manifests that name these files with their true digests
// (up to date, changed, patched, packed, deleted, commands) and a few that break the rules.
#include "app_fuzz.h"
#include "fuzz_input.h"
#include "inidownloadtaskspecification.h"
#include "installplan.h"
#include "makedownloadreplacelistfunc.h"
#include "sha512.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct FixtureFile {
    const char *name;
    const char *content;
};
const FixtureFile installedFiles[] = {
    {"update", "the updater, version 1\n"},
    {"lib/libfoo.so.5", "libfoo, version 1\n"},
    {"data/readme.txt", "read me\n"},
};
const FixtureFile outsideFile = {"precious", "a file the manifest must never reach\n"};
const FixtureFile earlierDownload = {"lib/libfoo.so.5._lzma2_", "packed libfoo, version 2\n"};

QString digestOf(const char *content)
{
    Sha512 sha;
    sha.addData(QByteArray(content));
    return sha.hexResult();
}

bool makeInstallation(const AppFuzz::Scratch &scratch)
{
    bool ok = true;
    for (const FixtureFile &file : installedFiles)
        ok = ok && scratch.write(QStringLiteral("install/") + QLatin1String(file.name), file.content);
    ok = ok && QDir().mkpath(scratch.path(QStringLiteral("install/empty")));
    ok = ok && scratch.write(QStringLiteral("outside/") + QLatin1String(outsideFile.name), outsideFile.content);
    ok = ok && QFile::link(scratch.path(QStringLiteral("outside")), scratch.path(QStringLiteral("install/outside")));
    ok = ok && scratch.write(QStringLiteral("temp/") + QLatin1String(earlierDownload.name), earlierDownload.content);
    return ok;
}

// As the file functions of the C library see the path: it must stay strictly inside its directory.
bool staysInside(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return !parts.contains(QStringLiteral("..")) && QDir::cleanPath(path) != QLatin1String(".");
}

void checkPlan(const InstallPlan &plan)
{
    for (const DownloadEntry &download : plan.downloads)
        AppFuzz::check(staysInside(download.deliveredName), "a download lands inside the session directory");
    for (const ReplaceEntry &replace : plan.replacements) {
        AppFuzz::check(staysInside(replace.deliveredName), "a delivered name stays inside the session directory");
        AppFuzz::check(staysInside(replace.targetName()), "a replaced file stays inside the installation");
        AppFuzz::check(!replace.hasPatch() || staysInside(replace.patchName), "a patch stays inside the session");
    }
    for (const DeleteEntry &deletion : plan.deletions)
        AppFuzz::check(staysInside(deletion.path), "a deletion stays inside the installation");
    for (const CommandList *list : {&plan.preInstall, &plan.postInstall}) {
        for (const CommandEntry &command : *list)
            AppFuzz::check(staysInside(command.command), "a command is a program in the session directory");
    }
}

void writeSeed(const std::string &directory, const char *name, int flags, const QString &manifest)
{
    QFile seed(QString::fromStdString(directory) + QLatin1Char('/') + QLatin1String(name));
    if (!seed.open(QIODevice::WriteOnly))
        std::exit(1);
    seed.write(QByteArray(1, char(flags)) + manifest.toUtf8());
}

void makeCorpus(const std::string &directory)
{
    const QString update = digestOf(installedFiles[0].content);
    const QString libfoo = digestOf(installedFiles[1].content);
    const QString readme = digestOf(installedFiles[2].content);
    const QString packed = digestOf(earlierDownload.content);
    const QString precious = digestOf(outsideFile.content);
    const QString other = digestOf("something else");

    writeSeed(
        directory, "updater-unchanged-and-changed", 0,
        QStringLiteral("[updater]\nupdate=%1::23\ndata/readme.txt=%2::8\nnew.txt=%3::5\n").arg(update, readme, other));
    writeSeed(directory, "client-packed-and-patched", 1,
              QStringLiteral("[client]\nlib/libfoo.so.5._lzma2_=%1::25::%2::18::lib/libfoo.so.5\n"
                             "libfoo.so.5.1_patch_=%2::40::%3::1::lib/libfoo.so.5\n"
                             "libfoo.so.5.2_patch_=%2::40::%4::2::lib/libfoo.so.5\n"
                             "data/readme.txt.gz=%2::30::%4::8::data/readme.txt\n")
                  .arg(packed, other, libfoo, readme));
    writeSeed(directory, "client-deletions-and-commands", 1,
              QStringLiteral("[delete]\ndata=2\nupdate=0\nlib/libfoo.so.5=11\nempty=12\nmissing=0\n"
                             "[preinstall]\nprepare.sh=linux64::win32, --dir::__VT3_DIR__/x, optional\n"
                             "[postinstall]\nfinish.sh=LINUX64::linux64, , required\nwin.exe=win32\n"));
    writeSeed(directory, "updater-through-the-users-link", 0,
              QStringLiteral("[updater]\noutside/precious=%1::37\n").arg(precious));
    writeSeed(directory, "client-sub-sections-and-escapes", 1,
              QStringLiteral("[client]\nlib\\libfoo.so.5=%1::18\n\"data/readme.txt\"=\"%2::8\"\n"
                             "[client/sub]\nfile%20name=%3::1\n[General]\nupdate=%1::23\n")
                  .arg(libfoo, readme, other));
    writeSeed(directory, "malformed-patch-line", 1,
              QStringLiteral("[client]\nupdate=%1::23\nx_patch_=a::b::c\n").arg(update));
    writeSeed(directory, "malformed-file-line", 1,
              QStringLiteral("[client]\nupdate=%1::23::x\nnew=%1::2\n").arg(other));
    writeSeed(directory, "names-that-leave", 1,
              QStringLiteral("[delete]\n..=2\n[client]\n/etc/passwd=%1::1\nsub/../../x=%1::1\n"
                             "y=%1::1::%1::1::../y\n")
                  .arg(other));
    writeSeed(directory, "empty", 0, QString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    AppFuzz::startApplication();
    Sha512::initialize();
    MakeCorpusIfAsked(makeCorpus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int clientUpdate = data[0] & 1;
    const AppFuzz::Scratch scratch;
    if (!makeInstallation(scratch))
        return 0;
    const QString installDir = scratch.path(QStringLiteral("install"));
    const QString tempDir = scratch.path(QStringLiteral("temp"));
    const QString manifest = tempDir + QLatin1Char('/') + IniDownloadTaskSpecification::manifestName(clientUpdate);
    QFile file(manifest);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1)) != qint64(size - 1))
        return 0;
    file.close();

    const TreeSnapshot::Tree installBefore = TreeSnapshot::take(installDir);
    const TreeSnapshot::Tree outsideBefore = TreeSnapshot::take(scratch.path(QStringLiteral("outside")));
    const TreeSnapshot::Tree tempBefore = TreeSnapshot::take(tempDir);

    InstallPlan plan;
    MakeDownloadReplaceListFunc func(clientUpdate, tempDir, installDir, &plan);
    QStringList messages;
    QObject::connect(&func, &ASyncFunc::message, [&messages](const QString &text) { messages << text; });
    const bool planned = func.run();

    AppFuzz::check(TreeSnapshot::take(installDir) == installBefore, "planning never changes the installation");
    AppFuzz::check(TreeSnapshot::take(scratch.path(QStringLiteral("outside"))) == outsideBefore,
                   "planning never changes what lies beside the installation");
    AppFuzz::check(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() == 3,
                   "planning creates nothing beside its two directories");
    const TreeSnapshot::Tree tempAfter = TreeSnapshot::take(tempDir);
    if (clientUpdate == 1)
        AppFuzz::check(tempAfter == tempBefore, "the client's plan writes nothing");
    for (auto entry = tempAfter.cbegin(); entry != tempAfter.cend(); ++entry)
        AppFuzz::check(entry.value().kind == 'f' || entry.value().kind == 'd',
                       "the session gets files and directories");

    if (planned) {
        checkPlan(plan);
    } else {
        static const QStringList failures{QStringLiteral("No files in product ini"),
                                          QStringLiteral("Warning: product ini contains invalid line in section "),
                                          QStringLiteral("Could not copy ")};
        bool known = false;
        for (const QString &failure : failures)
            known = known || (!messages.isEmpty() && messages.constLast().startsWith(failure));
        AppFuzz::check(known, "a failed plan says why");
    }
    return 0;
}
