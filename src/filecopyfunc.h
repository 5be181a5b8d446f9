#ifndef FILECOPYFUNC_H
#define FILECOPYFUNC_H

#include "slowfileopfunc.h"

// Copies the source to the destination on a pool thread, in blocks. Never overwrites: an existing
// destination, or a missing destination directory, fails the copy. The copy is written as a
// PartialFile, so a failed or interrupted copy never leaves a partial destination behind, and what a
// crash leaves carries the leftover marker. Reports nothing but its result.
class FileCopyFunc : public SlowFileOpFunc {
    Q_OBJECT
    Q_DISABLE_COPY(FileCopyFunc)

public:
    FileCopyFunc(const QString &source, const QString &destination);

    bool run() override;

private:
    bool copy();
};

#endif // FILECOPYFUNC_H
