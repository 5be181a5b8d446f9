// vt3-release sign: the detached signature of a file (the product manifest).
#include "command.h"
#include "fileutil.h"
#include "signingkey.h"

#include <cstdio>

namespace {
// Declared ahead so that signCommand can point to it before its body.
int runSign(const QStringList &args);

const vt3release::Command signCommand{
    "sign", "FILE [--key PRIVATE.der]", "write FILE.sig, the detached signature of FILE",
    "Signs FILE with RSASSA-PSS (SHA-1, salt length 8) and writes the 128-byte signature to\n"
    "FILE.sig, which is what the updater checks a product manifest against.\n\n"
    "  --key PRIVATE.der   the private key (PKCS #1 DER, as `vt3-release keygen` writes it);\n"
    "                      without it the environment variable VT3_SIGNING_KEY names the file.\n"
    "                      There is no built-in default, so nothing is signed with a key by accident.\n\n"
    "A note is printed when the key is not the one compiled into this build's updater.\n"
    "Exit codes: 0 written, 1 failure, 64 unusable command line.",
    &runSign};

// A namespace-scope object, so signCommand is handed to the registrar during static
// initialisation.
const vt3release::CommandRegistrar registrar(signCommand);

int runSign(const QStringList &args)
{
    // The environment gives the default, and a --key given on the command line overrides it. An
    // empty variable counts as unset.
    QString keyPath = qEnvironmentVariable("VT3_SIGNING_KEY");
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--key")) {
            // A --key at the very end has no file name after it.
            if (i + 1 >= args.size())
                return vt3release::usageError(signCommand, QStringLiteral("--key needs a file name"));
            keyPath = args.at(++i);
        } else if (arg.startsWith(QLatin1String("--key="))) {
            // "--key=" with nothing after it empties keyPath, so the check below then reports that
            // there is no key.
            keyPath = arg.mid(6);
        } else if (arg.startsWith(QLatin1Char('-'))) {
            // There is no separator argument, so FILE itself cannot begin with '-'.
            return vt3release::usageError(signCommand, QStringLiteral("unknown option '%1'").arg(arg));
        } else {
            files << arg;
        }
    }
    if (files.size() != 1)
        return vt3release::usageError(signCommand, QStringLiteral("sign needs exactly one FILE"));
    if (keyPath.isEmpty())
        return vt3release::usageError(signCommand,
                                      QStringLiteral("no signing key: give --key PRIVATE.der or set VT3_SIGNING_KEY"));
    const QString path = files.first();
    const QString signaturePath = path + QStringLiteral(".sig");

    QString failure;
    vt3release::SigningKey key;
    QByteArray digest;
    QByteArray signature;
    // The steps run in order and stop at the first failure, which fills failure. Crypto starts
    // before the key is loaded, and FILE.sig is written only after signDigest has verified the
    // signature.
    if (!vt3release::startCrypto(&failure) || !key.load(keyPath, &failure) ||
        !vt3release::sha1OfFile(path, &digest, &failure) || !key.signDigest(digest, &signature, &failure) ||
        !vt3release::writeFileAtomically(signaturePath, signature, &failure)) {
        vt3release::printError(failure);
        return vt3release::ExitFailure;
    }
    // A key that differs is only reported. The signature is already written and the exit code
    // stays 0.
    if (!key.matchesPublicKey(vt3release::SigningKey::builtInPublicKeyDer()))
        std::fprintf(stderr, "vt3-release: note: %s is not the key compiled into this build's updater\n",
                     qPrintable(keyPath));
    std::printf("wrote %s (%d bytes)\n", qPrintable(signaturePath), signature.size());
    return 0;
}
} // namespace
