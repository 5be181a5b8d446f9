/*
 * Builds one release version folder. It checks the inputs and signing key, scans the new product
 * tree and each earlier version, plans deletions, and plans a packed form plus patches for every
 * file. It then makes or reuses those artifacts on a thread pool, stages plain copies, writes the
 * signed client and updater manifests, and publishes the folder before updating the version reply.
 * Deliveries (one per new file) and Artifacts (packed forms and patches) refer to each other by
 * index into m_Deliveries and m_Artifacts. decide() marks which artifacts are needed and which
 * files go out plain. A BuildRecord carries sizes, digests and file names from earlier builds, so
 * an unchanged artifact need not be made again.
 */
#include "releasebuilder.h"

#include "deletionlist.h"
#include "executablerule.h"
#include "fileutil.h"
#include "manifestwriter.h"
#include "sha512.h"
#include "releaselayout.h"
#include "releasetreereader.h"
#include "signingkey.h"
#include "versionfolder.h"

#include "create/lzma_container_create.h"
#include "lib/mapped_file.h"
#include "lib/streams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace vt3release {

namespace {
// The patch engine's inputs are limited to 2 GiB; larger files are delivered as they are.
constexpr qint64 MaxPackedFileSize = 0x7FFFFFFF;
// Digits of the source digest in a patch's name: enough to tell the patches of one file apart.
constexpr int PatchNameDigits = 16;

bool matchesAny(const QStringList &patterns, const QString &path)
{
    const QByteArray name = path.toUtf8();
    for (const QString &pattern : patterns) {
        if (fnmatch(pattern.toUtf8().constData(), name.constData(), FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}

QString canonical(const QString &path)
{
    // canonicalFilePath() resolves links and returns an empty string for a path that does not
    // exist. The cleaned absolute path is used then, so paths yet to be created can still be
    // compared.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : resolved;
}

bool isInside(const QString &path, const QString &dir)
{
    // The separator keeps "/out/12" from counting as inside "/out/1".
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

QString formName(PackForm form)
{
    // Every form other than Gzip is named "lzma2". The name is part of a record key, so changing
    // it makes every packed artifact in older records unmatchable.
    return form == PackForm::Gzip ? QStringLiteral("gzip") : QStringLiteral("lzma2");
}

bool writeBytes(const QString &path, const QByteArray &bytes, QString *errorText)
{
    // The parent directories are created first.
    if (!VersionFolder::makePath(QFileInfo(path).absolutePath(), errorText))
        return false;
    // errno is cleared so that a failure which sets no errno reports "failed" instead of a stale
    // error from an earlier call.
    errno = 0;
    if (vtpatch::WriteWholeFile(QFile::encodeName(path).toStdString(),
                                reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())))
        return true;
    *errorText = QStringLiteral("cannot write %1: %2").arg(path, errno ? systemError() : QStringLiteral("failed"));
    return false;
}

bool mapFile(const QString &path, vtpatch::MappedFile *file, QString *errorText)
{
    if (file->Open(QFile::encodeName(path).toStdString()))
        return true;
    *errorText = QStringLiteral("cannot read %1").arg(path);
    return false;
}

QString digestOfMapped(const vtpatch::MappedFile &file)
{
    // fromRawData() wraps the mapped bytes without copying them, so the MappedFile must stay open
    // until the digest is computed.
    return ArtifactMaker::digestOf(
        QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), int(file.length())));
}
} // namespace

ReleaseBuilder::ReleaseBuilder(const BuildOptions &options)
    : m_Options(options), m_Key(new SigningKey), m_Folder(new VersionFolder(options.outDir, options.version)),
      m_Progress(BuildProgress::standardErrorIsTerminal())
{
    // Defaults: a non-positive job count becomes the machine's ideal thread count (at least 1), no
    // channel becomes "stable", and no updater patterns become the built-in defaults.
    if (m_Options.jobs <= 0)
        m_Options.jobs = qMax(1, QThread::idealThreadCount());
    if (m_Options.channels.isEmpty())
        m_Options.channels << QStringLiteral("stable");
    if (m_Options.updaterPatterns.isEmpty())
        m_Options.updaterPatterns = BuildOptions::defaultUpdaterPatterns();
}

ReleaseBuilder::~ReleaseBuilder() = default;

bool ReleaseBuilder::run(QString *errorText)
{
    Sha512::initialize(); // before any thread hashes
    // Everything that can be checked without writing is checked first, so that bad input leaves
    // no trace in the output.
    if (!checkInputs(errorText) || !scanNewVersion(errorText) || !checkCommands(errorText) ||
        !m_Folder->prepare(errorText) || !readVersions(errorText) || !planDeletions(errorText))
        return false;
    // The record is loaded once the folder is prepared, because planArtifacts() consults it for
    // every artifact key.
    m_Record.load(m_Folder->recordPath());
    planArtifacts();
    if (!makeArtifacts(errorText) || !stagePlainFiles(errorText))
        return false;
    // The client manifest lists every delivery; the updater manifest lists only those in the
    // updater section.
    ManifestWriter client;
    ManifestWriter updater;
    fillManifests(&client, &updater);
    if (!writeManifest(ReleaseLayout::clientManifestName(), client, errorText) ||
        !writeManifest(ReleaseLayout::updaterManifestName(), updater, errorText))
        return false;
    // Publishing comes only after both manifests are staged and signed, so a failure up to here
    // leaves the published folder as it was.
    return publish(errorText);
}

bool ReleaseBuilder::checkInputs(QString *errorText)
{
    // published is the folder this version replaces; for outDir /rel and version 12 it is /rel/12.
    const QString outDir = canonical(m_Options.outDir);
    const QString published = outDir + QLatin1Char('/') + QString::number(m_Options.version);
    const QString toolDir = outDir + QLatin1Char('/') + ReleaseLayout::toolDirectoryName();
    QStringList dirs{m_Options.newDir};
    dirs << m_Options.fromDirs;
    for (const QString &dir : dirs) {
        const QFileInfo info(dir);
        if (!info.exists()) {
            *errorText = QStringLiteral("%1 does not exist").arg(dir);
            return false;
        }
        if (!info.isDir()) {
            *errorText = QStringLiteral("%1 is not a directory").arg(dir);
            return false;
        }
        // Both the file's permission bits and an actual listing attempt must allow reading.
        if (!info.isReadable() || !QDir(dir).isReadable()) {
            *errorText = QStringLiteral("cannot read the directory %1").arg(dir);
            return false;
        }
        const QString path = canonical(dir);
        // An input inside the folder being replaced, or inside the tool directory, would be
        // overwritten by this build.
        if (isInside(path, published) || isInside(path, toolDir)) {
            *errorText = QStringLiteral("%1 lies inside %2, which this build replaces").arg(dir, published);
            return false;
        }
    }
    // The reverse case: an output directory inside the new tree would be scanned as part of the
    // release.
    if (isInside(outDir, canonical(m_Options.newDir))) {
        *errorText = QStringLiteral("the output directory %1 lies inside %2, whose files are the release")
                         .arg(m_Options.outDir, m_Options.newDir);
        return false;
    }

    // The crypto library is started before the key is loaded.
    if (!startCrypto(errorText) || !m_Key->load(m_Options.keyPath, errorText))
        return false;
    // With no public key named, the private key must pair with the public key compiled into this
    // build.
    if (m_Options.publicKeyPath.isEmpty()) {
        if (!m_Key->matchesPublicKey(SigningKey::builtInPublicKeyDer())) {
            *errorText = QStringLiteral("%1 is not the key compiled into this build's updater, which would refuse "
                                        "every manifest signed with it (build the updater with "
                                        "-DVT3_PUBLIC_KEY_DER=<its public key>, or name the public key of the "
                                        "updater you publish for with --public-key)")
                             .arg(m_Options.keyPath);
            return false;
        }
    } else {
        QByteArray publicDer;
        // A public key file larger than 64 KiB is refused by the read.
        if (!readWholeFile(m_Options.publicKeyPath, 64 * 1024, &publicDer, errorText))
            return false;
        if (!m_Key->matchesPublicKey(publicDer)) {
            *errorText = QStringLiteral("%1 is not the private half of %2, so an updater built with %2 would refuse "
                                        "every manifest signed with it")
                             .arg(m_Options.keyPath, m_Options.publicKeyPath);
            return false;
        }
    }

    // Only the paths of the deletion list are kept; they are merged with the computed deletions in
    // planDeletions().
    DeletionList deletions;
    if (!m_Options.commandFile.isEmpty() && !m_CommandFile.load(m_Options.commandFile, errorText))
        return false;
    if (!m_Options.deleteListFile.isEmpty()) {
        if (!deletions.load(m_Options.deleteListFile, errorText))
            return false;
        m_Deletions = deletions.paths();
    }
    // The version reply is read from the output directory now and is only written back at the very
    // end of publish().
    return m_Reply.load(m_Options.outDir + QLatin1Char('/') + ReleaseLayout::versionReplyName(), errorText);
}

bool ReleaseBuilder::scanNewVersion(QString *errorText)
{
    if (!m_New.scan(m_Options.newDir, errorText))
        return false;
    const QMap<QString, ProductFile> &files = m_New.files();
    // The updater's state file name is refused both as a file and as a directory.
    const QString reserved = ReleaseLayout::stateFileName();
    if (files.contains(reserved) || m_New.hasDirectory(reserved)) {
        *errorText = QStringLiteral("%1/%2: this name belongs to the updater in every installation; a release "
                                    "cannot carry it")
                         .arg(m_New.root(), reserved);
        return false;
    }
    for (const ProductFile &file : files) {
        const QString problem = ManifestWriter::nameProblem(file.path);
        if (!problem.isEmpty()) {
            *errorText = QStringLiteral("%1: a product manifest cannot carry this file name: %2")
                             .arg(file.absolutePath, problem);
            return false;
        }
        // A packed file is delivered under its name plus a suffix, into the same directory of the
        // session as the plain files; two files must not meet there.
        for (const QString &suffix : {ReleaseLayout::packedSuffix(), ReleaseLayout::gzipSuffix()}) {
            // base is the name with the suffix removed. A file "X" + suffix next to "X" would
            // collide with X's packed delivery, which goes under "X" + suffix.
            const QString base = file.path.left(file.path.size() - suffix.size());
            if (file.path.endsWith(suffix) && files.contains(base)) {
                *errorText = QStringLiteral("%1 and %2 could both be delivered as %3; rename one of them")
                                 .arg(files.value(base).absolutePath, file.absolutePath, file.path);
                return false;
            }
        }
    }
    // Downloads carry no permissions; installations make files executable by name.
    for (const ProductFile &file : files) {
        // An executable bit on a file the updater will not mark executable only produces a note,
        // because downloads carry no permissions.
        if (file.executable && !ExecutableRule::appliesTo(file.path))
            m_Notes << QStringLiteral("%1 is executable, but the updater makes only its programs and shared "
                                      "libraries (by name) executable: an installation without it gets it "
                                      "without the execute bit")
                           .arg(file.absolutePath);
    }
    // Sorting puts each directory before the directories inside it. Only the outermost empty one
    // is noted; its subdirectories are then skipped by the prefix test.
    QStringList directories = m_New.directories().values();
    directories.sort();
    QString emptyDirectory; // the outermost one is enough to name
    for (const QString &dir : directories) {
        const QString prefix = dir + QLatin1Char('/');
        // lowerBound("dir/") finds the first file key not below "dir/". If that key starts with
        // the prefix, some file lies below the directory at any depth. A directory holding only
        // empty subdirectories therefore counts as empty.
        const auto next = files.lowerBound(prefix);
        if ((next != files.constEnd() && next.key().startsWith(prefix)) ||
            (!emptyDirectory.isEmpty() && dir.startsWith(emptyDirectory + QLatin1Char('/'))))
            continue;
        emptyDirectory = dir;
        m_Notes << QStringLiteral("%1/%2 is left out: a manifest lists files, and this directory has none")
                       .arg(m_New.root(), dir);
    }
    // A top-level "update" file must exist and must be one of the updater's files, matched by
    // --updater-file.
    if (!files.contains(QStringLiteral("update"))) {
        *errorText = QStringLiteral("%1 has no file \"update\": the updater's first step starts the new updater "
                                    "from it")
                         .arg(m_New.root());
        return false;
    }
    if (!matchesAny(m_Options.updaterPatterns, QStringLiteral("update"))) {
        *errorText = QStringLiteral("the updater's files (--updater-file) must include \"update\"");
        return false;
    }
    return true;
}

bool ReleaseBuilder::checkCommands(QString *errorText)
{
    // Each command must name a file of the new tree by its relative path.
    for (const InstallCommand &command : m_CommandFile.commands()) {
        if (!m_New.hasFile(command.program)) {
            *errorText = QStringLiteral("%1: the program %2 is not a file of %3 (a command runs a file of the "
                                        "product, named by its path there)")
                             .arg(command.origin, command.program, m_New.root());
            return false;
        }
        // The update's first step fetches nothing but the updater's files, so a command that runs
        // there would find any other program only as installed: the earlier version, or none.
        if (command.forUpdater && !matchesAny(m_Options.updaterPatterns, command.program)) {
            *errorText = QStringLiteral("%1: %2 runs in the update's first step (updater or both), which fetches "
                                        "only the updater's files; make it one of them (--updater-file) or run it "
                                        "in the second step (client)")
                             .arg(command.origin, command.program);
            return false;
        }
        // Programs collected here are delivered plain by planArtifacts().
        m_CommandPrograms.insert(command.program);
    }
    return true;
}

bool ReleaseBuilder::readVersions(QString *errorText)
{
    QSet<QString> seen;
    for (int i = 0; i < m_Options.fromDirs.size(); ++i) {
        const QString dir = m_Options.fromDirs.at(i);
        // Directories that resolve to the same place are read once. The index i still follows the
        // option order, so the scratch names stay distinct.
        if (seen.contains(canonical(dir)))
            continue;
        seen.insert(canonical(dir));
        if (!readEarlierVersion(dir, i, errorText))
            return false;
    }
    // Digests are computed only after every tree is listed, first for the new version and then for
    // each earlier one.
    if (!m_New.computeDigests(m_Options.jobs, errorText))
        return false;
    for (EarlierVersion &earlier : m_Earlier) {
        if (!earlier.tree.computeDigests(m_Options.jobs, errorText))
            return false;
    }
    return true;
}

bool ReleaseBuilder::readEarlierVersion(const QString &dir, int index, QString *errorText)
{
    EarlierVersion earlier;
    earlier.dir = dir;
    bool numeric = false;
    // The version number comes from the folder name: ".../57" gives 57, while a non-numeric name
    // such as ".../old" gives 0.
    earlier.number = QFileInfo(canonical(dir)).fileName().toInt(&numeric);
    if (!numeric)
        earlier.number = 0;
    QString root = dir;
    // A published release tree is first rebuilt as plain files in scratch "from-<index>", with a
    // ".manifest" sibling directory for the reader's working files.
    if (ReleaseTreeReader::isReleaseTree(dir)) {
        root = m_Folder->scratchPath() + QStringLiteral("/from-%1").arg(index);
        const QString scratch = root + QStringLiteral(".manifest");
        if (!VersionFolder::makePath(root, errorText) || !VersionFolder::makePath(scratch, errorText) ||
            !ReleaseTreeReader::materialize(dir, root, scratch, errorText))
            return false;
    }
    if (!earlier.tree.scan(root, errorText))
        return false;
    // An installation copied as an earlier version holds the updater's own state.
    earlier.tree.remove(ReleaseLayout::stateFileName());
    m_Earlier << earlier;
    return true;
}

bool ReleaseBuilder::planDeletions(QString *errorText)
{
    QMap<QString, bool> found;
    for (const EarlierVersion &earlier : m_Earlier) {
        for (const ProductFile &file : earlier.tree.files()) {
            // A path that changes between file and directory is refused in either direction.
            if (m_New.hasDirectory(file.path)) {
                *errorText = QStringLiteral("%1 is a file in %2 and a directory in %3; the updater installs files "
                                            "before it deletes, so it cannot turn one into the other: rename it")
                                 .arg(file.path, earlier.dir, m_Options.newDir);
                return false;
            }
        }
        for (const QString &dir : earlier.tree.directories()) {
            if (m_New.hasFile(dir)) {
                *errorText = QStringLiteral("%1 is a directory in %2 and a file in %3; the updater installs files "
                                            "before it deletes, so it cannot turn one into the other: rename it")
                                 .arg(dir, earlier.dir, m_Options.newDir);
                return false;
            }
        }
        // Whatever is gone: the outermost directory that is gone as a whole, else the file.
        QStringList gone = earlier.tree.files().keys();
        gone << earlier.tree.directories().values();
        for (const QString &path : gone) {
            if (m_New.hasFile(path) || m_New.hasDirectory(path))
                continue;
            const QStringList components = path.split(QLatin1Char('/'));
            QString deleted = path;
            bool directory = earlier.tree.hasDirectory(path);
            // Ancestors are tried from the outermost inward. For old "a/b/c.txt" with "a" still in
            // the new tree but "a/b" gone, "a" is kept and "a/b" becomes the deletion, as a
            // directory.
            for (int n = 1; n < components.size(); ++n) {
                const QString ancestor = QStringList(components.mid(0, n)).join(QLatin1Char('/'));
                if (!m_New.hasDirectory(ancestor)) {
                    deleted = ancestor;
                    directory = true;
                    break;
                }
            }
            // found is a map, so a path gone from several earlier versions is listed once; a later
            // insert only overwrites the directory flag.
            found.insert(deleted, directory);
        }
    }
    // Paths from the deletion list are merged in and override a computed flag for the same path.
    for (auto it = m_Deletions.constBegin(); it != m_Deletions.constEnd(); ++it) {
        if (it.key() == ReleaseLayout::stateFileName()) {
            *errorText = QStringLiteral("%1 names %2 for deletion, but it holds the updater's state and the user's "
                                        "settings in every installation")
                             .arg(m_Options.deleteListFile, it.key());
            return false;
        }
        if (m_New.hasFile(it.key()) || m_New.hasDirectory(it.key())) {
            *errorText = QStringLiteral("%1 names %2 for deletion, but it is part of this version")
                             .arg(m_Options.deleteListFile, it.key());
            return false;
        }
        found.insert(it.key(), it.value());
    }
    // m_Deletions is rebuilt from found, now in sorted path order.
    m_Deletions.clear();
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        // A name the manifest cannot carry only produces a note, and that path is left in
        // installations.
        const QString problem = ManifestWriter::nameProblem(it.key());
        if (!problem.isEmpty()) {
            m_Notes
                << QStringLiteral("%1 stays in installations: a manifest cannot name it (%2)").arg(it.key(), problem);
            continue;
        }
        // A path inside a directory that goes as a whole needs no line of its own.
        bool covered = false;
        // Only directory entries (value true) cover others. "a/b/c" is dropped when "a/b" is
        // deleted as a directory.
        for (auto other = found.constBegin(); other != found.constEnd() && !covered; ++other)
            covered = other.value() && it.key().startsWith(other.key() + QLatin1Char('/'));
        if (!covered)
            m_Deletions.insert(it.key(), it.value());
    }
    return true;
}

