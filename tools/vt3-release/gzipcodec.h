#ifndef VT3_RELEASE_GZIPCODEC_H
#define VT3_RELEASE_GZIPCODEC_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace vt3release {

// gzip files in memory (one member, no name, time stamp 0, so the same input always gives the
// same bytes), as the updater's gzip reader takes them. Up to 2 GiB, a QByteArray's limit. Any
// thread. False with a reason in *errorText.
bool gzipCompress(const uint8_t *data, size_t length, QByteArray *out, QString *errorText);
bool gzipDecompress(const uint8_t *data, size_t length, QByteArray *out, QString *errorText);

} // namespace vt3release

#endif // VT3_RELEASE_GZIPCODEC_H
