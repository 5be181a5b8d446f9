/*
 * Checks check-signature tasks against real files in a temporary directory, covering both RSA
 * signature checks and SHA-512 digest checks. Most tests write a file, sign it with the release
 * tool built alongside the tests, then damage the file or its .sig companion. runCheck() runs one
 * task through the event loop and collects its signals, in order, into an Outcome, which each row
 * compares with its expected verdict and messages. Two tests work below the task: one calls
 * CheckSigFunc directly on a sparse file larger than 2 GiB to measure memory growth, and one
 * checks that crypto start-up can be repeated and how its exceptions are worded.
 */
#include "checksignaturetaskspecification.h"
#include "checksigfunc.h"
#include "cryptexception.h"
#include "cryptohelper.h"
#include "testpaths.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

namespace {
// Produces deterministic bytes from the position and the seed, so equal arguments give the same
// file and a different seed gives different content of the same size. The (i >> 9) term shifts the
// pattern every 512 bytes. Example: i = 0 and seed = 1 give byte 7.
QByteArray content(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed * 7 + (i >> 9)) & 0xff);
    return data;
}

using TestFiles::readFile;
using TestFiles::writeFile;

// Peak resident memory of this process so far, in KiB.
long peakRssKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What one run of a check task reported, in order.
struct Outcome {
    QStringList events; // "check:true", "finished", "canceled"
    QStringList messages;
    // Stays -1 until runCheck() has read the task's state after both end events.
    int state = -1;
};
} // namespace

// Each test builds its files in m_Dir and checks the order of the task's signals, not only the
// final verdict.
class TestCheckSignatureTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // First, so that the peak memory it measures is not one that an earlier test set.
    void largeFileHashedWithFlatMemory();
    void rsaVerdicts_data();
    void rsaVerdicts();
    void verdictWithoutFailing();
    void sha512Verdicts_data();
    void sha512Verdicts();
    void cryptoStartupIsRepeatable();

private:
    Outcome runCheck(const QString &path, const QString &digest, bool failOnMismatch);
    void sign(const QString &path);

    // Shared by all tests; rows use distinct file names, except the SHA-512 rows, which overwrite
    // one file.
    QTemporaryDir m_Dir;
};

void TestCheckSignatureTaskSpecification::initTestCase()
{
    QVERIFY(m_Dir.isValid());
    // Called once here; cryptoStartupIsRepeatable() calls it a second time and expects the same
    // hash index.
    CryptoHelper::initialize();
    QVERIFY(CryptoHelper::sha1Index() >= 0);
}

void TestCheckSignatureTaskSpecification::sign(const QString &path)
{
    // Signs with the test-only private key from the source tree and writes path + ".sig" next to
    // the file.
    QProcess tool;
    tool.start(TestPaths::binDir() + QStringLiteral("/vt3-release"),
               {QStringLiteral("sign"), path, QStringLiteral("--key"),
                TestPaths::sourceDir() + QStringLiteral("/keys/test-only-private.der")});
    // A failed QVERIFY returns only from sign(); the calling test is already marked as failed but
    // keeps running.
    QVERIFY2(tool.waitForFinished(30000), "vt3-release did not finish");
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
             tool.readAllStandardError().constData());
    // Every valid signature is 128 bytes long; the sig127 and sig129 rows depend on this size.
    QCOMPARE(QFileInfo(path + ".sig").size(), qint64(128));
}