void ReleaseBuilder::planArtifacts()
{
    const QString published = m_Folder->publishedPath() + QLatin1Char('/');
    // Takes an artifact's size and digest from the record when its key is there. The recorded file
    // is kept only if it still exists in the published folder. Without a record the size stays as
    // constructed, and makeArtifacts() makes every artifact whose size is negative. Returns the
    // artifact's index.
    const auto addArtifact = [this, &published](Artifact artifact) {
        BuildRecord::Entry entry;
        if (m_Record.find(artifact.recordKey, &entry)) {
            artifact.size = entry.size;
            artifact.digest = entry.digest;
            if (!entry.file.isEmpty() && QFileInfo(published + entry.file).isFile())
                artifact.recordedFile = entry.file;
        }
        m_Artifacts << artifact;
        return m_Artifacts.size() - 1;
    };
    for (const ProductFile &file : m_New.files()) {
        Delivery delivery;
        delivery.file = file;
        // The section follows the updater patterns. The form is gzip for the gzip patterns and
        // LZMA2 otherwise.
        delivery.section = matchesAny(m_Options.updaterPatterns, file.path) ? ReleaseLayout::updaterSection()
                                                                            : ReleaseLayout::clientSection();
        delivery.form = matchesAny(m_Options.gzipPatterns, file.path) ? PackForm::Gzip : PackForm::Lzma2;
        // The index this delivery will have once it is appended at the end of the loop.
        const int index = m_Deliveries.size();
        // Files over the limit, empty files and command programs get no artifacts, so decide()
        // delivers them plain.
        if (file.size > MaxPackedFileSize) {
            m_Notes << QStringLiteral("%1 is delivered as it is: the patch formats take files up to 2 GiB")
                           .arg(file.absolutePath);
        } else if (file.size > 0 && !m_CommandPrograms.contains(file.path)) {
            // An install command's program goes out as it is: unpacking and patching wait for the
            // installation, but the pre-install commands run before it and look for a changed
            // program in the session directory under its own name.
            Artifact packed;
            packed.delivery = index;
            // The delivered name is the file's path plus the suffix of its form.
            packed.key = file.path + (delivery.form == PackForm::Gzip ? ReleaseLayout::gzipSuffix()
                                                                      : ReleaseLayout::packedSuffix());
            // The record key depends only on the form and the content, so the same bytes packed
            // the same way are found again even after a rename.
            packed.recordKey = BuildRecord::packedKey(formName(delivery.form), file.digest);
            delivery.packed = addArtifact(packed);
            // One patch per earlier content of the file; versions that share it share the patch.
            QMap<QString, Artifact> bySource;
            for (const EarlierVersion &earlier : m_Earlier) {
                const auto old = earlier.tree.files().constFind(file.path);
                // No patch is planned from a version that lacks the file, holds it empty or over
                // the limit, or holds the same content.
                if (old == earlier.tree.files().constEnd() || old->size == 0 || old->size > MaxPackedFileSize ||
                    old->digest == file.digest)
                    continue;
                Artifact &patch = bySource[old->digest];
                // When several versions share one source content, the highest version number
                // labels the patch and provides its source file. With versions 10 and 11 both
                // holding digest D, one patch is made, with sourceNumber 11.
                if (patch.sourceDigest.isEmpty() || earlier.number > patch.sourceNumber) {
                    patch.sourceNumber = earlier.number;
                    patch.sourceLabel = earlier.label();
                    patch.sourcePath = old->absolutePath;
                }
                patch.sourceDigest = old->digest;
            }
            for (Artifact patch : bySource) {
                patch.isPatch = true;
                patch.delivery = index;
                // The name is the path, ".", the first 16 hex digits of the source digest, and the
                // patch suffix.
                patch.key = file.path + QLatin1Char('.') + patch.sourceDigest.left(PatchNameDigits) +
                            ReleaseLayout::patchSuffix();
                // The patch's record key ties it to both the source and target contents.
                patch.recordKey = BuildRecord::patchKey(patch.sourceDigest, file.digest);
                delivery.patches << addArtifact(patch);
            }
        }
        m_Deliveries << delivery;
    }
}

