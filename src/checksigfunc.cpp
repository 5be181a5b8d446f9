/*
 * Checks a file on a pool thread in one of two ways, chosen by whether an expected digest was
 * given: without one, the file's SHA-1 is verified against an RSA-PSS signature read from the
 * sibling ".sig" file with the public key built into the program; with one, the file's SHA-512 hex
 * digest is compared to it. Both paths stream the file in blocks through readFile(), which turns
 * the reader's status into a message signal. Every outcome, including a thrown exception, ends as
 * the bool that run() returns.
 */
#include "checksigfunc.h"

#include "buildconfig.h"
#include "cryptexception.h"
#include "cryptohelper.h"
#include "sha512.h"

#include <QDebug>

namespace {
// The salt length the publisher signs with.
constexpr unsigned long PssSaltLength = 8;
} // namespace

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &expectedDigest)
    : m_FilePath(filePath), m_ExpectedDigest(expectedDigest)
{
}

bool CheckSigFunc::run()
{
    try {
        // An empty expected digest is what selects the signature check; any non-empty text selects
        // the digest comparison.
        return m_ExpectedDigest.isEmpty() ? checkRSA() : checkSHA512();
    } catch (...) {
        // Nothing may leave a pool thread; both checks catch their own, this is the last line.
        qWarning() << "Signature check failed, caught exception for" << m_FilePath;
        return false;
    }
}

bool CheckSigFunc::readFile(const QString &path, const FileBlockReader::Consumer &consume, qint64 maxBytes)
{
    // ReadFailed leaves the switch and reaches the shared message below, as would any status not
    // listed here.
    switch (FileBlockReader::readFile(path, consume, maxBytes)) {
    case FileBlockReader::Ok:
        return true;
    case FileBlockReader::OpenFailed:
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    case FileBlockReader::ReadFailed:
        break;
    }
    emit message(QStringLiteral("could not read file %1 correctly").arg(path));
    return false;
}

bool CheckSigFunc::checkRSA()
{
    // The signature must sit next to the file with ".sig" appended, e.g. "setup.bin" is checked
    // against "setup.bin.sig".
    const QString signaturePath = m_FilePath + QStringLiteral(".sig");
    try {
        CryptoHelper::Sha1 sha1;
        if (!readFile(m_FilePath, [&sha1](const char *data, qint64 n) { sha1.addData(data, n); })) {
            qDebug() << "RSA check failed, could not read" << m_FilePath;
            return false;
        }
        QByteArray signature;
        // One byte past the limit, so that an oversized file is still seen as the wrong length.
        if (!readFile(
                signaturePath, [&signature](const char *data, qint64 n) { signature.append(data, int(n)); },
                MaxSignatureBytes + 1)) {
            qDebug() << "RSA check failed, could not read" << signaturePath;
            return false;
        }
        CryptoHelper::RsaKey key;
        // The key is imported only after both files were read, so an import that throws is caught
        // below and gives false like a bad signature.
        CryptoHelper::rsaImport(BuildConfig::publicKeyDer, static_cast<unsigned long>(BuildConfig::publicKeyDerSize),
                                key);
        const bool valid = CryptoHelper::rsaVerifyPssSha1(signature, sha1.result(), PssSaltLength, key);
        qDebug() << "RSA check" << valid;
        return valid;
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
    } catch (...) {
        qDebug() << "RSA check failed, caught exception";
    }
    return false;
}

bool CheckSigFunc::checkSHA512()
{
    Sha512 hash;
    if (!readFile(m_FilePath, [&hash](const char *data, qint64 n) { hash.addData(data, n); }))
        return false;
    const QString digest = hash.hexResult();
    // The comparison goes through sameDigest() on both hex texts rather than a plain QString
    // equality.
    const bool equal = Sha512::sameDigest(digest, m_ExpectedDigest);
    qDebug() << "SHA512 check:" << m_ExpectedDigest << digest << equal;
    return equal;
}
