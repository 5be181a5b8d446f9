/*
 * Tests UpdateLog, which writes a log only when a marker entry exists in the given directory. Each
 * test builds one over a fresh QTemporaryDir and a fixed start time, calls write(), then reads the
 * file at filePath() or inspects the directory. isEnabled() follows the marker, and isOpen() tells
 * whether the log directory and file could be used; the link, ownership and planted-file cases
 * expect the log closed, with nothing outside created or changed. lineFormat splits each written
 * line into time, level word and text. The last test goes through instance() and
 * logMessageHandler.
 */
#include "updatelog.h"

#include "otheruser.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const QDateTime startTime(QDate(2026, 12, 10), QTime(0, 46, 14));
// The name fileNameFor must build from startTime: an update__ prefix, the date with dashes, a
// double underscore, the time with underscores, and .log.
const QString logName = QStringLiteral("update__2026-12-10__00_46_14.log");

// time, level marker, text
const QRegularExpression
    lineFormat(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3})\\t\\|\\t(\\w+)\\t\\|\\t(.*)$"));

using TestFiles::readFile;
using TestFiles::writeFile;

// An empty file is enough for the marker, since only its presence in the directory turns the log
// on. A failed QVERIFY here leaves only this helper, so the calling test goes on.
void createMarker(const QString &tempDir)
{
    QVERIFY(writeFile(tempDir + QStringLiteral("/vt3_update_log"), QByteArray()));
}
} // namespace

class TestUpdateLog : public QObject {
    Q_OBJECT

private slots:
    void fileName();
    void noMarkerNoLog();
    void markerMayBeADirectory();
    void lineFormatAndLevelWords_data();
    void lineFormatAndLevelWords();
    void eachLineReachesTheFileAtOnce();
    void sameNameTruncates();
    void manyThreadsWriteWholeLines();
    void linkedLogDirectoryIsNotUsed_data();
    void linkedLogDirectoryIsNotUsed();
    void linkedLogFileIsNotFollowed();
    void logDirectoryOfAnotherUserIsNotUsed();
    void plantedLogFileIsNeitherOpenedNorChanged_data();
    void plantedLogFileIsNeitherOpenedNorChanged();
    void handlerWritesThroughTheProcessLog();
};

void TestUpdateLog::fileName()
{
    QCOMPARE(UpdateLog::fileNameFor(startTime), logName);
}

// Without the marker the constructor must create nothing: the write is dropped, the log is neither
// enabled nor open, and the directory stays empty.
void TestUpdateLog::noMarkerNoLog()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    UpdateLog log(temp.path(), startTime);
    log.write(QtWarningMsg, QStringLiteral("dropped"));
    QVERIFY(!log.isEnabled());
    QVERIFY(!log.isOpen());
    QVERIFY(!QFileInfo::exists(temp.filePath(QStringLiteral("vantorel_update_log"))));
    QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 0);
}

// Only the marker's existence matters, not its type: the log still opens, and its file sits in the
// log directory under logName.
void TestUpdateLog::markerMayBeADirectory()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(QDir().mkdir(temp.filePath(QStringLiteral("vt3_update_log"))));
    UpdateLog log(temp.path(), startTime);
    QVERIFY(log.isOpen());
    QCOMPARE(log.filePath(), temp.filePath(QStringLiteral("vantorel_update_log/") + logName));
}

void TestUpdateLog::lineFormatAndLevelWords_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("word");
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("Debug");
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("Info");
    QTest::newRow("warning") << int(QtWarningMsg) << QStringLiteral("Warning");
    QTest::newRow("critical") << int(QtCriticalMsg) << QStringLiteral("Critical");
    // The handler aborts after a fatal line; the line itself is written like the others.
    QTest::newRow("fatal") << int(QtFatalMsg) << QStringLiteral("Fatal");
}

// Writes one message at the fetched level and checks the whole line: a timestamp between the
// moments taken around the call, the level word, and the text unchanged.
void TestUpdateLog::lineFormatAndLevelWords()
{
    QFETCH(int, type);
    QFETCH(QString, word);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());

    // before and after are widened by one millisecond each, so a stamp cut to milliseconds still
    // falls inside the range.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    UpdateLog log(temp.path(), startTime);
    log.write(QtMsgType(type), QStringLiteral("copy \"a\" to b: 100%"));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    const QString text = QString::fromLocal8Bit(readFile(log.filePath()));
    QVERIFY(text.endsWith(QLatin1Char('\n')));
    // The line must end in a newline; SkipEmptyParts drops the empty piece after it, leaving
    // exactly one line.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch match = lineFormat.match(lines.at(0));
    QVERIFY2(match.hasMatch(), qPrintable(lines.at(0)));
    QCOMPARE(match.captured(2), word);
    QCOMPARE(match.captured(3), QStringLiteral("copy \"a\" to b: 100%"));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before && stamp <= after);
}