void ReleaseBuilder::decide(Delivery &delivery, bool final)
{
    // The file stays plain unless a packed form exists and pays.
    delivery.plain = true;
    if (delivery.packed < 0)
        return;
    // In the final pass only bytes that lie in the staging tree can be chosen.
    const auto available = [this, final](int index) {
        // An artifact is usable once its size is known (non-negative). In the final pass it must
        // also be staged.
        return m_Artifacts.at(index).size >= 0 && (!final || m_Artifacts.at(index).staged);
    };
    Artifact &packed = m_Artifacts[delivery.packed];
    // Only usable patches smaller than the packed form count; the smallest of them decides.
    qint64 smallestPatch = -1;
    for (int index : delivery.patches) {
        const Artifact &patch = m_Artifacts.at(index);
        if (available(index) && patch.size < packed.size && (smallestPatch < 0 || patch.size < smallestPatch))
            smallestPatch = patch.size;
    }
    // A patch needs the packed form beside it (patch lines belong to packed entries), so the file
    // is packed when that pays for new installations or a patch pays for updates.
    delivery.plain = !available(delivery.packed) ||
                     (packed.size >= delivery.file.size && (smallestPatch < 0 || smallestPatch >= delivery.file.size));
    packed.needed = !delivery.plain;
    for (int index : delivery.patches) {
        Artifact &patch = m_Artifacts[index];
        // A patch is shipped only beside a shipped packed form, and only when it is smaller than
        // that form.
        patch.needed = !delivery.plain && available(index) && patch.size < packed.size;
    }
}

