#ifndef VT3_RELEASE_SIGNINGKEY_H
#define VT3_RELEASE_SIGNINGKEY_H

#include "cryptohelper.h"

#include <QByteArray>
#include <QString>

namespace vt3release {

// A private RSA key that signs product manifests the way the updater checks them: RSASSA-PSS over
// the SHA-1 of the file, SHA-1 as mask generation hash, an 8-byte salt.
//
// Owns the key's numbers; not copyable. Needs startCrypto() to have run. One thread at a time.
class SigningKey {
public:
    SigningKey() = default;
    SigningKey(const SigningKey &) = delete; // owns library-allocated numbers
    SigningKey &operator=(const SigningKey &) = delete;

    // Reads a PKCS #1 RSAPrivateKey (DER) from path. False with a message naming the file when it
    // cannot be read, is no RSA key, or is only a public key.
    bool load(const QString &path, QString *errorText);

    // The public half as a SubjectPublicKeyInfo (DER), the form `keygen` writes and the updater
    // build reads.
    QByteArray publicKeyDer();

    // Whether publicDer (any DER form of an RSA public key) is this key's public half. False also
    // when publicDer is no key at all.
    bool matchesPublicKey(const QByteArray &publicDer);

    // The signature of data (its SHA-1 is what is signed), checked against the key before it is
    // returned: a signature that does not verify is worse than none. False with a message on a
    // library failure.
    bool signData(const QByteArray &data, QByteArray *signature, QString *errorText);
    bool signDigest(const QByteArray &sha1Digest, QByteArray *signature, QString *errorText);

    // Whether signature is this key's valid signature of data.
    bool verifies(const QByteArray &data, const QByteArray &signature);

    // The public key compiled into this build's updater (BuildConfig).
    static QByteArray builtInPublicKeyDer();

private:
    CryptoHelper::RsaKey m_Key;
    QString m_Path;
};

} // namespace vt3release

#endif // VT3_RELEASE_SIGNINGKEY_H
