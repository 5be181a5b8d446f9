/*
 * Builds the install plan from the product manifest in the temporary directory. run() clears the
 * plan and the digest cache, reads the manifest, hashes up front every file it may compare, then
 * walks the sections in manifest order: file sections go to addFiles, delete sections to
 * addDeletions, and pre- and post-install sections to addCommands. After hashKnownFiles, every
 * digest lookup reads m_Digests, so a path that was not hashed then has no digest. copyToTempDir
 * adds the digest of each copy it makes to that cache.
 */
#include "makedownloadreplacelistfunc.h"

#include "inidownloadtaskspecification.h"
#include "installplan.h"
#include "parallelfilehasher.h"
#include "sha512.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {
// Token in a command argument that addCommands replaces with the installation directory.
const QString DirPlaceholder = QStringLiteral("__VT3_DIR__");
// Only this exact third value of a command line makes the command not required.
const QString OptionalWord = QStringLiteral("optional");
// Suffix of the half-made copy of an updater file, renamed over its target once complete.
const QString CopySuffix = QStringLiteral(".vt3copy");
// A five-field file line holds delivered digest, delivered size, expected installed digest,
// installed size and install name; a two-field line holds only the delivered digest and size.
constexpr int PackedFields = 5;
constexpr int PlainFields = 2;
// Delete codes: below this, or the one exception, the path goes; code 2 takes a directory whole.
constexpr int DeleteCodeLimit = 10;
constexpr int DeleteCodeAlso = 12;
constexpr int DeleteCodeRecursive = 2;
} // namespace

// Only stores its arguments; run() writes through plan, so the record must stay valid until run()
// returns.
MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(int clientUpdate, const QString &tempDir,
                                                         const QString &installDir, InstallPlan *plan)
    : m_ClientUpdate(clientUpdate), m_TempDir(tempDir), m_InstallDir(installDir), m_Plan(plan)
{
}

int MakeDownloadReplaceListFunc::osCode(const QString &name)
{
    static const QStringList names = {QStringLiteral("win32"), QStringLiteral("win64"), QStringLiteral("linux32"),
                                      QStringLiteral("linux64"), QStringLiteral("mac")};
    // indexOf gives -1 for an unknown name, so the result is 0. For example, "Linux64" lowers to
    // "linux64", at index 3, which gives code 4, equal to OwnOsCode.
    return int(names.indexOf(name.toLower())) + 1;
}

bool MakeDownloadReplaceListFunc::run()
{
    // Cleared first, so a repeated run starts from an empty plan and cache instead of appending to
    // an earlier result.
    m_Plan->clear();
    m_Digests.clear();
    // The manifest's name depends on whether the client or the updater is updated.
    const QString manifestPath = tempPath(IniDownloadTaskSpecification::manifestName(m_ClientUpdate));
    qDebug() << "prodIni" << manifestPath;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (m_ClientUpdate == 1 ? QStringLiteral("client") : QStringLiteral("updater")));

    ProductManifest manifest;
    // The two failures return before any file is hashed or any plan list is filled.
    switch (manifest.read(manifestPath)) {
    case ProductManifest::Ok:
        break;
    case ProductManifest::NoKeys:
        emit message(QStringLiteral("No files in product ini"));
        return false;
    case ProductManifest::InvalidLine:
        emit message(
            QStringLiteral("Warning: product ini contains invalid line in section %1").arg(manifest.invalidSection()));
        return false;
    }

    // Must come before the section walk, because addFiles reads digests only from the cache this
    // fills.
    hashKnownFiles(manifest);
    // Sections are handled in manifest order, so commands and replacements keep their listed
    // order. A failed copy in a file section stops the walk, keeping whatever earlier sections
    // added.
    for (const ProductManifest::Section &section : manifest.sections()) {
        switch (section.kind) {
        case ProductManifest::DeleteSection:
            addDeletions(section);
            break;
        case ProductManifest::PreInstallSection:
            addCommands(section, m_Plan->preInstall);
            break;
        case ProductManifest::PostInstallSection:
            addCommands(section, m_Plan->postInstall);
            break;
        case ProductManifest::FileSection:
            if (!addFiles(section))
                return false;
            break;
        }
    }
    return true;
}