bool ReleaseBuilder::makeArtifacts(QString *errorText)
{
    QList<Job> jobs;
    // The first pass makes every artifact the record knew nothing about, so each one has a size
    // that decide() can compare.
    for (int i = 0; i < m_Artifacts.size(); ++i) {
        if (m_Artifacts.at(i).size < 0)
            jobs << makeJob(i);
    }
    if (!runJobs(jobs, errorText))
        return false;
    for (Delivery &delivery : m_Deliveries)
        decide(delivery, false);
    // What the choice needs and only an earlier build's record knew: its file, or make it again.
    jobs.clear();
    for (int i = 0; i < m_Artifacts.size(); ++i) {
        const Artifact &artifact = m_Artifacts.at(i);
        // Artifacts chosen only from record sizes are copied from the published folder when the
        // record names a file there, and made again otherwise.
        if (artifact.needed && !artifact.staged)
            jobs << (artifact.recordedFile.isEmpty() ? makeJob(i) : reuseJob(i));
    }
    if (!runJobs(jobs, errorText))
        return false;
    for (Delivery &delivery : m_Deliveries)
        decide(delivery, true);
    // Artifacts made in the first pass that lost out in the final choice are removed from staging.
    for (const Artifact &artifact : m_Artifacts) {
        if (artifact.staged && !artifact.needed)
            QFile::remove(m_Folder->stagingPath() + QLatin1Char('/') + stagedRelativePath(artifact));
    }
    return true;
}

