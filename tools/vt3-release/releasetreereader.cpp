/*
 * Rebuilds the installed files of an earlier release from what a file server holds for it.
 * materialize reads the client manifest, unpacking its packed form into the scratch directory when
 * no plain copy exists. It then walks every file entry of each ordinary section and turns the
 * delivered file into its installed form under the destination through produce. Each result is
 * checked against the SHA-512 digest its manifest entry names. The first failing entry ends the
 * reading with a message naming it.
 */
#include "releasetreereader.h"

#include "fileutil.h"
#include "gzipcodec.h"
#include "manifestwriter.h"
#include "releaselayout.h"

#include "lib/mapped_file.h"
#include "lib/vtpatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace vt3release {

namespace {
// These sections hold deletions and install commands rather than files, so materialize skips them.
bool isReservedSection(const QString &section)
{
    return section == ManifestWriter::DeleteSection || section == ManifestWriter::PreInstallSection ||
           section == ManifestWriter::PostInstallSection;
}

bool unpackGzipFile(const QString &input, const QString &output, QString *errorText)
{
    vtpatch::MappedFile file;
    if (!file.Open(QFile::encodeName(input).toStdString())) {
        *errorText = QStringLiteral("cannot read %1").arg(input);
        return false;
    }
    QByteArray bytes;
    QString reason;
    if (!gzipDecompress(file.data(), file.length(), &bytes, &reason)) {
        *errorText = QStringLiteral("cannot unpack %1: %2").arg(input, reason);
        return false;
    }
    // Writing through writeFileAtomically keeps a failed write from leaving a partly written file
    // at output.
    return writeFileAtomically(output, bytes, errorText);
}

// Makes `to` hold the installed form of the delivered file `from`.
bool produce(const QString &from, const QString &to, bool packed, QString *errorText)
{
    // The install name may contain directories, so the parent of the target is created first.
    if (!QDir().mkpath(QFileInfo(to).absolutePath())) {
        *errorText = QStringLiteral("cannot create the directory %1").arg(QFileInfo(to).absolutePath());
        return false;
    }
    if (!QFileInfo::exists(from)) {
        *errorText = QStringLiteral("%1 is missing").arg(from);
        return false;
    }
    // A plain entry is installed byte for byte as delivered.
    if (!packed) {
        if (QFile::copy(from, to))
            return true;
        *errorText = QStringLiteral("cannot copy %1 to %2").arg(from, to);
        return false;
    }
    // A packed file ending in ._lzma2_ is unpacked from its LZMA container; any other packed file
    // is taken to be gzip.
    if (from.endsWith(ReleaseLayout::packedSuffix())) {
        if (vtpatch::UnpackLzmaContainer(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString()))
            return true;
        *errorText = QStringLiteral("cannot unpack %1").arg(from);
        return false;
    }
    return unpackGzipFile(from, to, errorText);
}

bool checkDigest(const QString &path, const QString &expected, const QString &origin, QString *errorText)
{
    QString digest;
    if (!sha512OfFile(path, &digest, errorText))
        return false;
    // Hex digests match whatever letter case the manifest uses.
    if (digest.compare(expected, Qt::CaseInsensitive) == 0)
        return true;
    *errorText = QStringLiteral("%1 does not have the digest its manifest names").arg(origin);
    return false;
}
} // namespace

bool ReleaseTreeReader::isReleaseTree(const QString &dir)
{
    const QString manifest = dir + QLatin1Char('/') + ReleaseLayout::clientManifestName();
    // Either form of the client manifest marks the directory, since a server may hold only the
    // packed one.
    return QFileInfo::exists(manifest) || QFileInfo::exists(manifest + ReleaseLayout::packedSuffix());
}

bool ReleaseTreeReader::materialize(const QString &dir, const QString &destination, const QString &scratch,
                                    QString *errorText)
{
    QString manifestPath = dir + QLatin1Char('/') + ReleaseLayout::clientManifestName();
    // The unpacked manifest goes to scratch, so the release tree being read is never written to.
    if (!QFileInfo::exists(manifestPath)) {
        const QString packed = manifestPath + ReleaseLayout::packedSuffix();
        manifestPath = scratch + QLatin1Char('/') + ReleaseLayout::clientManifestName();
        if (!vtpatch::UnpackLzmaContainer(QFile::encodeName(packed).toStdString(),
                                          QFile::encodeName(manifestPath).toStdString())) {
            *errorText = QStringLiteral("cannot unpack %1").arg(packed);
            return false;
        }
    }
    QSettings manifest(manifestPath, QSettings::IniFormat);
    // A manifest that does not parse as INI, or has no sections, is refused rather than read as an
    // empty release.
    if (manifest.status() != QSettings::NoError || manifest.childGroups().isEmpty()) {
        *errorText = QStringLiteral("%1 is not a product manifest").arg(manifestPath);
        return false;
    }
    const QString separator = QStringLiteral("::");
    const QStringList sections = manifest.childGroups();
    for (const QString &section : sections) {
        if (isReservedSection(section))
            continue;
        manifest.beginGroup(section);
        const QStringList keys = manifest.allKeys();
        for (const QString &key : keys) {
            // Patch entries describe ways to reach a file from earlier content rather than
            // installed files, so they are skipped.
            if (key.endsWith(QLatin1String("_patch_")))
                continue;
            const QStringList fields = manifest.value(key).toString().split(separator);
            // For example, a value split into five fields by "::" is packed: it is installed under
            // field 4 and checked against field 2. A value with two fields is plain: it is
            // installed under its key and checked against field 0.
            const bool packed = fields.size() == 5;
            const QString installName = packed ? fields.at(4) : key;
            const QString origin = QStringLiteral("%1/%2/%3").arg(dir, section, key);
            // Any other field count, or a key or install name that ManifestWriter::nameProblem
            // objects to, stops the reading before anything is written for the entry.
            if ((fields.size() != 2 && !packed) || !ManifestWriter::nameProblem(key).isEmpty() ||
                !ManifestWriter::nameProblem(installName).isEmpty()) {
                *errorText = QStringLiteral("%1 has an entry it cannot have been built with: [%2] %3")
                                 .arg(manifestPath, section, key);
                return false;
            }
            const QString target = destination + QLatin1Char('/') + installName;
            // The digest is taken from the installed form, after unpacking, not from the delivered
            // bytes.
            if (!produce(origin, target, packed, errorText) ||
                !checkDigest(target, packed ? fields.at(2) : fields.at(0), origin, errorText))
                return false;
        }
        manifest.endGroup();
    }
    return true;
}

} // namespace vt3release
