#ifndef SHA512_H
#define SHA512_H

#include <QByteArray>
#include <QString>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// The updater's one SHA-512: installed files while the plan is made, downloaded bytes as they arrive,
// files checked against the manifest's digests. Streamed: bytes go in piece by piece with addData()
// or addFile(), and result() ends the digest and starts the next one on the same object, so a loop
// over many files reuses one object. Built on OpenSSL's libcrypto, whose SHA-512 is tuned for the
// CPUs it runs on.
//
// Never throws. When libcrypto cannot provide the digest (out of memory) the object stays failed and
// every result is empty, which compares equal to no digest.
//
// Threads: an object is used by one thread at a time; any number of objects may work on different
// threads at once.
class Sha512 {
public:
    // Starts libcrypto's digest machinery. Idempotent and cheap after the first call; the GUI thread
    // calls it before it hands hashing to other threads, so that the library's start-up state belongs
    // to a thread that lives as long as the process (a worker thread may end, or outlive its use).
    static void initialize();

    Sha512();
    ~Sha512();
    Sha512(const Sha512 &) = delete; // owns a libcrypto context
    Sha512 &operator=(const Sha512 &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }

    // The 64-byte digest of everything added since construction or the last result() or reset();
    // the object then starts a new digest. Empty when the object failed.
    QByteArray result();
    // result() as lower-case hexadecimal text, 128 characters (empty when the object failed).
    QString hexResult();
    // Drops what was added and starts a new digest.
    void reset();

    // Whether two hexadecimal digests are the same, ignoring letter case. An empty digest matches
    // nothing, so an unreadable file never passes for an expected one.
    static bool sameDigest(const QString &a, const QString &b);

private:
    EVP_MD_CTX *m_Context;
    bool m_Failed = false;
};

#endif // SHA512_H