QString ReleaseBuilder::stagedRelativePath(const Artifact &artifact) const
{
    // Artifacts are staged under their delivery's section, for example "<section>/<path><suffix>".
    return m_Deliveries.at(artifact.delivery).section + QLatin1Char('/') + artifact.key;
}

ReleaseBuilder::Job ReleaseBuilder::makeJob(int index)
{
    // The job keeps a pointer into m_Artifacts, so no artifact may be added between creating the
    // job and running it.
    Artifact *artifact = &m_Artifacts[index];
    const Delivery &delivery = m_Deliveries.at(artifact->delivery);
    Job job;
    job.delivery = artifact->delivery;
    // The weight is the new file's size for packing and patching alike. It orders jobs and
    // measures progress.
    job.weight = quint64(delivery.file.size);
    job.description = artifact->isPatch
                          ? QStringLiteral("patch %1 from %2").arg(delivery.file.path, artifact->sourceLabel)
                          : QStringLiteral("pack %1").arg(delivery.file.path);
    job.work = [this, artifact](const std::function<void(double)> &progress, QString *error) {
        return makeArtifact(*artifact, progress, error);
    };
    return job;
}

ReleaseBuilder::Job ReleaseBuilder::reuseJob(int index)
{
    // Starts from makeJob() for its weight and delivery, then replaces the description and the
    // work.
    Job job = makeJob(index);
    Artifact *artifact = &m_Artifacts[index];
    job.description = QStringLiteral("check %1").arg(stagedRelativePath(*artifact));
    job.work = [this, artifact](const std::function<void(double)> &progress, QString *error) {
        // A file that no longer matches its record is made again.
        QString reason;
        // A failed reuse's reason is dropped, and only makeArtifact()'s error is reported.
        return reuseArtifact(*artifact, &reason) || makeArtifact(*artifact, progress, error);
    };
    return job;
}

ReleaseBuilder::Job ReleaseBuilder::copyJob(int delivery, const ProductFile &file, const QString &stagedRelative)
{
    Job job;
    job.delivery = delivery;
    job.weight = quint64(file.size);
    job.description = QStringLiteral("copy %1").arg(file.path);
    // The file is captured by value; stagedRelative is both the published and the staged path.
    job.work = [this, file, stagedRelative](const std::function<void(double)> &, QString *error) {
        const QString staged = m_Folder->stagingPath() + QLatin1Char('/') + stagedRelative;
        QString digest;
        // The same file in the published tree keeps its inode and time stamps.
        const QFileInfo published(m_Folder->publishedPath() + QLatin1Char('/') + stagedRelative);
        // The published copy is used only if its size matches and the staged result hashes to the
        // new file's digest; otherwise the file is copied again from the product tree.
        if (published.isFile() && published.size() == file.size &&
            m_Folder->stageFromPublished(stagedRelative, stagedRelative, error) &&
            sha512OfFile(staged, &digest, error) && digest == file.digest)
            return true;
        QFile::remove(staged);
        if (!VersionFolder::makePath(QFileInfo(staged).absolutePath(), error))
            return false;
        if (!QFile::copy(file.absolutePath, staged)) {
            *error = QStringLiteral("cannot copy %1 to %2").arg(file.absolutePath, staged);
            return false;
        }
        // The copy is hashed again, so a source that changed after digests were computed is
        // caught.
        if (!sha512OfFile(staged, &digest, error))
            return false;
        if (digest != file.digest) {
            *error = QStringLiteral("%1 changed while the release was being built").arg(file.absolutePath);
            return false;
        }
        return true;
    };
    return job;
}

