/*
 * Unpacks an LZMA container into the destination through vtpatch::UnpackLzmaContainer, then syncs
 * the destination, as a SlowFileOpFunc.
 */
#include "fileunpackfunc_lzma2.h"

#include "lib/vtpatch.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, destination)
{
}

bool FileUnpackFunc_lzma2::run()
{
    // syncDestination() runs only after a successful unpack, because of the short-circuit.
    return unpackFile(m_Source, m_Destination) && syncDestination();
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &destination)
{
    // vtpatch takes the paths as UTF-8 bytes in std::string.
    const QByteArray sourcePath = source.toUtf8();
    const QByteArray destinationPath = destination.toUtf8();
    const bool result = vtpatch::UnpackLzmaContainer(sourcePath.toStdString(), destinationPath.toStdString());
    qDebug() << "unpackFile" << source << destination << (result ? "true" : "false");
    return result;
}
