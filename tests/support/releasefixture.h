#ifndef RELEASEFIXTURE_H
#define RELEASEFIXTURE_H

// Product versions and release builds for the tests of `vt3-release build` (tests/tools only).

#include "testfiles.h"
#include "testpaths.h"
#include "toolrunner.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "lib/vtpatch.h"

#include <sys/stat.h>
#include <zlib.h>

namespace ReleaseFixture {

inline QString testKey()
{
    return TestPaths::sourceDir() + QStringLiteral("/keys/test-only-private.der");
}

// Text that changes a little from version to version: lines of seeded random hexadecimal with a
// few lines of the version's own, so packing halves it and a patch from any earlier version is far
// smaller than the packed file.
inline QByteArray evolvingText(int version, quint32 seed)
{
    QByteArray text;
    for (int line = 0; line < 120; ++line) {
        const bool changed = line % 29 == version % 29 || line == 100 + version;
        text += changed ? QByteArray("version ") + QByteArray::number(version) + " says line " +
                              QByteArray::number(line) + '\n'
                        : TestFiles::randomBytes(24, seed + quint32(line)).toHex() + '\n';
    }
    return text;
}

inline QByteArray exe(const QString &name, int trailer = 0)
{
    QByteArray bytes = TestFiles::readFile(TestPaths::dataFile(QStringLiteral("exe/") + name));
    if (trailer > 0)
        bytes += QByteArray("\0trailer ", 9) + QByteArray::number(trailer);
    return bytes;
}

// Writes version 1, 2, 3 or 4 of a small product below dir:
//   update                       the updater: elf-x64-pie v1; v2 from version 2 on; v2 with a
//                                trailer in version 4 (versions 2 and 3 share their content)
//   translations/update_de.qm    the updater's translation: a few bytes, new in every version
//   translations/update_fr.qm    another, the same in every version
//   bin/vt3client_linux_amd64    the client: elf-x64 v1, v2, v1 again, v2 with a trailer
//   readme.txt, docs/manual.html text that changes a little in every version
//   data/nested/deep.txt         the same in every version
//   gone.txt, gonedir/a.txt, gonedir/sub/b.txt        version 1 only
//   new.bin (random bytes: packing does not pay), "dir with space/ü%.txt"   from version 2 on
inline bool writeVersion(const QString &dir, int version)
{
    const auto write = [&dir](const QString &path, const QByteArray &bytes) {
        return TestFiles::writeFile(dir + QLatin1Char('/') + path, bytes);
    };
    const QString updater = version == 1 ? QStringLiteral("elf-x64-pie-v1") : QStringLiteral("elf-x64-pie-v2");
    const QString client = version == 1 || version == 3 ? QStringLiteral("elf-x64-v1") : QStringLiteral("elf-x64-v2");
    bool ok = write(QStringLiteral("update"), exe(updater, version == 4 ? 4 : 0)) &&
              write(QStringLiteral("translations/update_de.qm"), "Deutsch " + QByteArray::number(version)) &&
              write(QStringLiteral("translations/update_fr.qm"), "Francais") &&
              write(QStringLiteral("bin/vt3client_linux_amd64"), exe(client, version == 4 ? 4 : 0)) &&
              write(QStringLiteral("readme.txt"), evolvingText(version, 1000)) &&
              write(QStringLiteral("docs/manual.html"), evolvingText(version, 2000)) &&
              write(QStringLiteral("data/nested/deep.txt"), "the same in every version\n");
    if (version == 1) {
        ok = ok && write(QStringLiteral("gone.txt"), "removed in version 2\n") &&
             write(QStringLiteral("gonedir/a.txt"), "a\n") && write(QStringLiteral("gonedir/sub/b.txt"), "b\n");
    } else {
        ok = ok && write(QStringLiteral("new.bin"), TestFiles::randomBytes(3000, 7)) &&
             write(QStringLiteral("dir with space/ü%.txt"), "a name to escape\n");
    }
    return ok;
}

// Runs `vt3-release build NEW_DIR --version N --version-text "N.0" --out OUT --key <test key>`
// with the extra arguments.
inline ToolRunner::Run build(const QString &newDir, int version, const QString &out,
                             const QStringList &extra = QStringList())
{
    QStringList args{QStringLiteral("build"),          newDir,
                     QStringLiteral("--version"),      QString::number(version),
                     QStringLiteral("--version-text"), QStringLiteral("%1.0").arg(version),
                     QStringLiteral("--out"),          out,
                     QStringLiteral("--key"),          testKey()};
    // Patch making is the slow part of a release, and slower still in a sanitizer build.
    return ToolRunner::runTool(QStringLiteral("vt3-release"), args + extra, 1200000);
}

inline QByteArray gunzip(const QString &path)
{
    gzFile file = gzopen(QFile::encodeName(path).constData(), "rb");
    QByteArray out;
    if (!file)
        return out;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    gzclose(file);
    return out;
}

// The installed form of a delivered file, as the updater makes it: unpacked by suffix.
inline QByteArray unpack(const QString &delivered, const QString &scratch)
{
    if (!delivered.endsWith(QLatin1String("._lzma2_")))
        return gunzip(delivered);
    const QString out = scratch + QStringLiteral("/unpacked");
    QFile::remove(out);
    if (!vtpatch::UnpackLzmaContainer(QFile::encodeName(delivered).toStdString(), QFile::encodeName(out).toStdString()))
        return QByteArray();
    return TestFiles::readFile(out);
}

inline QByteArray applyPatch(const QString &old, const QString &patch, const QString &scratch)
{
    const QString out = scratch + QStringLiteral("/patched");
    QFile::remove(out);
    const int status =
        vtpatch::ApplyEnsemblePatchToFiles(QFile::encodeName(old).toStdString(), QFile::encodeName(patch).toStdString(),
                                           QFile::encodeName(out).toStdString());
    return status == 1 ? TestFiles::readFile(out) : QByteArray();
}

// Every file below root by relative path, sorted.
inline QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(root.size() + 1);
    files.sort();
    return files;
}