Outcome TestCheckSignatureTaskSpecification::runCheck(const QString &path, const QString &digest, bool failOnMismatch)
{
    Outcome outcome;
    // The task lives on the stack with no parent and weight 0.25, so it is destroyed when
    // runCheck() returns.
    CheckSignatureTaskSpecification task(path, digest, failOnMismatch, nullptr, 0.25);
    connect(&task, &CheckSignatureTaskSpecification::checkDone, this,
            [&outcome, &task](bool pass, CheckSignatureTaskSpecification *sender) {
                outcome.events << (pass ? QStringLiteral("check:true") : QStringLiteral("check:false"));
                if (sender != &task)
                    outcome.events << QStringLiteral("wrong sender");
            });
    connect(&task, &TaskSpecification::finished, this, [&outcome] { outcome.events << QStringLiteral("finished"); });
    connect(&task, &TaskSpecification::canceled, this, [&outcome] { outcome.events << QStringLiteral("canceled"); });
    connect(&task, &TaskSpecification::message, this, [&outcome](const QString &text) { outcome.messages << text; });
    QSignalSpy errors(&task, &TaskSpecification::error);
    task.execute();
    // QTRY_ macros use a bare return, which cannot compile in a function that returns Outcome, so
    // the wait sits in a void lambda. It waits up to 60 s for the verdict and the end. On a
    // timeout only the lambda returns, and the partial outcome goes back to the caller.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome.events.size() >= 2, 60000); }();
    outcome.state = task.taskState();
    // An error signal is appended as an event, so any row that sees one fails its event
    // comparison.
    if (!errors.isEmpty())
        outcome.events << QStringLiteral("error signal");
    return outcome;
}

// Runs first so that no earlier test has already raised the process's peak memory, because
// peakRssKiB() reports only growth above the highest level reached so far.
void TestCheckSignatureTaskSpecification::largeFileHashedWithFlatMemory()
{
    const QString sha512sum = QStandardPaths::findExecutable(QStringLiteral("sha512sum"));
    if (sha512sum.isEmpty())
        QSKIP("sha512sum is needed for the expected digest");
    // Past 2^31 bytes, so any 32-bit size arithmetic would show; sparse, so it costs no disk.
    const QString path = m_Dir.filePath(QStringLiteral("large.bin"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The size is 2^31 + 5 bytes; everything below offset 2^31 is a hole, and the five-byte
        // tail is written right after it.
        QVERIFY(file.resize((qint64(2) << 30) + 5));
        QVERIFY(file.seek(qint64(2) << 30));
        QCOMPARE(file.write("tail!"), qint64(5));
    }
    QProcess reference;
    reference.start(sha512sum, {path});
    QVERIFY(reference.waitForFinished(300000));
    // The first 128 characters of the tool's output are the hex digest; it is upper-cased, which
    // the task accepts, as the sha512Verdicts case rows show.
    const QString expected = QString::fromLatin1(reference.readAllStandardOutput().left(128)).toUpper();
    QCOMPARE(expected.size(), 128);

    const long before = peakRssKiB();
    // Called in this thread, without a task or thread pool, so the measured growth belongs to the
    // hashing alone.
    CheckSigFunc func(path, expected);
    QVERIFY(func.checkSHA512());
    const long growth = peakRssKiB() - before;
    // The limit is 32 * 1024 KiB, that is 32 MiB, against a file of more than 2 GiB, so the file
    // cannot have been read whole.
    QVERIFY2(growth < 32 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(growth)));
    QFile::remove(path);
}

void TestCheckSignatureTaskSpecification::rsaVerdicts_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("readMessage"); // %1: the checked file's path

    QTest::newRow("signed file") << "none" << true << "";
    QTest::newRow("signed empty file") << "empty" << true << "";
    QTest::newRow("one byte changed") << "byte" << false << "";
    QTest::newRow("file grew by one byte") << "append" << false << "";
    QTest::newRow("signature of another file") << "other" << false << "";
    QTest::newRow("signature of 127 bytes") << "sig127" << false << "";
    QTest::newRow("signature of 129 bytes") << "sig129" << false << "";
    QTest::newRow("empty signature") << "sig0" << false << "";
    QTest::newRow("signature bit flipped") << "sigbit" << false << "";
    QTest::newRow("huge signature file") << "sighuge" << false << "";
    // Only rows where a file cannot be opened expect a read message; it comes before the verdict
    // message.
    QTest::newRow("missing signature") << "nosig" << false << "Could not open file %1.sig for reading";
    QTest::newRow("missing file") << "nofile" << false << "Could not open file %1 for reading";
    QTest::newRow("unreadable file (a directory)") << "directory" << false << "Could not open file %1 for reading";
}

