#include "fileunpackfunc_zip.h"

#include "partialfile.h"

#include <QDebug>

#include <zlib.h>

namespace {

constexpr unsigned kBufferSize = 16384;

} // namespace

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, destination)
{
}

bool FileUnpackFunc_Zip::run()
{
    // gunzipFile leaves the destination alone when it fails, so there is nothing to remove here: an
    // existing destination must survive a failed unpack.
    const bool ok = gunzipFile(m_Destination, m_Source);
    qDebug() << "gunzipFile" << m_Source << m_Destination << (ok ? "true" : "false");
    return ok;
}

bool gunzipFile(const QString &destination, const QString &source)
{
    gzFile in = gzopen(source.toUtf8().constData(), "rb");
    if (in == nullptr) {
        return false;
    }
    PartialFile out(destination);
    if (!out.open()) {
        gzclose(in);
        return false;
    }
    gzrewind(in);

    bool ok = true;
    char buffer[kBufferSize];
    for (;;) {
        const int count = gzread(in, buffer, kBufferSize);
        if (count < 0) {
            ok = false;
            break;
        }
        if (count == 0) {
            // zlib ends a gzip stream that stops early like a complete one; only its error state
            // tells a truncated download from the real end, and half a file must not pass.
            int errnum = Z_OK;
            gzerror(in, &errnum);
            ok = errnum == Z_OK;
            break;
        }
        if (out.file().write(buffer, count) != count) {
            ok = false;
            break;
        }
    }
    gzclose(in);
    // Without a commit the partial file goes with `out` and the destination stays as it was.
    return ok && out.commit(true);
}