void TestUpdateLog::eachLineReachesTheFileAtOnce()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());
    UpdateLog log(temp.path(), startTime);
    // An embedded newline is not re-prefixed: splitting gives three pieces, the prefixed first
    // part, the second part as written, and the empty piece after the final newline.
    log.write(QtDebugMsg, QStringLiteral("first\nsecond part of the same message"));
    // Read while the log is still open: nothing is held back in a buffer.
    const QList<QByteArray> lines = readFile(log.filePath()).split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lineFormat.match(QString::fromLocal8Bit(lines.at(0))).hasMatch());
    QVERIFY(lines.at(0).endsWith("\t|\tDebug\t|\tfirst"));
    QCOMPARE(lines.at(1), QByteArray("second part of the same message"));
    QCOMPARE(lines.at(2), QByteArray());

    // After close a write is dropped and the file is not reopened, so its content stays as before.
    log.close();
    log.write(QtDebugMsg, QStringLiteral("after close"));
    QVERIFY(!readFile(log.filePath()).contains("after close"));
}

void TestUpdateLog::sameNameTruncates()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());
    QString path;
    {
        // The block ends first before second is made; second must truncate the same file rather
        // than append.
        UpdateLog first(temp.path(), startTime);
        first.write(QtDebugMsg, QStringLiteral("from the first start"));
        path = first.filePath();
    }
    UpdateLog second(temp.path(), startTime);
    QCOMPARE(second.filePath(), path);
    QCOMPARE(readFile(path), QByteArray());
}

void TestUpdateLog::manyThreadsWriteWholeLines()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());
    UpdateLog log(temp.path(), startTime);

    // 8 threads writing 1500 lines each must give 12000 lines, which split into 12001 pieces with
    // the empty one after the last newline.
    const int threadCount = 8;
    const int linesPerThread = 1500;
    // Long enough that an unserialised write would be split across the writers.
    const QString padding(300, QLatin1Char('x'));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The lambda holds log and padding by reference; both outlive the threads because every
        // thread is waited for below.
        threads.emplace_back(QThread::create([&log, t, &padding] {
            for (int i = 0; i < linesPerThread; ++i)
                log.write(QtDebugMsg, QStringLiteral("thread %1 line %2 %3 end").arg(t).arg(i).arg(padding));
        }));
    }
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    const QList<QByteArray> lines = readFile(log.filePath()).split('\n');
    QCOMPARE(lines.size(), threadCount * linesPerThread + 1);
    const QRegularExpression body(QStringLiteral("^thread (\\d) line (\\d+) x{300} end$"));
    // Holds the next expected line number per thread; threads may interleave, but each thread's
    // lines must come in order with none missing.
    std::vector<int> nextLine(threadCount, 0);
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QRegularExpressionMatch line = lineFormat.match(QString::fromLatin1(lines.at(i)));
        QVERIFY2(line.hasMatch(), lines.at(i).constData());
        const QRegularExpressionMatch match = body.match(line.captured(3));
        QVERIFY2(match.hasMatch(), lines.at(i).constData());
        // Each thread's lines arrive whole and in its own order.
        const int t = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), nextLine[t]);
        ++nextLine[t];
    }
}

void TestUpdateLog::linkedLogDirectoryIsNotUsed_data()
{
    // A link to an existing directory, and a dangling link whose target the log would create if it
    // followed the link.
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a directory") << false;
    QTest::newRow("dangling link") << true;
}

void TestUpdateLog::linkedLogDirectoryIsNotUsed()
{
    QFETCH(bool, dangling);
    QTemporaryDir temp;
    QTemporaryDir victim;
    QVERIFY(temp.isValid() && victim.isValid());
    createMarker(temp.path());
    const QString target = dangling ? victim.filePath(QStringLiteral("created")) : victim.path();
    QVERIFY(QFile::link(target, temp.filePath(QStringLiteral("vantorel_update_log"))));

    UpdateLog log(temp.path(), startTime);
    log.write(QtWarningMsg, QStringLiteral("must not arrive"));
    // The marker enables the log, yet it must not open through the link: the other directory stays
    // empty and the link stays in place.
    QVERIFY(log.isEnabled());
    QVERIFY(!log.isOpen());
    QCOMPARE(QDir(victim.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 0);
    QVERIFY(QFileInfo(temp.filePath(QStringLiteral("vantorel_update_log"))).isSymLink());
}

void TestUpdateLog::linkedLogFileIsNotFollowed()
{
    QTemporaryDir temp;
    QTemporaryDir victim;
    QVERIFY(temp.isValid() && victim.isValid());
    createMarker(temp.path());
    const QString victimFile = victim.filePath(QStringLiteral("precious"));
    QVERIFY(writeFile(victimFile, "keep me"));
    QVERIFY(QDir().mkdir(temp.filePath(QStringLiteral("vantorel_update_log"))));
    // The log directory is real, but the log file's own name is a link to a file outside; the log
    // must stay closed and that file keep its content.
    QVERIFY(QFile::link(victimFile, temp.filePath(QStringLiteral("vantorel_update_log/") + logName)));

    UpdateLog log(temp.path(), startTime);
    log.write(QtWarningMsg, QStringLiteral("must not arrive"));
    QVERIFY(!log.isOpen());
    QCOMPARE(readFile(victimFile), QByteArray("keep me"));
}

void TestUpdateLog::logDirectoryOfAnotherUserIsNotUsed()
{
    if (::geteuid() != 0)
        QSKIP("needs root to hand a directory to another user");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());
    const QString dir = temp.filePath(QStringLiteral("vantorel_update_log"));
    QVERIFY(QDir().mkdir(dir));
    QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);

    UpdateLog log(temp.path(), startTime);
    log.write(QtWarningMsg, QStringLiteral("must not arrive"));
    // The directory belongs to another uid, so the log must not open and nothing may appear inside
    // it.
    QVERIFY(!log.isOpen());
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 0);
}