bool ReleaseBuilder::makeArtifact(Artifact &artifact, const std::function<void(double)> &progress, QString *errorText)
{
    const Delivery &delivery = m_Deliveries.at(artifact.delivery);
    vtpatch::MappedFile newFile;
    if (!mapFile(delivery.file.absolutePath, &newFile, errorText))
        return false;
    QByteArray bytes;
    QString reason;
    if (artifact.isPatch) {
        vtpatch::MappedFile oldFile;
        if (!mapFile(artifact.sourcePath, &oldFile, errorText))
            return false;
        // The patch turns the earlier version's bytes into the new file's bytes.
        if (!ArtifactMaker::makePatch(oldFile.data(), oldFile.length(), newFile.data(), newFile.length(), progress,
                                      &bytes, &reason)) {
            *errorText = QStringLiteral("cannot make a patch from %1 to %2: %3")
                             .arg(artifact.sourcePath, delivery.file.absolutePath, reason);
            return false;
        }
    } else {
        // The digest in the manifest must describe the bytes packed here.
        if (digestOfMapped(newFile) != delivery.file.digest) {
            *errorText = QStringLiteral("%1 changed while the release was being built").arg(delivery.file.absolutePath);
            return false;
        }
        if (!ArtifactMaker::pack(delivery.form, newFile.data(), newFile.length(), &bytes, &reason)) {
            *errorText = QStringLiteral("cannot pack %1: %2").arg(delivery.file.absolutePath, reason);
            return false;
        }
    }
    // Both forms are written to staging under stagedRelativePath().
    if (!writeBytes(m_Folder->stagingPath() + QLatin1Char('/') + stagedRelativePath(artifact), bytes, errorText))
        return false;
    // Size and digest describe the bytes actually written. made marks the artifact as built in
    // this run for the summary.
    artifact.size = bytes.size();
    artifact.digest = ArtifactMaker::digestOf(bytes);
    artifact.staged = true;
    artifact.made = true;
    return true;
}

bool ReleaseBuilder::reuseArtifact(Artifact &artifact, QString *errorText)
{
    const Delivery &delivery = m_Deliveries.at(artifact.delivery);
    const QString relative = stagedRelativePath(artifact);
    const QString staged = m_Folder->stagingPath() + QLatin1Char('/') + relative;
    vtpatch::MappedFile stagedFile;
    vtpatch::MappedFile newFile;
    vtpatch::MappedFile oldFile;
    // The recorded file is staged from the published folder and must still hash to the recorded
    // digest before its contents are checked.
    bool valid = m_Folder->stageFromPublished(artifact.recordedFile, relative, errorText) &&
                 mapFile(staged, &stagedFile, errorText) && mapFile(delivery.file.absolutePath, &newFile, errorText) &&
                 digestOfMapped(stagedFile) == artifact.digest;
    if (valid && artifact.isPatch) {
        // A patch must turn the source into the new file exactly; a packed form must unpack to the
        // new file exactly.
        valid = mapFile(artifact.sourcePath, &oldFile, errorText) &&
                ArtifactMaker::patchesTo(oldFile.data(), oldFile.length(), stagedFile.data(), stagedFile.length(),
                                         newFile.data(), newFile.length(), errorText);
    } else if (valid) {
        valid = ArtifactMaker::unpacksTo(delivery.form, stagedFile.data(), stagedFile.length(), newFile.data(),
                                         newFile.length(), errorText);
    }
    if (!valid) {
        // The mapping is closed before the staged file is removed.
        stagedFile.Close();
        QFile::remove(staged);
        return false;
    }
    // The digest stays the one from the record, which the staged bytes were just checked against.
    // made stays false, so the summary counts it as taken from the earlier build.
    artifact.size = qint64(stagedFile.length());
    artifact.staged = true;
    return true;
}

bool ReleaseBuilder::runJobs(QList<Job> &jobs, QString *errorText)
{
    if (jobs.isEmpty())
        return true;
    // The largest first, so that the last job to finish is a short one.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job &a, const Job &b) { return a.weight > b.weight; });
    // pending counts jobs per delivery, so fileFinished() fires once, when a file's last job ends.
    // files is the number of distinct deliveries.
    std::vector<int> pending(size_t(m_Deliveries.size()), 0);
    quint64 totalWeight = 0;
    int files = 0;
    for (const Job &job : jobs) {
        int &count = pending[size_t(job.delivery)];
        files += count == 0 ? 1 : 0;
        ++count;
        totalWeight += job.weight;
    }
    m_Progress.setTotals(files, totalWeight);

    QThreadPool pool;
    pool.setMaxThreadCount(m_Options.jobs);
    QMutex mutex;
    QString firstError;
    std::atomic<bool> failed{false};
    for (int i = 0; i < jobs.size(); ++i) {
        const Job *job = &jobs.at(i);
        // The pointer into jobs stays valid because the list is not changed while the pool runs.
        pool.start([this, job, i, &pending, &mutex, &firstError, &failed]() {
            QString error;
            bool ok = true;
            quint64 reported = 0;
            // After a failure, later jobs skip their work but still count down, so the progress
            // totals still reach the end.
            if (!failed) {
                m_Progress.jobStarted(i, job->description);
                const auto progress = [this, job, &reported](double done) {
                    // The fraction is clamped to 0..1 and scaled to weight units, and only
                    // increases are reported. With weight 1000, 0.25 reports 250, and a later 0.2
                    // reports nothing.
                    const quint64 now = quint64(qBound(0.0, done, 1.0) * double(job->weight));
                    if (now > reported) {
                        m_Progress.advance(now - reported);
                        reported = now;
                    }
                };
                ok = job->work(progress, &error);
                m_Progress.jobFinished(i);
            }
            // The rest of the weight is added when the job ends, so a job that never reported
            // still counts in full.
            m_Progress.advance(job->weight - reported);
            // The mutex guards firstError and pending. failed is atomic because it is read without
            // the lock.
            QMutexLocker lock(&mutex);
            if (!ok) {
                failed = true;
                if (firstError.isEmpty())
                    firstError = error;
            }
            if (--pending[size_t(job->delivery)] == 0)
                m_Progress.fileFinished();
        });
    }
    // The progress display is redrawn every 100 ms until every job is done.
    while (!pool.waitForDone(100))
        m_Progress.render();
    m_Progress.render();
    m_Progress.clear();
    // The error kept is the first one to take the lock, which need not be the first job's.
    if (failed) {
        *errorText = firstError;
        return false;
    }
    return true;
}

