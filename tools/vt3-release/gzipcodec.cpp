/*
 * In-memory gzip compression and decompression on zlib. Both functions clear *out, reject inputs
 * larger than an int can count, set up a z_stream, and hand it to pump with a step lambda.
 * Compression uses deflate with Z_FINISH; decompression uses inflate with Z_NO_FLUSH until the end
 * of the stream. pump grows out one chunk at a time, and each caller ends the stream whether pump
 * succeeded or not.
 */
#include "gzipcodec.h"

#include <zlib.h>

#include <limits>

namespace vt3release {

namespace {
constexpr int GzipWindowBits = 15 + 16; // the largest window, with a gzip header and trailer
// Adding 32 to the window bits makes inflate detect a zlib or a gzip header by itself.
constexpr int AnyHeaderWindowBits = 15 + 32;
// The limit is INT_MAX because QByteArray counts its size in int.
constexpr size_t MaxBytes = size_t(std::numeric_limits<int>::max());
// 1 MiB of output space per step.
constexpr uInt Chunk = 1 << 20;

// Runs deflate or inflate over the whole input into out.
template <typename Step> bool pump(z_stream *stream, const uint8_t *data, size_t length, QByteArray *out, Step step)
{
    stream->next_in = const_cast<Bytef *>(reinterpret_cast<const Bytef *>(data));
    // The length fits in uInt because both callers reject anything above MaxBytes.
    stream->avail_in = uInt(length);
    for (;;) {
        // Growth stops before out would pass MaxBytes, so output is capped at one chunk below
        // INT_MAX.
        if (size_t(out->size()) + Chunk > MaxBytes)
            return false;
        const int before = out->size();
        out->resize(before + int(Chunk));
        stream->next_out = reinterpret_cast<Bytef *>(out->data() + before);
        stream->avail_out = Chunk;
        const int status = step(stream);
        // out shrinks back to the bytes the step actually wrote. A step that writes 300 bytes into
        // a fresh chunk leaves out 300 bytes longer.
        out->resize(before + int(Chunk - stream->avail_out));
        if (status == Z_STREAM_END)
            return true;
        if (status != Z_OK && status != Z_BUF_ERROR)
            return false;
        // Z_OK, or Z_BUF_ERROR with input still left, only means the chunk filled up, and the loop
        // goes on with a new one. Z_BUF_ERROR with no input left means the stream needs bytes that
        // do not exist.
        if (status == Z_BUF_ERROR && stream->avail_in == 0)
            return false; // the input ended early
    }
}
} // namespace

bool gzipCompress(const uint8_t *data, size_t length, QByteArray *out, QString *errorText)
{
    out->clear();
    if (length > MaxBytes) {
        *errorText = QStringLiteral("too large for gzip here (2 GiB at most)");
        return false;
    }
    z_stream stream{};
    // Highest compression level and memLevel 9, with a gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GzipWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        *errorText = QStringLiteral("zlib cannot start compressing");
        return false;
    }
    const bool ok = pump(&stream, data, length, out, [](z_stream *s) { return deflate(s, Z_FINISH); });
    deflateEnd(&stream);
    if (!ok)
        *errorText = QStringLiteral("zlib failed while compressing");
    return ok;
}

bool gzipDecompress(const uint8_t *data, size_t length, QByteArray *out, QString *errorText)
{
    out->clear();
    if (length > MaxBytes) {
        *errorText = QStringLiteral("too large for gzip here (2 GiB at most)");
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, AnyHeaderWindowBits) != Z_OK) {
        *errorText = QStringLiteral("zlib cannot start decompressing");
        return false;
    }
    const bool ok = pump(&stream, data, length, out, [](z_stream *s) { return inflate(s, Z_NO_FLUSH); });
    inflateEnd(&stream);
    if (!ok)
        *errorText = QStringLiteral("not a complete gzip file");
    return ok;
}

} // namespace vt3release