void TestUpdateLog::plantedLogFileIsNeitherOpenedNorChanged_data()
{
    QTest::addColumn<QString>("planted"); // what lies under the log file's name before the start
    QTest::newRow("a FIFO of another user, which would block the open") << "fifo";
    QTest::newRow("a file of another user, who could read the log") << "foreign";
    QTest::newRow("a hard link to a file of the user's") << "hard link";
}

void TestUpdateLog::plantedLogFileIsNeitherOpenedNorChanged()
{
    QFETCH(QString, planted);
    // Only the hard link is planted by the test's own user; the FIFO and the foreign file need
    // OtherUser to act as someone else.
    const bool byOtherUser = planted != QLatin1String("hard link");
    if (byOtherUser && !OtherUser::available())
        QSKIP("needs root and setpriv to act as another user");
    QTemporaryDir temp;
    QTemporaryDir victim;
    QVERIFY(temp.isValid() && victim.isValid());
    createMarker(temp.path());
    // The user's own log directory, but one that others may write to (an older or careless mode).
    const QString dir = temp.filePath(QStringLiteral("vantorel_update_log"));
    QVERIFY(QDir().mkdir(dir));
    // 0777 lets the other user create the planted entry inside the log directory, and 0755 on temp
    // lets it reach that directory at all.
    QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    QCOMPARE(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QString logFile = dir + QLatin1Char('/') + logName;
    const QString precious = victim.filePath(QStringLiteral("precious"));
    if (planted == QLatin1String("fifo")) {
        QVERIFY(OtherUser::run(QStringLiteral("mkfifo"), {logFile}));
    } else if (planted == QLatin1String("foreign")) {
        QVERIFY(OtherUser::writeFile(logFile, "theirs"));
    } else {
        QVERIFY(writeFile(precious, "keep me"));
        // The hard link shares precious's inode, so writing or truncating through logFile would
        // change precious.
        QCOMPARE(::link(QFile::encodeName(precious).constData(), QFile::encodeName(logFile).constData()), 0);
    }

    UpdateLog log(temp.path(), startTime);
    log.write(QtWarningMsg, QStringLiteral("must not arrive"));
    QVERIFY(!log.isOpen());
    struct stat st;
    // lstat does not follow a link, and its success shows the planted entry is still in place
    // after the constructor.
    QCOMPARE(::lstat(QFile::encodeName(logFile).constData(), &st), 0);
    if (planted == QLatin1String("fifo")) {
        QVERIFY(S_ISFIFO(st.st_mode));
    } else if (planted == QLatin1String("foreign")) {
        QVERIFY(OtherUser::owns(logFile));
        QCOMPARE(readFile(logFile), QByteArray("theirs"));
    } else {
        QCOMPARE(readFile(precious), QByteArray("keep me"));
    }
}

void TestUpdateLog::handlerWritesThroughTheProcessLog()
{
    // The process-wide log looks for the marker in QDir::tempPath(), which follows TMPDIR.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    createMarker(temp.path());
    const QByteArray savedTmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toUtf8());
    UpdateLog *log = UpdateLog::instance();
    // TMPDIR is restored right after instance(), so the instance must take its marker and log
    // paths when it is first made.
    qputenv("TMPDIR", savedTmpdir);
    QVERIFY(log->isOpen());
    QVERIFY(log->filePath().startsWith(temp.path() + QStringLiteral("/vantorel_update_log/update__")));

    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
    // qDebug separates streamed items with a space and prints the QStringList with quoted items in
    // parentheses, which is the text expected on the first line.
    qDebug() << "parseCommandLineOptions" << QStringList{QStringLiteral("update"), QStringLiteral("--nouser")};
    qWarning() << "Failed to parse command line options, aborting";
    qInstallMessageHandler(previous);
    log->close();

    const QList<QByteArray> lines = readFile(log->filePath()).split('\n');
    // Two lines and the empty piece after the last newline: nothing else reached this log since
    // instance() opened it.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith("\t|\tDebug\t|\tparseCommandLineOptions (\"update\", \"--nouser\")"));
    QVERIFY(lines.at(1).endsWith("\t|\tWarning\t|\tFailed to parse command line options, aborting"));
}

QTEST_GUILESS_MAIN(TestUpdateLog)
#include "tst_updatelog.moc"
