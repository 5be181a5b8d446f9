// vt3-release keygen: a new signing key pair.
#include "command.h"
#include "cryptexception.h"
#include "cryptohelper.h"
#include "fileutil.h"

#include <QFileInfo>

#include <cstdio>

namespace {
// The verifier expects 1024-bit keys (128-byte signatures).
constexpr int KeyBits = 1024;

// Declared ahead so keygenCommand can name it before its definition.
int runKeygen(const QStringList &args);

// The help text promises exit codes 0, 1 and 64. runKeygen returns 0, ExitFailure or usageError's
// result to match.
const vt3release::Command keygenCommand{
    "keygen", "PRIVATE.der PUBLIC.der [--force]", "make a new signing key pair",
    "Makes a new 1024-bit RSA key pair (public exponent 65537) for signing product manifests.\n"
    "PRIVATE.der receives the private key (PKCS #1 RSAPrivateKey, DER; readable by its owner only);\n"
    "keep it secret, `vt3-release sign --key` uses it. PUBLIC.der receives the public key\n"
    "(SubjectPublicKeyInfo, DER), which an updater build takes with\n"
    "cmake -DVT3_PUBLIC_KEY_DER=PUBLIC.der.\n\n"
    "Existing files are not overwritten unless --force is given.\n"
    "Exit codes: 0 written, 1 failure, 64 unusable command line.",
    &runKeygen};

const vt3release::CommandRegistrar registrar(keygenCommand);

int runKeygen(const QStringList &args)
{
    QStringList paths;
    bool force = false;
    // Options and file names may be mixed in any order. Any other word starting with "-" is an
    // unknown option, so a key file name cannot start with "-".
    for (const QString &arg : args) {
        if (arg == QLatin1String("--force"))
            force = true;
        else if (arg.startsWith(QLatin1Char('-')))
            return vt3release::usageError(keygenCommand, QStringLiteral("unknown option '%1'").arg(arg));
        else
            paths << arg;
    }
    if (paths.size() != 2)
        return vt3release::usageError(keygenCommand, QStringLiteral("keygen needs two file names"));
    const QString privatePath = paths.at(0);
    const QString publicPath = paths.at(1);
    // Absolute paths are compared so that "k.der" and "./k.der" are caught. Symbolic links are not
    // resolved.
    if (QFileInfo(privatePath).absoluteFilePath() == QFileInfo(publicPath).absoluteFilePath())
        return vt3release::usageError(keygenCommand, QStringLiteral("the two keys need two different files"));
    // Both paths are checked before any key is made, so nothing is written when either file
    // exists.
    if (!force) {
        for (const QString &path : {privatePath, publicPath}) {
            if (QFileInfo::exists(path)) {
                vt3release::printError(QStringLiteral("%1 exists; not overwritten (use --force)").arg(path));
                return vt3release::ExitFailure;
            }
        }
    }

    QString failure;
    // The crypto library starts only after the command line has passed every check.
    if (!vt3release::startCrypto(&failure)) {
        vt3release::printError(failure);
        return vt3release::ExitFailure;
    }
    QByteArray privateDer;
    QByteArray publicDer;
    try {
        CryptoHelper::RsaKey key;
        // rsaMakeKey and rsaExport signal failure by throwing crypt_exception.
        CryptoHelper::rsaMakeKey(KeyBits, key);
        privateDer = CryptoHelper::rsaExport(PK_PRIVATE, key);
        // The public key is exported in the SubjectPublicKeyInfo form that the help text names for
        // PUBLIC.der.
        publicDer = CryptoHelper::rsaExport(PK_PUBLIC | PK_STD, key);
    } catch (const crypt_exception &e) {
        vt3release::printError(QStringLiteral("cannot make a key: %1").arg(QString::fromLocal8Bit(e.what())));
        return vt3release::ExitFailure;
    }
    // The private key is written first, with owner-only permissions. If that write fails the
    // public write is skipped; if the public write fails, the private file has already been
    // written.
    if (!vt3release::writeFileAtomically(privatePath, privateDer, &failure,
                                         QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        !vt3release::writeFileAtomically(publicPath, publicDer, &failure)) {
        vt3release::printError(failure);
        return vt3release::ExitFailure;
    }
    std::printf("wrote %s (private, keep it secret) and %s (public)\n", qPrintable(privatePath),
                qPrintable(publicPath));
    // Success: both files written and the message printed.
    return 0;
}
} // namespace
