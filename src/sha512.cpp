#include "sha512.h"

#include <openssl/evp.h>

namespace {
// Fetched once for the process: an implicit fetch on every initialisation takes a lock and a
// property lookup, which shows when thousands of small files are hashed on several threads.
const EVP_MD *sha512Algorithm()
{
    static EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return algorithm;
}
} // namespace

void Sha512::initialize()
{
    sha512Algorithm();
}

Sha512::Sha512() : m_Context(EVP_MD_CTX_new())
{
    reset();
}

Sha512::~Sha512()
{
    EVP_MD_CTX_free(m_Context);
}

void Sha512::reset()
{
    m_Failed = !m_Context || !sha512Algorithm() || EVP_DigestInit_ex2(m_Context, sha512Algorithm(), nullptr) != 1;
}

void Sha512::addData(const char *data, qint64 length)
{
    if (!m_Failed && length > 0 && EVP_DigestUpdate(m_Context, data, size_t(length)) != 1)
        m_Failed = true;
}

QByteArray Sha512::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    const bool ok =
        !m_Failed && EVP_DigestFinal_ex(m_Context, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1;
    reset();
    if (!ok)
        return QByteArray();
    digest.resize(int(length));
    return digest;
}

QString Sha512::hexResult()
{
    return QString::fromLatin1(result().toHex());
}

bool Sha512::sameDigest(const QString &a, const QString &b)
{
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}
