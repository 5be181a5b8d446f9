/*
 * Wraps libtomcrypt so that every failed call becomes a crypt_exception carrying the function's
 * name and the library's error text. initialize() picks libtommath and records the SHA-1 and sprng
 * indices in two file-level variables. The signing, verifying and key-generation wrappers pass
 * those indices to the library, so they depend on initialize() having run first. RsaKey tracks
 * whether its numbers were allocated, so its destructor frees only a key that an import or key
 * generation filled.
 */
#include "cryptohelper.h"

#include "cryptexception.h"

#include <string>

namespace CryptoHelper {

namespace {
// -1 means not registered; initialize() treats both being non-negative as already done.
int s_Sha1Index = -1;
int s_PrngIndex = -1;

[[noreturn]] void fail(const char *function, int error)
{
    // For example "rsa_import: " followed by the library's text for that error code.
    throw crypt_exception(std::string(function) + ": " + error_to_string(error));
}

void check(const char *function, int error)
{
    if (error != CRYPT_OK)
        fail(function, error);
}
} // namespace

void initialize()
{
    // A failed earlier attempt leaves an index at -1, so a later call tries the registration
    // again.
    if (s_Sha1Index >= 0 && s_PrngIndex >= 0)
        return;
    // The math provider must be set before any RSA call; the RSA functions go through it.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sprng");
    // The indices are looked up by name after registration, which also catches a registration that
    // reported success but left nothing findable.
    s_Sha1Index = find_hash("sha1");
    s_PrngIndex = find_prng("sprng");
    if (s_Sha1Index < 0)
        throw crypt_exception("Error registering sha1");
    if (s_PrngIndex < 0)
        throw crypt_exception("Error registering sprng");
}

int sha1Index()
{
    return s_Sha1Index;
}

RsaKey::~RsaKey()
{
    // Only after a successful import or generation; an untouched key owns nothing to free.
    if (m_Loaded)
        rsa_free(&m_Key);
}

Sha1::Sha1()
{
    check("sha1_init", sha1_init(&m_State));
}

void Sha1::addData(const char *data, qint64 length)
{
    check("sha1_process",
          sha1_process(&m_State, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long>(length)));
}

QByteArray Sha1::result()
{
    // The buffer is sized to SHA-1's 20-byte digest before the library writes into it.
    QByteArray digest(20, '\0');
    check("sha1_done", sha1_done(&m_State, reinterpret_cast<unsigned char *>(digest.data())));
    return digest;
}

void rsaImport(const unsigned char *der, unsigned long length, RsaKey &key)
{
    check("rsa_import", rsa_import(der, length, key.get()));
    // Reached only when check did not throw, so a failed import leaves the key unloaded.
    key.setLoaded();
}

bool rsaVerifyPssSha1(const QByteArray &signature, const QByteArray &sha1Digest, unsigned long saltLength, RsaKey &key)
{
    int valid = 0;
    check("rsa_verify_hash", rsa_verify_hash_ex(reinterpret_cast<const unsigned char *>(signature.constData()),
                                                static_cast<unsigned long>(signature.size()),
                                                reinterpret_cast<const unsigned char *>(sha1Digest.constData()),
                                                static_cast<unsigned long>(sha1Digest.size()), LTC_PKCS_1_PSS,
                                                s_Sha1Index, saltLength, &valid, key.get()));
    // The call's return code only says whether the library could process the input; the verdict
    // itself comes from valid.
    return valid != 0;
}

QByteArray rsaSignPssSha1(const QByteArray &sha1Digest, unsigned long saltLength, RsaKey &key)
{
    // length goes in as the buffer's capacity, and the library sets it to the bytes actually
    // written; the buffer is then cut to that size.
    QByteArray signature(4096, '\0');
    unsigned long length = static_cast<unsigned long>(signature.size());
    check("rsa_sign_hash", rsa_sign_hash_ex(reinterpret_cast<const unsigned char *>(sha1Digest.constData()),
                                            static_cast<unsigned long>(sha1Digest.size()),
                                            reinterpret_cast<unsigned char *>(signature.data()), &length,
                                            LTC_PKCS_1_PSS, nullptr, s_PrngIndex, s_Sha1Index, saltLength, key.get()));
    signature.truncate(static_cast<int>(length));
    return signature;
}

void rsaMakeKey(int bits, RsaKey &key)
{
    // The library takes the size in bytes: 2048 bits become 256.
    check("rsa_make_key", rsa_make_key(nullptr, s_PrngIndex, bits / 8, 65537, key.get()));
    key.setLoaded();
}

QByteArray rsaExport(int type, RsaKey &key)
{
    // Same capacity-then-truncate pattern as signing, with an 8192-byte buffer.
    QByteArray der(8192, '\0');
    unsigned long length = static_cast<unsigned long>(der.size());
    check("rsa_export", rsa_export(reinterpret_cast<unsigned char *>(der.data()), &length, type, key.get()));
    der.truncate(static_cast<int>(length));
    return der;
}

} // namespace CryptoHelper