void TestCheckSignatureTaskSpecification::rsaVerdicts()
{
    QFETCH(QString, damage);
    QFETCH(bool, pass);
    QFETCH(QString, readMessage);

    // The damage code is part of the name, e.g. "rsa-byte.ini", so no row reuses another row's
    // files.
    const QString path = m_Dir.filePath(QStringLiteral("rsa-%1.ini").arg(damage));
    const QByteArray data = damage == QLatin1String("empty") ? QByteArray() : content(3000, 1);
    // A directory at the file's path makes opening the file fail, while a 128-byte dummy .sig is
    // present.
    if (damage == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(writeFile(path + ".sig", QByteArray(128, 'x')));
    } else {
        QVERIFY(writeFile(path, data));
        sign(path);
    }
    // The genuine signature is read once, right after signing; the sig branches below write
    // altered copies of it.
    QByteArray sig = readFile(path + ".sig");

    if (damage == QLatin1String("byte")) {
        QByteArray changed = data;
        // Flips bit 0x20 of byte 1500 after signing, so the same-sized file no longer matches its
        // signature.
        changed[1500] = char(changed[1500] ^ 0x20);
        QVERIFY(writeFile(path, changed));
    } else if (damage == QLatin1String("append")) {
        QVERIFY(writeFile(path, data + 'x'));
    } else if (damage == QLatin1String("other")) {
        const QString other = m_Dir.filePath(QStringLiteral("other.ini"));
        QVERIFY(writeFile(other, content(3000, 2)));
        sign(other);
        // A genuine signature, but of different content (seed 2), replaces this file's signature.
        QVERIFY(writeFile(path + ".sig", readFile(other + ".sig")));
    } else if (damage == QLatin1String("sig127")) {
        QVERIFY(writeFile(path + ".sig", sig.left(127)));
    } else if (damage == QLatin1String("sig129")) {
        QVERIFY(writeFile(path + ".sig", sig + '\0'));
    } else if (damage == QLatin1String("sig0")) {
        QVERIFY(writeFile(path + ".sig", QByteArray()));
    } else if (damage == QLatin1String("sigbit")) {
        sig[60] = char(sig[60] ^ 1);
        QVERIFY(writeFile(path + ".sig", sig));
    } else if (damage == QLatin1String("sighuge")) {
        // The signature file grows to 128 bytes plus 10 MiB of filler.
        QVERIFY(writeFile(path + ".sig", sig + QByteArray(10 * 1024 * 1024, 'z')));
    } else if (damage == QLatin1String("nosig")) {
        QVERIFY(QFile::remove(path + ".sig"));
    } else if (damage == QLatin1String("nofile")) {
        QVERIFY(QFile::remove(path));
    }

    // These rows pass an empty digest and depend on the .sig file; sha512Verdicts passes a digest
    // instead. failOnMismatch is true, so a failed check ends the task as failed.
    const Outcome outcome = runCheck(path, QString(), true);
    if (pass) {
        QCOMPARE(outcome.events, QStringList({"check:true", "finished"}));
        QCOMPARE(outcome.state, int(TASK_FINISHED));
        QVERIFY(outcome.messages.isEmpty());
        return;
    }
    // With failOnMismatch set, a negative verdict comes first, then canceled, and the task's state
    // is TASK_FAILED.
    QCOMPARE(outcome.events, QStringList({"check:false", "canceled"}));
    QCOMPARE(outcome.state, int(TASK_FAILED));
    QStringList expectedMessages;
    if (!readMessage.isEmpty())
        expectedMessages << readMessage.arg(path);
    // The verdict message is always the last message, including after a read message.
    expectedMessages << QStringLiteral("Signature check failed for %1").arg(path);
    QCOMPARE(outcome.messages, expectedMessages);
}

