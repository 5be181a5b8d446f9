#ifndef VT3_RELEASE_ARTIFACTMAKER_H
#define VT3_RELEASE_ARTIFACTMAKER_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vt3release {

// How a file is packed for delivery: an LZMA container (the updater recognises it by the suffix
// "._lzma2_") or gzip (any other suffix).
enum class PackForm { Lzma2, Gzip };

// Makes the delivered forms of one file in memory, and checks delivered bytes the way the updater
// will use them, with the engine's own readers. Whatever it makes it has checked already: a
// container unpacks, a gzip file inflates and a patch applies to exactly the new bytes.
//
// Stateless; any thread, several at once. Inputs are borrowed and must not be empty.
class ArtifactMaker {
public:
    // Called now and then with the share of the work done, 0 to 1.
    using Progress = std::function<void(double done)>;

    // The smallest LZMA container of data: for an executable the engine can disassemble, the
    // smaller of the disassembled (directive 2) and the plain (directive 1) form.
    static bool packLzma2(const uint8_t *data, size_t length, QByteArray *out, QString *errorText);
    static bool packGzip(const uint8_t *data, size_t length, QByteArray *out, QString *errorText);
    static bool pack(PackForm form, const uint8_t *data, size_t length, QByteArray *out, QString *errorText);

    // An ensemble patch from old to new (executables in both become elements; the smallest of the
    // engine's candidates is kept).
    static bool makePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData, size_t newLength,
                          const Progress &progress, QByteArray *out, QString *errorText);

    // Whether the packed bytes unpack to expected.
    static bool unpacksTo(PackForm form, const uint8_t *packed, size_t packedLength, const uint8_t *expected,
                          size_t expectedLength, QString *errorText);
    // Whether the patch turns old into expected.
    static bool patchesTo(const uint8_t *oldData, size_t oldLength, const uint8_t *patch, size_t patchLength,
                          const uint8_t *expected, size_t expectedLength, QString *errorText);

    // SHA-512 of bytes in memory, lower-case hexadecimal.
    static QString digestOf(const QByteArray &bytes);
};

} // namespace vt3release

#endif // VT3_RELEASE_ARTIFACTMAKER_H