void MakeDownloadReplaceListFunc::hashKnownFiles(const ProductManifest &manifest)
{
    // Everything whose digest the plan may ask for: installed files, and what an earlier run of the
    // session downloaded already (whole files and patches).
    QStringList paths;
    for (const ProductManifest::Section &section : manifest.sections()) {
        for (const ProductManifest::FileLine &line : section.files) {
            // A five-field line's installed file is found under its install name (field 4), a
            // two-field line's under its delivered name. Lines of other lengths only get their
            // temporary copy hashed.
            if (line.fields.size() == PackedFields)
                paths << installedPath(line.fields.at(PackedFields - 1));
            else if (line.fields.size() == PlainFields)
                paths << installedPath(line.deliveredName);
            paths << tempPath(line.deliveredName);
        }
        // Patches are collected only from file sections, the only ones addFiles reads them from.
        if (section.kind == ProductManifest::FileSection) {
            for (const PatchEntry &patch : section.patches)
                paths << tempPath(patch.deliveredName);
        }
    }
    // Missing paths are left out, so the cache holds only files that existed when hashing began.
    QStringList existing;
    for (const QString &path : qAsConst(paths)) {
        if (QFileInfo(path).isFile())
            existing << path;
    }
    // The hashing fraction serves as this step's progress.
    m_Digests = ParallelFileHasher::hashFiles(existing, [this](double fraction) { emit progress(fraction); });
}

MakeDownloadReplaceListFunc::PatchMap
MakeDownloadReplaceListFunc::patchMap(const ProductManifest::Section &section) const
{
    PatchMap patches;
    for (const PatchEntry &patch : section.patches) {
        // A multi-map, because several patches may name the same installed file, one for each
        // source version.
        patches.insert(patch.installName, patch);
        qDebug() << "ADD PATCH" << patch.installName << patch.deliveredName << patch.digest << patch.size
                 << patch.sourceDigest << patch.sourceNumber;
    }
    return patches;
}

bool MakeDownloadReplaceListFunc::addFiles(const ProductManifest::Section &section)
{
    const PatchMap patches = patchMap(section);
    for (const ProductManifest::FileLine &line : section.files) {
        // A malformed line is skipped with a warning and does not fail the run.
        if (line.fields.size() != PlainFields && line.fields.size() != PackedFields) {
            emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section.name));
            continue;
        }
        // Until a patch is chosen, the download is the whole file: its delivered name, field 0 as
        // digest and field 1 as size.
        DownloadEntry download{section.name, line.deliveredName, line.fields.at(0), line.fields.at(1).toULongLong()};
        ReplaceEntry replace;
        replace.section = section.name;
        replace.deliveredName = line.deliveredName;
        if (line.fields.size() == PackedFields) {
            replace.expectedDigest = line.fields.at(2);
            replace.installedSize = line.fields.at(3).toULongLong();
            replace.installName = line.fields.at(4);
        }

        const QString installed = installedPath(replace.targetName());
        const bool exists = QFileInfo::exists(installed);
        qDebug() << "CHECK PATCH" << replace.installName << exists << patches.contains(replace.installName);
        // A file that is not installed always needs an update and is never patched.
        bool needsUpdate = !exists;
        if (exists) {
            const QString installedDigest = digestOf(installed);
            bool patched = false;
            // Only five-field lines have an install name, so only they can be patched.
            if (!replace.installName.isEmpty() && !patches.isEmpty()) {
                // The line read last comes first: a later line for the same source overrides an earlier one.
                for (const PatchEntry &patch : patches.values(replace.installName)) {
                    // A patch applies only when the installed file is exactly its source version.
                    const bool match = Sha512::sameDigest(installedDigest, patch.sourceDigest);
                    qDebug() << "Check Sig" << installed << patch.sourceDigest << "=>" << match;
                    if (!match)
                        continue;
                    replace.patchName = patch.deliveredName;
                    download.deliveredName = patch.deliveredName;
                    download.digest = patch.digest;
                    download.size = patch.size;
                    qDebug() << "Found patch for" << line.deliveredName << installed;
                    patched = true;
                    break;
                }
            }
            // A two-field line has no separate installed digest, so the delivered file's digest
            // stands for it. If a patch was chosen, download.digest now holds the patch's digest,
            // but then patched alone decides the result.
            const QString &expected = replace.installName.isEmpty() ? download.digest : replace.expectedDigest;
            // For example, an installed file matching a patch source is updated even if it also
            // matched the expected digest; with no patch match and an equal digest it is left
            // alone.
            needsUpdate = patched || !Sha512::sameDigest(installedDigest, expected);
            if (!needsUpdate) {
                // In an updater update a failed copy stops the whole run, because the temporary
                // directory would lack part of the new updater.
                if (m_ClientUpdate == 0 && !copyToTempDir(installed, replace.targetName()))
                    return false;
                continue;
            }
        }

        // The replacement is planned even when the download is skipped below.
        m_Plan->replacements.append(replace);
        // A delivered file already in the temporary directory whose hashed digest matches, for
        // example from an interrupted earlier run, is not fetched again.
        if (!Sha512::sameDigest(digestOf(tempPath(download.deliveredName)), download.digest)) {
            m_Plan->downloads.append(download);
            qDebug() << "Queueing download:" << line.deliveredName;
        }
    }
    return true;
}

