#ifndef DELIVERYFIXTURES_H
#define DELIVERYFIXTURES_H

// The forms in which the file server delivers files, made from given bytes the way the publisher tools
// make them: gzip, the LZMA container and the ensemble patch; and the manifest's digest of bytes.
// For tests that link the patch engine's creator (vtpatch_create).

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>
#include <string>

#include <zlib.h>

#include "create/ensemble_create.h"
#include "create/lzma_container_create.h"
#include "lib/streams.h"

namespace DeliveryFixtures {

inline QByteArray fromStream(const vtpatch::WriteStream &stream)
{
    return QByteArray(reinterpret_cast<const char *>(stream.Data()), int(stream.Length()));
}

inline const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// A gzip file (header, deflate data, CRC-32 and length trailer), as the gzip tool writes it.
inline QByteArray gzip(const QByteArray &data)
{
    QByteArray out(int(compressBound(uLong(data.size()))) + 64, '\0');
    z_stream stream = {};
    // windowBits 15 + 16: a gzip wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return QByteArray();
    out.resize(int(stream.total_out));
    return out;
}

// An LZMA container; directive 2 when the bytes are a recognised executable and programs are allowed.
inline QByteArray lzmaContainer(const QByteArray &data, bool allowPrograms = true, uint32_t *directive = nullptr)
{
    vtpatch::WriteStream out;
    std::string error;
    if (!vtpatch::CreateLzmaContainer(bytesOf(data), size_t(data.size()), allowPrograms, &out, directive, 6, &error)) {
        qWarning("CreateLzmaContainer: %s", error.c_str());
        return QByteArray();
    }
    return fromStream(out);
}

// An ensemble patch from oldData to newData; executables found in both become elements (always, even
// where a plain diff would be smaller, so that applying it goes through disassembly).
inline QByteArray ensemblePatch(const QByteArray &oldData, const QByteArray &newData, size_t *elements = nullptr)
{
    vtpatch::WriteStream patch;
    vtpatch::EnsembleOptions options;
    options.preset = 6;
    options.keep_smaller = false;
    std::string error;
    if (!vtpatch::CreateEnsemblePatch(bytesOf(oldData), size_t(oldData.size()), bytesOf(newData),
                                      size_t(newData.size()), &patch, options, &error, elements)) {
        qWarning("CreateEnsemblePatch: %s", error.c_str());
        return QByteArray();
    }
    return fromStream(patch);
}

// The manifest's form of a digest: SHA-512, hexadecimal.
inline QString sha512Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

} // namespace DeliveryFixtures

#endif // DELIVERYFIXTURES_H
