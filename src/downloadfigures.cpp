/*
 * Keeps a sliding window of the most recent speed reports and turns done, total, average speed and
 * time left into one comma-separated line. A report with nothing downloading empties the window,
 * so the next download's average starts fresh. The two static formatters hold no state.
 */
#include "downloadfigures.h"

#include <QCoreApplication>
#include <QLocale>

QString DownloadFigures::add(quint64 done, quint64 total, quint64 bytesPerSecond, bool downloading)
{
    if (!downloading) {
        m_RecentSpeeds.clear();
        return QString();
    }
    m_RecentSpeeds.append(bytesPerSecond);
    if (m_RecentSpeeds.size() > AveragedReports)
        m_RecentSpeeds.removeFirst();
    quint64 sum = 0;
    for (quint64 speed : qAsConst(m_RecentSpeeds))
        sum += speed;
    // The report just appended is always in the list, so the divisor is 1 to 5. For example,
    // speeds 0, 2 and 4 MB/s average to 2 MB/s.
    const quint64 speed = sum / static_cast<quint64>(m_RecentSpeeds.size());

    QStringList parts;
    parts << (total != 0
                  ? QCoreApplication::translate("MainWindow", "%1 of %2").arg(formatSize(done), formatSize(total))
                  : formatSize(done));
    parts << QCoreApplication::translate("MainWindow", "%1/s").arg(formatSize(speed));
    if (speed != 0 && total > done) {
        // This is ceiling division. 1,500,001 bytes left at 1,000,000 B/s gives 2 s, not 1.
        const quint64 seconds = (total - done + speed - 1) / speed;
        parts << QCoreApplication::translate("MainWindow", "about %1 left").arg(formatDuration(seconds));
    }
    return parts.join(QStringLiteral(", "));
}

QString DownloadFigures::formatSize(quint64 bytes)
{
    static const char *const units[] = {
        QT_TRANSLATE_NOOP("MainWindow", "%1 kB"), QT_TRANSLATE_NOOP("MainWindow", "%1 MB"),
        QT_TRANSLATE_NOOP("MainWindow", "%1 GB"), QT_TRANSLATE_NOOP("MainWindow", "%1 TB")};
    if (bytes < 1000)
        return QCoreApplication::translate("MainWindow", "%1 B").arg(bytes);
    double value = static_cast<double>(bytes) / 1000;
    int unit = 0;
    // Rounded to one decimal, 999.95 kB would read "1000.0 kB".
    while (value >= 999.95 && unit + 1 < static_cast<int>(sizeof(units) / sizeof(units[0]))) {
        value /= 1000;
        ++unit;
    }
    return QCoreApplication::translate("MainWindow", units[unit]).arg(QLocale().toString(value, 'f', 1));
}

QString DownloadFigures::formatDuration(quint64 seconds)
{
    if (seconds < 60)
        return QCoreApplication::translate("MainWindow", "%1 s").arg(seconds);
    // Whole minutes, rounded up: an estimate that promises less than is left annoys more.
    const quint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QCoreApplication::translate("MainWindow", "%1 min").arg(minutes);
    // For example, 3,601 s rounds up to 61 min and reads "1 h 1 min".
    return QCoreApplication::translate("MainWindow", "%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}
