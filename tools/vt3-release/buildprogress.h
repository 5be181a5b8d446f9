#ifndef VT3_RELEASE_BUILDPROGRESS_H
#define VT3_RELEASE_BUILDPROGRESS_H

#include <QMap>
#include <QMutex>
#include <QString>

namespace vt3release {

// The progress line of a build on a terminal: files done of all, bytes of input worked through,
// and what is being made right now ("[7/23 files, 12.3 of 45.6 MB] patch lib/libfoo.so from 41").
//
// Workers report from any thread; only the main thread draws (render), at most as often as it
// calls. Shows nothing when disabled (standard error is no terminal), so logs stay clean.
class BuildProgress {
public:
    explicit BuildProgress(bool enabled);
    BuildProgress(const BuildProgress &) = delete; // owns the terminal line
    BuildProgress &operator=(const BuildProgress &) = delete;

    // Whether standard error is a terminal, where a redrawn line makes sense.
    static bool standardErrorIsTerminal();

    // Starts a new stretch of work (the counts go back to 0).
    void setTotals(int files, quint64 bytes);
    void jobStarted(int job, const QString &what);
    void jobFinished(int job);
    void advance(quint64 bytes);
    void fileFinished();

    // Redraws the line when something changed since the last call. Main thread.
    void render();
    // Removes the line, so that what follows starts on a clean one. Main thread.
    void clear();

private:
    QString line() const;

    const bool m_Enabled;
    QMutex m_Mutex;
    int m_FilesTotal = 0;
    int m_FilesDone = 0;
    quint64 m_BytesTotal = 0;
    quint64 m_BytesDone = 0;
    QMap<int, QString> m_Running; // by job number, so the line names the oldest first
    bool m_Changed = false;
    bool m_Shown = false;
};

// "12.3 MB", "4.0 KB", "512 B": sizes for people.
QString humanSize(quint64 bytes);

} // namespace vt3release

#endif // VT3_RELEASE_BUILDPROGRESS_H
