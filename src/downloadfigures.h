#ifndef DOWNLOADFIGURES_H
#define DOWNLOADFIGURES_H

#include <QList>
#include <QString>

// Turns the download figures that the update engine reports once per second into the line the window
// shows under its progress bar: "12.3 MB of 45.6 MB, 2.1 MB/s, about 20 s left". The speed shown is the
// average of the last five reports, so that the estimate does not jump with every second; a stalled
// second pulls it down. Sizes use decimal units (1 MB = 1,000,000 bytes) and the default locale's
// number format; the texts are translated in the context "MainWindow".
//
// A plain value, GUI thread only.
class DownloadFigures {
public:
    // One report: bytes done and total of the running downloads (total 0 when unknown), bytes received
    // since the previous report, and whether anything downloads. Returns the line to show, or an empty
    // text when nothing downloads (which also forgets the speeds seen so far).
    QString add(quint64 done, quint64 total, quint64 bytesPerSecond, bool downloading);

    // "999 B", "1.5 kB", "12.3 MB", "4.7 GB".
    static QString formatSize(quint64 bytes);
    // "20 s" below a minute, then whole minutes rounded up: "4 min", "2 h 7 min".
    static QString formatDuration(quint64 seconds);

    // Reports the average speed is taken over.
    static constexpr int AveragedReports = 5;

private:
    QList<quint64> m_RecentSpeeds; // the newest last
};

#endif // DOWNLOADFIGURES_H
