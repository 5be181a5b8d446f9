#include "fileutil.h"

#include "cryptexception.h"
#include "cryptohelper.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace vt3release {

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *errorText,
                         QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (permissions != QFileDevice::Permissions() && !file.setPermissions(permissions)) {
        *errorText = QStringLiteral("cannot set the permissions of %1: %2").arg(path, file.errorString());
        return false;
    }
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
    if (file.size() > maxBytes) {
        *errorText = QStringLiteral("%1 is too large (%2 bytes; at most %3 make sense here)")
                         .arg(path)
                         .arg(file.size())
                         .arg(maxBytes);
        return false;
    }
    *data = file.readAll();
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
bool streamFile(const QString &path, const std::function<void(const char *, qint64)> &consume, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const qint64 n = file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0) {
            *errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (n == 0)
            return true;
        consume(buffer.data(), n);
    }
}
} // namespace

bool sha1OfFile(const QString &path, QByteArray *digest, QString *errorText)
{
    CryptoHelper::Sha1 sha1;
    if (!streamFile(
            path, [&sha1](const char *data, qint64 length) { sha1.addData(data, length); }, errorText))
        return false;
    *digest = sha1.result();
    return true;
}

bool sha512OfFile(const QString &path, QString *hexDigest, QString *errorText)
{
    QCryptographicHash sha512(QCryptographicHash::Sha512);
    if (!streamFile(
            path, [&sha512](const char *data, qint64 length) { sha512.addData(data, int(length)); }, errorText))
        return false;
    *hexDigest = QString::fromLatin1(sha512.result().toHex());
    return true;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool startCrypto(QString *errorText)
{
    try {
        CryptoHelper::initialize();
        return true;
    } catch (const crypt_exception &e) {
        *errorText = QString::fromLocal8Bit(e.what());
        return false;
    }
}

} // namespace vt3release
