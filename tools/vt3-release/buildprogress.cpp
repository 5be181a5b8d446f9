/*
 * Keeps build progress counters under one mutex and draws them as a single redrawn line on
 * standard error. Workers call the counting methods from any thread; render, on the main thread,
 * copies the line under the lock and draws it only when something changed. clear erases the drawn
 * line.
 */
#include "buildprogress.h"

#include <QStringList>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace vt3release {

namespace {
// Falls back to 80 columns when standard error reports no size or 20 columns or fewer.
int terminalWidth()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 80;
}
} // namespace

// Decimal units, steps of 1000: 999 gives "999 B", 1000 gives "1.0 KB", 12345678 gives "12.3 MB".
QString humanSize(quint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1e3, 0, 'f', 1);
    if (bytes < quint64(1000) * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
}

BuildProgress::BuildProgress(bool enabled) : m_Enabled(enabled) {}

bool BuildProgress::standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

void BuildProgress::setTotals(int files, quint64 bytes)
{
    QMutexLocker lock(&m_Mutex);
    m_FilesTotal = files;
    m_FilesDone = 0;
    m_BytesTotal = bytes;
    m_BytesDone = 0;
    m_Running.clear();
    m_Changed = true;
}

void BuildProgress::jobStarted(int job, const QString &what)
{
    QMutexLocker lock(&m_Mutex);
    m_Running.insert(job, what);
    m_Changed = true;
}

void BuildProgress::jobFinished(int job)
{
    QMutexLocker lock(&m_Mutex);
    m_Running.remove(job);
    m_Changed = true;
}

void BuildProgress::advance(quint64 bytes)
{
    QMutexLocker lock(&m_Mutex);
    // Clamped so the line never shows more bytes done than the total.
    m_BytesDone = qMin(m_BytesTotal, m_BytesDone + bytes);
    m_Changed = true;
}

void BuildProgress::fileFinished()
{
    QMutexLocker lock(&m_Mutex);
    ++m_FilesDone;
    m_Changed = true;
}

// Runs under m_Mutex, held by render. QMap values come in ascending job number.
QString BuildProgress::line() const
{
    QString text = QStringLiteral("[%1/%2 files, %3 of %4]")
                       .arg(m_FilesDone)
                       .arg(m_FilesTotal)
                       .arg(humanSize(m_BytesDone), humanSize(m_BytesTotal));
    if (!m_Running.isEmpty())
        text += QLatin1Char(' ') + QStringList(m_Running.values()).join(QStringLiteral("; "));
    return text;
}

void BuildProgress::render()
{
    if (!m_Enabled)
        return;
    QString text;
    {
        QMutexLocker lock(&m_Mutex);
        if (!m_Changed)
            return;
        m_Changed = false;
        text = line();
    }
    // One column short of the width, so the cursor never wraps to a new line.
    const int width = terminalWidth() - 1;
    // Cut to fit with "...": at width 79, a 100-character line becomes its first 76 characters
    // plus "...".
    if (text.size() > width)
        text = text.left(width - 3) + QStringLiteral("...");
    // \r returns to the line's start and \033[K erases what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s\033[K", text.toLocal8Bit().constData());
    std::fflush(stderr);
    m_Shown = true;
}

void BuildProgress::clear()
{
    if (!m_Shown)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_Shown = false;
}

} // namespace vt3release