bool ReleaseBuilder::stagePlainFiles(QString *errorText)
{
    QList<Job> jobs;
    for (int i = 0; i < m_Deliveries.size(); ++i) {
        const Delivery &delivery = m_Deliveries.at(i);
        if (delivery.plain)
            jobs << copyJob(i, delivery.file, delivery.section + QLatin1Char('/') + delivery.file.path);
    }
    return runJobs(jobs, errorText);
}

void ReleaseBuilder::fillManifests(ManifestWriter *client, ManifestWriter *updater) const
{
    for (const Delivery &delivery : m_Deliveries) {
        // Updater-section files appear in both manifests with the same lines.
        QList<ManifestWriter *> manifests{client};
        if (delivery.section == ReleaseLayout::updaterSection())
            manifests << updater; // the updater's files are part of the installation too
        for (ManifestWriter *manifest : manifests) {
            const ProductFile &file = delivery.file;
            if (delivery.plain) {
                manifest->addPlainFile(delivery.section, file.path, file.digest, quint64(file.size));
                continue;
            }
            const Artifact &packed = m_Artifacts.at(delivery.packed);
            // A packed line names the delivered key, its digest and size, then the installed
            // digest, installed size and install name.
            manifest->addPackedFile(delivery.section, packed.key, packed.digest, quint64(packed.size), file.digest,
                                    quint64(file.size), file.path);
            for (int index : delivery.patches) {
                const Artifact &patch = m_Artifacts.at(index);
                // Only patches that decide() kept are listed.
                if (patch.needed)
                    manifest->addPatch(delivery.section, patch.key, patch.digest, quint64(patch.size),
                                       patch.sourceDigest, patch.sourceNumber, file.path);
            }
        }
    }
    for (const InstallCommand &command : m_CommandFile.commands()) {
        // A command goes to one section chosen by postInstall, and to either manifest or both, as
        // forClient and forUpdater say.
        const QString section =
            command.postInstall ? ManifestWriter::PostInstallSection : ManifestWriter::PreInstallSection;
        if (command.forClient)
            client->addCommand(section, command.program, command.osNames, command.arguments, command.optional);
        if (command.forUpdater)
            updater->addCommand(section, command.program, command.osNames, command.arguments, command.optional);
    }
    // Deletions are listed in the client manifest only.
    for (auto it = m_Deletions.constBegin(); it != m_Deletions.constEnd(); ++it)
        client->addDeletion(it.key(), it.value());
}

bool ReleaseBuilder::writeManifest(const QString &name, const ManifestWriter &manifest, QString *errorText)
{
    const QString staged = m_Folder->stagingPath() + QLatin1Char('/') + name;
    const QByteArray text = manifest.text();
    // The plain text is staged and read back with the updater's reader before anything else is
    // made from it.
    if (!writeBytes(staged, text, errorText) || !manifest.readsBack(staged, errorText))
        return false;

    vtpatch::WriteStream container;
    std::string error;
    QString reason;
    // The text is packed at level 9 and unpacked again to check it. The error prefers the unpack
    // reason and otherwise uses the packer's message.
    if (!vtpatch::CreatePlainLzmaContainer(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()),
                                           &container, 9, &error) ||
        !ArtifactMaker::unpacksTo(PackForm::Lzma2, container.Data(), container.Length(),
                                  reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &reason)) {
        *errorText =
            QStringLiteral("cannot pack %1: %2").arg(staged, reason.isEmpty() ? QString::fromStdString(error) : reason);
        return false;
    }
    const QByteArray packed(reinterpret_cast<const char *>(container.Data()), int(container.Length()));
    if (!writeBytes(staged + ReleaseLayout::packedSuffix(), packed, errorText))
        return false;
    if (name == ReleaseLayout::clientManifestName())
        m_ManifestBytes = quint64(packed.size()) + 128; // and its signature, as long as the modulus

    // A signature has a random salt: keep the published one while it signs the same text, so that
    // building the same release again changes nothing.
    const QString signatureName = name + ReleaseLayout::signatureSuffix();
    const QString published = m_Folder->publishedPath() + QLatin1Char('/');
    QFile publishedText(published + name);
    QFile publishedSignature(published + signatureName);
    QByteArray signature;
    // A published signature is reused only if the published text is byte for byte the same and the
    // signature (read up to 1024 bytes) verifies with the loaded key.
    if (publishedText.open(QIODevice::ReadOnly) && publishedText.readAll() == text &&
        publishedSignature.open(QIODevice::ReadOnly)) {
        signature = publishedSignature.read(1024);
        if (!m_Key->verifies(text, signature))
            signature.clear();
    }
    if (!signature.isEmpty())
        return m_Folder->stageFromPublished(signatureName, signatureName, errorText);
    // A fresh signature is written beside the staged text under the signature suffix.
    return m_Key->signData(text, &signature, errorText) &&
           writeBytes(staged + ReleaseLayout::signatureSuffix(), signature, errorText);
}