bool MakeDownloadReplaceListFunc::copyToTempDir(const QString &installedPath, const QString &targetName)
{
    // Copied under a temporary name and renamed into place, so that a copy an earlier run left
    // half-made is replaced whole, and no half-made copy is ever taken for the file.
    const QString destination = tempPath(targetName);
    const QString partial = destination + CopySuffix;
    // QFile::copy does not overwrite, so a partial copy left by an earlier run would make the copy
    // fail.
    QFile::remove(partial);
    const bool ok =
        QDir().mkpath(QFileInfo(destination).absolutePath()) && QFile::copy(installedPath, partial) &&
        std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(destination).constData()) == 0;
    qDebug() << "Copying updater files:" << installedPath << "to" << destination << ok;
    if (!ok) {
        QFile::remove(partial);
        emit message(QStringLiteral("Could not copy %1 to %2").arg(installedPath, destination));
        return false;
    }
    // The copy has the installed file's content, so its digest is recorded without hashing it
    // again.
    m_Digests.insert(destination, digestOf(installedPath));
    return true;
}

void MakeDownloadReplaceListFunc::addDeletions(const ProductManifest::Section &section)
{
    for (const ProductManifest::DeleteLine &line : section.deletions) {
        // Only paths that exist now are planned for deletion.
        if (!QFileInfo::exists(installedPath(line.path)))
            continue;
        // For example, code 2 gives a recursive deletion, codes 0, 1 and 12 give plain ones, and
        // codes 10 and 11 are ignored.
        if (line.code < DeleteCodeLimit || line.code == DeleteCodeAlso)
            m_Plan->deletions.append({line.path, line.code == DeleteCodeRecursive});
    }
}

void MakeDownloadReplaceListFunc::addCommands(const ProductManifest::Section &section, CommandList &list) const
{
    for (const ProductManifest::CommandLine &line : section.commands) {
        qDebug() << "prepostinstall cmd" << line.command << line.values;
        // A line without values names no operating system, so it can never match and is skipped.
        if (line.values.isEmpty())
            continue;
        const QStringList osNames = ProductManifest::fields(line.values.at(0));
        // An empty argument item means no arguments, not one empty argument.
        const QString argumentItem = line.values.value(1);
        QStringList arguments = argumentItem.isEmpty() ? QStringList() : ProductManifest::fields(argumentItem);
        // A missing third value is empty, which differs from the word, so the command is required.
        const bool required = line.values.value(2) != OptionalWord;
        qDebug() << "--->" << line.command << "os list" << osNames << "args" << arguments << "required" << required;
        for (QString &argument : arguments)
            argument.replace(DirPlaceholder, m_InstallDir);
        qDebug() << "replaced args: " << arguments;
        // For example, the list "win64,linux64" adds the command once, for linux64.
        for (const QString &os : osNames) {
            if (osCode(os) == OwnOsCode)
                list.append({line.command, arguments, required});
        }
    }
}
