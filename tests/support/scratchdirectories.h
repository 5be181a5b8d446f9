#ifndef SCRATCHDIRECTORIES_H
#define SCRATCHDIRECTORIES_H

// A private system temporary directory (TMPDIR) and program directory for one test of the updater
// (tests/app only: uses ProgramDirectory). Session directories, notice files, the single-instance
// socket and the state file all land in fresh directories that go with the object; the previous TMPDIR
// and program directory come back.

#include "programdirectory.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class ScratchDirectories {
public:
    ScratchDirectories() : m_SavedTmpdir(qgetenv("TMPDIR"))
    {
        m_Tmp.reset(new QTemporaryDir);
        m_Program.reset(new QTemporaryDir);
        qputenv("TMPDIR", m_Tmp->path().toUtf8());
        ProgramDirectory::setPath(m_Program->path());
    }
    ~ScratchDirectories()
    {
        if (m_SavedTmpdir.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_SavedTmpdir);
        ProgramDirectory::setPath(QString());
    }
    ScratchDirectories(const ScratchDirectories &) = delete;
    ScratchDirectories &operator=(const ScratchDirectories &) = delete;

    bool isValid() const { return m_Tmp->isValid() && m_Program->isValid(); }
    // The temporary directory, or a path in it.
    QString tmp(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_Tmp->path() : m_Tmp->filePath(name);
    }
    // The running updater's directory, or a path in it.
    QString program(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_Program->path() : m_Program->filePath(name);
    }
    // The state file beside the running updater.
    QString stateFile() const { return program(QStringLiteral("update.ini")); }

private:
    QByteArray m_SavedTmpdir;
    std::unique_ptr<QTemporaryDir> m_Tmp;
    std::unique_ptr<QTemporaryDir> m_Program;
};

#endif // SCRATCHDIRECTORIES_H
