#include "partialfile.h"

#include "fileentryops.h"
#include "installnames.h"

#include <QDebug>

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kNameAttempts = 16;
} // namespace

PartialFile::PartialFile(const QString &destination) : m_Destination(destination) {}

PartialFile::~PartialFile()
{
    discard();
}

bool PartialFile::open()
{
    for (int attempt = 0; attempt < kNameAttempts && !m_Pending; ++attempt) {
        m_File.setFileName(InstallNames::partialPath(m_Destination));
        // NewOnly is O_CREAT | O_EXCL: a name that happens to exist is never written into.
        m_Pending = m_File.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        if (!m_Pending && m_File.exists())
            continue;
        break;
    }
    if (!m_Pending)
        qDebug() << "PartialFile: cannot create a file beside" << m_Destination << m_File.errorString();
    return m_Pending;
}

bool PartialFile::commit(bool overwrite)
{
    if (!m_Pending)
        return false;
    // Buffered bytes reach the file here; a full disk shows up now rather than never. They reach the
    // disk before the name does, so that a power cut cannot leave the destination's name on content
    // that was never written.
    bool ok = m_File.flush() && ::fdatasync(m_File.handle()) == 0;
    m_File.close();
    ok = ok && m_File.error() == QFileDevice::NoError;
    if (ok && overwrite) {
        struct stat previous;
        if (::stat(QFile::encodeName(m_Destination).constData(), &previous) == 0 && S_ISREG(previous.st_mode))
            ok = ::chmod(QFile::encodeName(m_File.fileName()).constData(), previous.st_mode & 07777) == 0;
    }
    QString error;
    ok = ok && FileEntryOps::rename(m_File.fileName(), m_Destination, overwrite, &error);
    if (!ok) {
        qDebug() << "PartialFile: cannot move" << m_File.fileName() << "to" << m_Destination << error;
        discard();
        return false;
    }
    m_Pending = false;
    return true;
}

void PartialFile::discard()
{
    if (!m_Pending)
        return;
    m_File.close();
    m_File.remove();
    m_Pending = false;
}