bool ReleaseBuilder::publish(QString *errorText)
{
    // Publishing the folder sets m_TreeChanged, which summary() reports.
    if (!m_Folder->publish(&m_TreeChanged, errorText))
        return false;
    for (const Artifact &artifact : m_Artifacts) {
        // Artifacts whose size is still unknown were never made or recorded and leave no entry.
        if (artifact.size < 0)
            continue;
        BuildRecord::Entry entry;
        entry.size = artifact.size;
        entry.digest = artifact.digest;
        // Only artifacts now present in the published folder name a file. The others keep their
        // size and digest, so a later build can compare them without making them.
        if (artifact.needed && artifact.staged)
            entry.file = stagedRelativePath(artifact);
        m_Record.insert(artifact.recordKey, entry);
    }
    // The record only saves time: a build that could not write it is still a good build.
    QString recordError;
    if (!VersionFolder::writeIfChanged(m_Folder->recordPath(), m_Record.toJson(), nullptr, &recordError))
        m_Notes << recordError;

    for (const QString &channel : m_Options.channels) {
        const int current = m_Reply.channelVersion(channel);
        // A channel moving to a lower version produces a note and is still set.
        if (current > m_Options.version)
            m_Notes << QStringLiteral("the %1 channel goes back from version %2 to %3")
                           .arg(channel)
                           .arg(current)
                           .arg(m_Options.version);
        m_Reply.setChannel(channel, m_Options.version, m_Options.versionText);
    }
    if (m_Options.licenceAgreement >= 0)
        m_Reply.setLicenceAgreement(m_Options.licenceAgreement);
    if (m_Options.licenceAgreementMin >= 0)
        m_Reply.setLicenceAgreementMin(m_Options.licenceAgreementMin);
    // Written last: a channel names a version only once its folder is complete.
    return VersionFolder::writeIfChanged(m_Folder->outDir() + QLatin1Char('/') + ReleaseLayout::versionReplyName(),
                                         m_Reply.serialized(), &m_ReplyChanged, errorText);
}

const ReleaseBuilder::Artifact *ReleaseBuilder::patchFrom(const Delivery &delivery, const QString &sourceDigest) const
{
    // Returns the needed patch from the given installed content, or null when updates from it get
    // the packed form.
    for (int index : delivery.patches) {
        const Artifact &patch = m_Artifacts.at(index);
        if (patch.needed && patch.sourceDigest == sourceDigest)
            return &patch;
    }
    return nullptr;
}

quint64 ReleaseBuilder::deliveredBytes(const Delivery &delivery) const
{
    // A plain delivery costs the file's size; any other costs its packed form's size.
    return delivery.plain ? quint64(delivery.file.size) : quint64(m_Artifacts.at(delivery.packed).size);
}

QString ReleaseBuilder::summary() const
{
    int made = 0;
    int reused = 0;
    int patches = 0;
    int packed = 0;
    // Only needed artifacts are counted: made against reused, and patch against packed form.
    for (const Artifact &artifact : m_Artifacts) {
        if (!artifact.needed)
            continue;
        made += artifact.made ? 1 : 0;
        reused += artifact.made ? 0 : 1;
        patches += artifact.isPatch ? 1 : 0;
        packed += artifact.isPatch ? 0 : 1;
    }
    // The plain count is every delivery minus the packed ones.
    QString text = QStringLiteral("version %1 (\"%2\") %3 %4: %5 files (%6 packed, %7 plain), %8 patches; "
                                  "%9 made, %10 taken from the earlier build\n")
                       .arg(m_Options.version)
                       .arg(m_Options.versionText)
                       .arg(m_TreeChanged ? QStringLiteral("published in") : QStringLiteral("unchanged in"))
                       .arg(m_Folder->publishedPath())
                       .arg(m_Deliveries.size())
                       .arg(packed)
                       .arg(m_Deliveries.size() - packed)
                       .arg(patches)
                       .arg(made)
                       .arg(reused);
    // What a user downloads in the update's second step, which fetches everything the first
    // step does (that step's files are kept for it), besides the manifest itself.
    text += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                .arg(QStringLiteral("update from"), -16)
                .arg(QStringLiteral("files"), 6)
                .arg(QStringLiteral("patched"), 8)
                .arg(QStringLiteral("download"), 12)
                .arg(QStringLiteral("no-patches"), 12)
                .arg(QStringLiteral("raw"), 12);
    // For each delivery not already installed with the same digest, download counts the patch from
    // the installed content if there is one, else the delivered bytes. packedOnly ignores patches
    // and raw uses unpacked sizes. Each column starts from m_ManifestBytes.
    const auto row = [&](const QString &label, const ProductTree *old) {
        int files = 0;
        int patched = 0;
        quint64 download = m_ManifestBytes;
        quint64 packedOnly = m_ManifestBytes;
        quint64 raw = m_ManifestBytes;
        for (const Delivery &delivery : m_Deliveries) {
            // With no earlier tree, the new tree's end() only serves as a "not installed" value,
            // so every delivery counts and none is patched.
            const auto installed = old ? old->files().constFind(delivery.file.path) : m_New.files().constEnd();
            if (old && installed != old->files().constEnd() && installed->digest == delivery.file.digest)
                continue;
            ++files;
            const Artifact *patch =
                old && installed != old->files().constEnd() ? patchFrom(delivery, installed->digest) : nullptr;
            patched += patch ? 1 : 0;
            download += patch ? quint64(patch->size) : deliveredBytes(delivery);
            packedOnly += deliveredBytes(delivery);
            raw += quint64(delivery.file.size);
        }
        return QStringLiteral("%1 %2 %3 %4 %5 %6\n")
            .arg(label, -16)
            .arg(files, 6)
            .arg(patched, 8)
            .arg(download, 12)
            .arg(packedOnly, 12)
            .arg(raw, 12);
    };
    for (const EarlierVersion &earlier : m_Earlier)
        text += row(earlier.label(), &earlier.tree);
    // The last row shows a new installation, which downloads every file.
    text += row(QStringLiteral("(new install)"), nullptr);
    text += QStringLiteral("version reply %1: %2 -> %3\n")
                .arg(m_ReplyChanged ? QStringLiteral("written") : QStringLiteral("unchanged"))
                .arg(m_Options.channels.join(QStringLiteral(", ")))
                .arg(m_Options.version);
    for (const QString &note : m_Notes)
        text += QStringLiteral("note: %1\n").arg(note);
    return text;
}

} // namespace vt3release