void TestCheckSignatureTaskSpecification::verdictWithoutFailing()
{
    const QString path = m_Dir.filePath(QStringLiteral("lenient.bin"));
    QVERIFY(writeFile(path, "some bytes"));
    // The 128 zeros have the length of a SHA-512 hex digest; with failOnMismatch false, the
    // mismatch is reported by the verdict and a message, but the task still finishes.
    const Outcome outcome = runCheck(path, QString(128, QLatin1Char('0')), false);
    QCOMPARE(outcome.events, QStringList({"check:false", "finished"}));
    QCOMPARE(outcome.state, int(TASK_FINISHED));
    QCOMPARE(outcome.messages, QStringList{QStringLiteral("Signature check failed for %1").arg(path)});
}

void TestCheckSignatureTaskSpecification::sha512Verdicts_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("digest"); // "lower", "upper", "mixed" of the true digest, or a literal
    QTest::addColumn<bool>("pass");

    const QByteArray big = content(3 * 1024 * 1024 + 17, 3); // more than one read block
    QTest::newRow("lower case") << big << "lower" << true;
    QTest::newRow("upper case") << big << "upper" << true;
    QTest::newRow("mixed case") << big << "mixed" << true;
    // An empty file is checked against the SHA-512 of no bytes.
    QTest::newRow("empty file") << QByteArray() << "lower" << true;
    QTest::newRow("wrong digest") << big << QString(128, QLatin1Char('a')) << false;
    QTest::newRow("digest cut short") << big << "short" << false;
    QTest::newRow("digest with a space") << big << "space" << false;
}

void TestCheckSignatureTaskSpecification::sha512Verdicts()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, digest);
    QFETCH(bool, pass);

    const QString path = m_Dir.filePath(QStringLiteral("digest.bin"));
    QVERIFY(writeFile(path, data));
    // The reference digest in lower-case hex, computed from the same bytes the file holds.
    const QString truth = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
    if (digest == QLatin1String("lower")) {
        digest = truth;
    } else if (digest == QLatin1String("upper")) {
        digest = truth.toUpper();
    } else if (digest == QLatin1String("mixed")) {
        // Example: the first 64 hex characters upper-cased, the last 64 left as they are.
        digest = truth.left(64).toUpper() + truth.mid(64);
    } else if (digest == QLatin1String("short")) {
        digest = truth.left(127);
    } else if (digest == QLatin1String("space")) {
        // 129 characters; the trailing space is not trimmed away, so the check must fail.
        digest = truth + QLatin1Char(' ');
    }

    const Outcome outcome = runCheck(path, digest, true);
    QCOMPARE(outcome.events, QStringList({pass ? "check:true" : "check:false", pass ? "finished" : "canceled"}));
    // Messages appear exactly when the check fails.
    QCOMPARE(outcome.messages.isEmpty(), pass);
}

void TestCheckSignatureTaskSpecification::cryptoStartupIsRepeatable()
{
    // The index from initTestCase() must survive a second initialize().
    const int index = CryptoHelper::sha1Index();
    CryptoHelper::initialize();
    QCOMPARE(CryptoHelper::sha1Index(), index);

    // The wrappers carry the function's name and the library's text.
    CryptoHelper::RsaKey key;
    // A few bytes that rsaImport must reject as a key.
    const unsigned char notAKey[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    try {
        CryptoHelper::rsaImport(notAKey, sizeof(notAKey), key);
        QFAIL("a key that is not one was imported");
    } catch (const crypt_exception &e) {
        // The text starts with the wrapped function's name and a colon and has more text after it.
        QVERIFY2(QByteArray(e.what()).startsWith("rsa_import: "), e.what());
        QVERIFY(qstrlen(e.what()) > qstrlen("rsa_import: "));
    }
}

QTEST_GUILESS_MAIN(TestCheckSignatureTaskSpecification)
#include "tst_checksignaturetaskspecification.moc"