// Copies the directory tree from into to (which must not exist yet).
inline bool copyTree(const QString &from, const QString &to)
{
    for (const QString &file : filesBelow(from)) {
        if (!QDir().mkpath(QFileInfo(to + QLatin1Char('/') + file).absolutePath()) ||
            !QFile::copy(from + QLatin1Char('/') + file, to + QLatin1Char('/') + file))
            return false;
    }
    return true;
}

// A manifest as the updater's reader sees it: section -> key -> value.
inline QMap<QString, QMap<QString, QVariant>> readManifest(const QString &path)
{
    QMap<QString, QMap<QString, QVariant>> sections;
    QSettings settings(path, QSettings::IniFormat);
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        for (const QString &key : settings.allKeys())
            sections[group].insert(key, settings.value(key));
        settings.endGroup();
    }
    return sections;
}

inline QString sha512Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// Every file below root with its inode, size, modification time and digest: equal snapshots mean
// nothing was rewritten, not even with the same bytes. Paths starting with `skip` are left out.
inline QMap<QString, QString> snapshot(const QString &root, const QString &skip = QString())
{
    QMap<QString, QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        if (!skip.isEmpty() && relative.startsWith(skip))
            continue;
        struct stat info;
        ::stat(QFile::encodeName(path).constData(), &info);
        files.insert(relative, QStringLiteral("%1 %2 %3.%4 %5")
                                   .arg(info.st_ino)
                                   .arg(info.st_size)
                                   .arg(info.st_mtim.tv_sec)
                                   .arg(info.st_mtim.tv_nsec)
                                   .arg(sha512Hex(TestFiles::readFile(path))));
    }
    return files;
}

} // namespace ReleaseFixture

#endif // RELEASEFIXTURE_H
