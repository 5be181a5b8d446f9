/*
 * File helpers for the release tool: atomic writes through QSaveFile, size-capped whole-file reads
 * with line splitting built on them, block-wise SHA-1 and SHA-512 through FileBlockReader, and
 * text for errno and crypto start-up failures. Each helper reports failure by its return value and
 * a message in *errorText. startCrypto turns the crypto library's exception into that same form.
 */
#include "fileutil.h"

#include "cryptexception.h"
#include "cryptohelper.h"
#include "fileblockreader.h"
#include "sha512.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

namespace vt3release {

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *errorText,
                         QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // An empty Permissions value, the default, means no permissions are set. Otherwise they are
    // set while the file is still open, before commit.
    if (permissions != QFileDevice::Permissions() && !file.setPermissions(permissions)) {
        *errorText = QStringLiteral("cannot set the permissions of %1: %2").arg(path, file.errorString());
        return false;
    }
    // A short write or a failed commit returns without committing, and QSaveFile then discards its
    // temporary file, so the target path is left untouched.
    if (file.write(data) != data.size() || !file.commit()) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool readWholeFile(const QString &path, qint64 maxBytes, QByteArray *data, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // The size is checked before reading, so an oversized file is never loaded. A file of exactly
    // maxBytes is accepted.
    if (file.size() > maxBytes) {
        *errorText = QStringLiteral("%1 is too large (%2 bytes; at most %3 make sense here)")
                         .arg(path)
                         .arg(file.size())
                         .arg(maxBytes);
        return false;
    }
    *data = file.readAll();
    // A read shorter than the size reported by the file also fails.
    if (file.error() != QFileDevice::NoError || data->size() != file.size()) {
        *errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool readTextLines(const QString &path, qint64 maxBytes, QStringList *lines, QString *errorText)
{
    QByteArray text;
    if (!readWholeFile(path, maxBytes, &text, errorText))
        return false;
    *lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (QString &line : *lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return true;
}

namespace {
bool readThrough(const QString &path, const FileBlockReader::Consumer &consume, QString *errorText)
{
    // ReadFailed, and any value not listed here, falls through to the "a read failed" message
    // below.
    switch (FileBlockReader::readFile(path, consume)) {
    case FileBlockReader::Ok:
        return true;
    case FileBlockReader::OpenFailed:
        *errorText = QStringLiteral("cannot read %1: it cannot be opened").arg(path);
        return false;
    case FileBlockReader::ReadFailed:
        break;
    }
    *errorText = QStringLiteral("cannot read %1: a read failed").arg(path);
    return false;
}
} // namespace

bool sha1OfFile(const QString &path, QByteArray *digest, QString *errorText)
{
    CryptoHelper::Sha1 sha1;
    // Each block goes to the hash as it is read. The digest is taken only when the whole file has
    // been read without error.
    if (!readThrough(
            path, [&sha1](const char *data, qint64 length) { sha1.addData(data, length); }, errorText))
        return false;
    *digest = sha1.result();
    return true;
}

bool sha512OfFile(const QString &path, QString *hexDigest, QString *errorText)
{
    Sha512 sha512;
    if (!readThrough(
            path, [&sha512](const char *data, qint64 length) { sha512.addData(data, length); }, errorText))
        return false;
    *hexDigest = sha512.hexResult();
    return true;
}

QString systemError()
{
    // errno must still hold the failing call's value, so call this right after that call and
    // before anything else can change it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool startCrypto(QString *errorText)
{
    // initialize reports failure by throwing crypt_exception, and the catch turns that into a
    // false return with the exception's text.
    try {
        CryptoHelper::initialize();
        return true;
    } catch (const crypt_exception &e) {
        *errorText = QString::fromLocal8Bit(e.what());
        return false;
    }
}

} // namespace vt3release
