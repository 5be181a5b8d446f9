#include "filecopyfunc.h"

#include "fileentryops.h"
#include "partialfile.h"

#include <QDebug>
#include <QFile>

namespace {
constexpr qint64 kBlockSize = 1024 * 1024;
} // namespace

FileCopyFunc::FileCopyFunc(const QString &source, const QString &destination) : SlowFileOpFunc(source, destination) {}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_Source << m_Destination;
    const bool ok = copy();
    qDebug() << "copy" << m_Source << m_Destination << (ok ? "true" : "false");
    return ok;
}

bool FileCopyFunc::copy()
{
    // Checked first so that no bytes are copied for nothing; the commit below refuses the name anyway.
    if (FileEntryOps::entryExists(m_Destination))
        return false;
    QFile in(m_Source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    PartialFile out(m_Destination);
    if (!out.open())
        return false;
    QByteArray block(int(kBlockSize), Qt::Uninitialized);
    for (;;) {
        const qint64 count = in.read(block.data(), kBlockSize);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        if (out.file().write(block.constData(), count) != count)
            return false;
    }
    // Like a copy by the system's tools: the copy has the source's permission bits.
    out.file().setPermissions(in.permissions());
    return out.commit(false);
}
