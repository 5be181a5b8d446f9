#ifndef FILEUNPACKFUNC_ZIP_H
#define FILEUNPACKFUNC_ZIP_H

#include "slowfileopfunc.h"

// Decompresses a gzip file (source) into the destination on a pool thread, streaming through one
// 16 KiB buffer. Input that is not gzip data is copied unchanged. On failure the destination is left
// exactly as it was (missing, or with its previous content), and no partial file stays behind.
class FileUnpackFunc_Zip : public SlowFileOpFunc {
    Q_OBJECT
    Q_DISABLE_COPY(FileUnpackFunc_Zip)

public:
    FileUnpackFunc_Zip(const QString &source, const QString &destination);

    bool run() override;
};

// Writes the decompressed content of `source` to `destination`, created or replaced as a whole (a
// replaced file keeps its permission bits) once every byte was written. Returns false when the
// source cannot be read, the data is corrupt or truncated, or the output cannot be written; the
// destination is then untouched.
bool gunzipFile(const QString &destination, const QString &source);

#endif // FILEUNPACKFUNC_ZIP_H
