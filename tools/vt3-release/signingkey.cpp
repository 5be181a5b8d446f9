/*
 * Loads an RSA private key from DER, signs SHA-1 digests with RSASSA-PSS using an 8-byte salt,
 * checks each signature before handing it out, and compares the key's public half with a given
 * public key. load() fills m_Key, and every other member works on it, so load() has to succeed
 * first. The library reports errors by throwing crypt_exception. Each member catches it and turns
 * it into false or an empty result, with a message where the caller passes errorText.
 * builtInPublicKeyDer() needs no loaded key; it only copies bytes from BuildConfig.
 */
#include "signingkey.h"

#include "buildconfig.h"
#include "cryptexception.h"
#include "fileutil.h"

namespace vt3release {

namespace {
// What the updater verifies: RSASSA-PSS over SHA-1 with an 8-byte salt.
constexpr unsigned long PssSaltLength = 8;
// Far more than any RSA key of a sensible size; a larger file is not a key.
constexpr qint64 MaxKeyBytes = 64 * 1024;

// Hashes a whole in-memory buffer, so signData and verifies hand signDigest and rsaVerifyPssSha1
// the same kind of 20-byte digest that sha1OfFile gives the sign command.
QByteArray sha1Of(const QByteArray &data)
{
    CryptoHelper::Sha1 sha1;
    sha1.addData(data.constData(), data.size());
    return sha1.result();
}
} // namespace

bool SigningKey::load(const QString &path, QString *errorText)
{
    // Stored before reading so that signDigest's messages name this file.
    m_Path = path;
    QByteArray der;
    // readWholeFile is given the 64 KiB cap, so a huge file is refused before any parsing.
    if (!readWholeFile(path, MaxKeyBytes, &der, errorText))
        return false;
    try {
        CryptoHelper::rsaImport(reinterpret_cast<const unsigned char *>(der.constData()),
                                static_cast<unsigned long>(der.size()), m_Key);
    } catch (const crypt_exception &e) {
        *errorText = QStringLiteral("%1 is not an RSA key: %2").arg(path, QString::fromLocal8Bit(e.what()));
        return false;
    }
    // A public key imports without an exception, so only this type check keeps a key that cannot
    // sign from being accepted.
    if (m_Key.get()->type != PK_PRIVATE) {
        *errorText = QStringLiteral("%1 is a public key; signing needs the private one").arg(path);
        return false;
    }
    return true;
}

QByteArray SigningKey::publicKeyDer()
{
    try {
        // Both matchesPublicKey and the keygen output rely on this one standard public encoding; a
        // failed export yields an empty array.
        return CryptoHelper::rsaExport(PK_PUBLIC | PK_STD, m_Key);
    } catch (const crypt_exception &) {
        return QByteArray();
    }
}

bool SigningKey::matchesPublicKey(const QByteArray &publicDer)
{
    // Both sides go through the same export, so a PKCS #1 and a SubjectPublicKeyInfo encoding of
    // one key compare equal.
    try {
        CryptoHelper::RsaKey other;
        CryptoHelper::rsaImport(reinterpret_cast<const unsigned char *>(publicDer.constData()),
                                static_cast<unsigned long>(publicDer.size()), other);
        const QByteArray mine = publicKeyDer();
        // The isEmpty test stops a failed export of this key from matching anything.
        return !mine.isEmpty() && CryptoHelper::rsaExport(PK_PUBLIC | PK_STD, other) == mine;
    } catch (const crypt_exception &) {
        return false;
    }
}

bool SigningKey::signData(const QByteArray &data, QByteArray *signature, QString *errorText)
{
    return signDigest(sha1Of(data), signature, errorText);
}

bool SigningKey::signDigest(const QByteArray &sha1Digest, QByteArray *signature, QString *errorText)
{
    try {
        *signature = CryptoHelper::rsaSignPssSha1(sha1Digest, PssSaltLength, m_Key);
        // Verified with the same digest, salt and key. When this fails, *signature still holds the
        // unverified bytes, so callers must go by the return value.
        if (CryptoHelper::rsaVerifyPssSha1(*signature, sha1Digest, PssSaltLength, m_Key))
            return true;
        *errorText = QStringLiteral("a signature made with %1 does not verify").arg(m_Path);
    } catch (const crypt_exception &e) {
        *errorText = QStringLiteral("cannot sign with %1: %2").arg(m_Path, QString::fromLocal8Bit(e.what()));
    }
    return false;
}

bool SigningKey::verifies(const QByteArray &data, const QByteArray &signature)
{
    try {
        return CryptoHelper::rsaVerifyPssSha1(signature, sha1Of(data), PssSaltLength, m_Key);
    } catch (const crypt_exception &) {
        return false; // a signature of the wrong length, for example
    }
}

QByteArray SigningKey::builtInPublicKeyDer()
{
    // The size is narrowed to int for the QByteArray constructor.
    return QByteArray(reinterpret_cast<const char *>(BuildConfig::publicKeyDer), int(BuildConfig::publicKeyDerSize));
}

} // namespace vt3release
