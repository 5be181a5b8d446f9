/*
 * Checks the text helpers of DownloadFigures. formatSize turns byte counts into decimal units with
 * one decimal place, and formatDuration turns seconds into seconds, minutes, or hours and minutes.
 * add builds the whole progress line from done, total and speed, averaging the speed over the last
 * five reports. Each data function feeds its rows to the test slot of the same name through
 * QFETCH.
 */
#include "downloadfigures.h"

#include <QLocale>
#include <QtTest>

// The words and numbers of the download line; its place in the window is tested with the window.
class TestDownloadFigures : public QObject {
    Q_OBJECT

private slots:
    // The C locale fixes the decimal point as '.' whatever the machine's locale is, so the
    // expected strings hold on every system.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }
    void formatSize_data();
    void formatSize();
    void formatDuration_data();
    void formatDuration();
    void averageOfTheLastReports();
};

void TestDownloadFigures::formatSize_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << quint64(0) << "0 B";
    QTest::newRow("below a kilobyte") << quint64(999) << "999 B";
    QTest::newRow("one kilobyte") << quint64(1000) << "1.0 kB";
    QTest::newRow("decimal units") << quint64(1024) << "1.0 kB";
    // 999960 B is 999.96 kB, which one decimal place would show as 1000.0 kB; the expected text
    // requires the step to the next unit to happen after rounding.
    QTest::newRow("rounds into the next unit, not to 1000.0 kB") << quint64(999960) << "1.0 MB";
    QTest::newRow("megabytes") << quint64(12345678) << "12.3 MB";
    QTest::newRow("gigabytes") << quint64(4700000000) << "4.7 GB";
    // The quint64 maximum divided by 10^12 is 18446744.07..., so the figure stays in terabytes and
    // simply grows past four digits.
    QTest::newRow("largest value") << quint64(18446744073709551615ULL) << "18446744.1 TB";
}

void TestDownloadFigures::formatSize()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(DownloadFigures::formatSize(bytes), text);
}

void TestDownloadFigures::formatDuration_data()
{
    QTest::addColumn<quint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("seconds") << quint64(59) << "59 s";
    QTest::newRow("a minute") << quint64(60) << "1 min";
    // Whole minutes are rounded up: 61 s is 1.02 min, shown as 2 min.
    QTest::newRow("minutes rounded up") << quint64(61) << "2 min";
    // 7620 s is 127 min, split into 2 h and 7 min.
    QTest::newRow("hours") << quint64(7620) << "2 h 7 min";
    // 3599 s is 59.98 min; rounded up to 60, it carries into a whole hour.
    QTest::newRow("just below an hour rounds to one") << quint64(3599) << "1 h 0 min";
}

void TestDownloadFigures::formatDuration()
{
    QFETCH(quint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(DownloadFigures::formatDuration(seconds), text);
}

void TestDownloadFigures::averageOfTheLastReports()
{
    DownloadFigures figures;
    // Six reports of which the first drops out of the average of five.
    const quint64 speeds[] = {100000000, 1000, 2000, 3000, 4000, 5000};
    QString line;
    for (quint64 speed : speeds)
        line = figures.add(50000, 100000, speed, true);
    // The average of 1000 to 5000 is 3000 B/s, and the 50000 B left take 16.7 s, rounded up to 17
    // s. The next report makes the last five 2000, 3000, 4000, 5000 and 3000, which average 3400
    // B/s, the 3.4 kB/s expected below.
    QCOMPARE(line, QStringLiteral("50.0 kB of 100.0 kB, 3.0 kB/s, about 17 s left"));
    // Done beyond the total (a server that sent more): no estimate, no wrap-around.
    QCOMPARE(figures.add(200000, 100000, 3000, true), QStringLiteral("200.0 kB of 100.0 kB, 3.4 kB/s"));
    // With the last argument false, the line comes back empty.
    QCOMPARE(figures.add(0, 0, 0, false), QString());
}

QTEST_GUILESS_MAIN(TestDownloadFigures)
#include "tst_downloadfigures.moc"
