/*
 * Makes the delivered forms of one file with the vtpatch engine and gzip, and checks them. Each
 * maker (packLzma2, packGzip, makePatch) writes its result into *out and then runs the matching
 * checker (unpacksTo or patchesTo) on those same bytes. A true return therefore means the output
 * was read back through the engine's own readers and matched the input byte for byte. pack only
 * picks a maker by PackForm. On failure the engine's or checker's message is put in *errorText and
 * false is returned; *out may already hold the made bytes then.
 */
#include "artifactmaker.h"

#include "gzipcodec.h"
#include "sha512.h"

#include "create/ensemble_create.h"
#include "create/lzma_container_create.h"
#include "lib/ensemble.h"
#include "lib/lzma_container.h"
#include "lib/streams.h"

#include <cstring>
#include <string>

namespace vt3release {

namespace {
// Lengths are compared first, and memcmp runs only for non-empty buffers, so two empty inputs
// compare equal without handing possibly null pointers to memcmp.
bool sameBytes(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength)
{
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// Copies the stream's bytes into a new QByteArray; the stream keeps its own buffer.
QByteArray toByteArray(const vtpatch::WriteStream &stream)
{
    return QByteArray(reinterpret_cast<const char *>(stream.Data()), int(stream.Length()));
}
} // namespace

bool ArtifactMaker::packLzma2(const uint8_t *data, size_t length, QByteArray *out, QString *errorText)
{
    std::string error;
    vtpatch::WriteStream container;
    // Set by the engine to the form it chose for the container, read just below.
    uint32_t directive = 0;
    if (!vtpatch::CreateLzmaContainer(data, length, true, &container, &directive, 9, &error)) {
        *errorText = QString::fromStdString(error);
        return false;
    }
    // When the engine chose the disassembled form, a plain container is made too and the smaller
    // one is kept. Only a strictly shorter plain form replaces it, so on equal sizes the
    // disassembled container stays.
    if (directive == vtpatch::kDirectiveDisassembled) {
        // Disassembly usually pays for machine code, but not for every file that holds some.
        vtpatch::WriteStream plain;
        if (!vtpatch::CreatePlainLzmaContainer(data, length, &plain, 9, &error)) {
            *errorText = QString::fromStdString(error);
            return false;
        }
        if (plain.Length() < container.Length())
            container = std::move(plain);
    }
    *out = toByteArray(container);
    // The kept container is unpacked again and compared with data, so a container that would not
    // give back the file's bytes is never reported as success.
    return unpacksTo(PackForm::Lzma2, reinterpret_cast<const uint8_t *>(out->constData()), size_t(out->size()), data,
                     length, errorText);
}

bool ArtifactMaker::packGzip(const uint8_t *data, size_t length, QByteArray *out, QString *errorText)
{
    // Short-circuit: the check runs only when compression succeeded, and either failure leaves its
    // own message in *errorText.
    return gzipCompress(data, length, out, errorText) &&
           unpacksTo(PackForm::Gzip, reinterpret_cast<const uint8_t *>(out->constData()), size_t(out->size()), data,
                     length, errorText);
}

bool ArtifactMaker::pack(PackForm form, const uint8_t *data, size_t length, QByteArray *out, QString *errorText)
{
    return form == PackForm::Lzma2 ? packLzma2(data, length, out, errorText) : packGzip(data, length, out, errorText);
}

bool ArtifactMaker::makePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData, size_t newLength,
                              const Progress &progress, QByteArray *out, QString *errorText)
{
    vtpatch::EnsembleOptions options;
    // Without a caller callback the engine's progress option is left as the options default it.
    if (progress) {
        // Turns the engine's (done, total) counts into a share: done 30 of total 120 reports 0.25.
        // Calls with total 0 are dropped, which keeps the division away from zero. The lambda
        // holds progress by reference, so it is valid only while this call runs.
        options.progress = [&progress](uint64_t done, uint64_t total) {
            if (total > 0)
                progress(double(done) / double(total));
        };
    }
    vtpatch::WriteStream patch;
    std::string error;
    if (!vtpatch::CreateEnsemblePatch(oldData, oldLength, newData, newLength, &patch, options, &error)) {
        *errorText = QString::fromStdString(error);
        return false;
    }
    *out = toByteArray(patch);
    // The new patch is applied to the old bytes with the engine's reader and must give exactly
    // newData.
    return patchesTo(oldData, oldLength, reinterpret_cast<const uint8_t *>(out->constData()), size_t(out->size()),
                     newData, newLength, errorText);
}

bool ArtifactMaker::unpacksTo(PackForm form, const uint8_t *packed, size_t packedLength, const uint8_t *expected,
                              size_t expectedLength, QString *errorText)
{
    // Only Gzip is tested for; any other form is read as an LZMA container.
    if (form == PackForm::Gzip) {
        QByteArray unpacked;
        if (!gzipDecompress(packed, packedLength, &unpacked, errorText))
            return false;
        if (sameBytes(reinterpret_cast<const uint8_t *>(unpacked.constData()), size_t(unpacked.size()), expected,
                      expectedLength))
            return true;
        *errorText = QStringLiteral("the gzip file does not inflate to the file's bytes");
        return false;
    }
    vtpatch::WriteStream unpacked;
    if (!vtpatch::UnpackLzmaContainerBytes(packed, packedLength, &unpacked)) {
        *errorText = QStringLiteral("the LZMA container does not unpack");
        return false;
    }
    if (sameBytes(unpacked.Data(), unpacked.Length(), expected, expectedLength))
        return true;
    *errorText = QStringLiteral("the LZMA container does not unpack to the file's bytes");
    return false;
}

bool ArtifactMaker::patchesTo(const uint8_t *oldData, size_t oldLength, const uint8_t *patch, size_t patchLength,
                              const uint8_t *expected, size_t expectedLength, QString *errorText)
{
    vtpatch::ReadStream oldStream(oldData, oldLength);
    vtpatch::ReadStream patchStream(patch, patchLength);
    vtpatch::WriteStream result;
    const vtpatch::PatchStatus status = vtpatch::ApplyEnsemblePatch(oldStream, &patchStream, &result);
    if (status != vtpatch::PATCH_OK) {
        *errorText = QStringLiteral("the patch does not apply (status %1)").arg(int(status));
        return false;
    }
    if (sameBytes(result.Data(), result.Length(), expected, expectedLength))
        return true;
    *errorText = QStringLiteral("the patch does not give the new file's bytes");
    return false;
}

QString ArtifactMaker::digestOf(const QByteArray &bytes)
{
    Sha512 sha512;
    sha512.addData(bytes);
    return sha512.hexResult();
}

} // namespace vt3release
