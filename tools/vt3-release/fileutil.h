#ifndef VT3_RELEASE_FILEUTIL_H
#define VT3_RELEASE_FILEUTIL_H

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>

namespace vt3release {

// Writes data to path through a temporary file renamed into place, so a failure never leaves a
// half-written file. On failure returns false with a message naming the file.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *errorText,
                         QFileDevice::Permissions permissions = QFileDevice::Permissions());

// Reads a whole file of at most maxBytes. On failure (missing, unreadable, too large) returns false
// with a message naming the file.
bool readWholeFile(const QString &path, qint64 maxBytes, QByteArray *data, QString *errorText);

// The lines of a text file (UTF-8, "\n" or "\r\n" line ends) of at most maxBytes; false with a message
// naming the file as readWholeFile.
bool readTextLines(const QString &path, qint64 maxBytes, QStringList *lines, QString *errorText);

// Digests of a whole file, read in blocks so memory stays flat: SHA-1 as 20 raw bytes, SHA-512 as
// 128 lower-case hexadecimal digits (as manifests carry it). False with a message naming the file.
bool sha1OfFile(const QString &path, QByteArray *digest, QString *errorText);
bool sha512OfFile(const QString &path, QString *hexDigest, QString *errorText);

// The system's text for the current errno.
QString systemError();

// Registers the algorithms with the crypto library; false with the library's text on failure.
bool startCrypto(QString *errorText);

} // namespace vt3release

#endif // VT3_RELEASE_FILEUTIL_H
