#include "sessionlock.h"

#include "flockholder.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The lock against other processes: each case looks at it from outside with the flock program.
class TestSessionLock : public QObject {
    Q_OBJECT

private slots:
    void acquire_data();
    void acquire();
    void takingAnotherSessionGivesTheFirstUp();
};

void TestSessionLock::acquire_data()
{
    QTest::addColumn<QString>("kind"); // what lies at the path: "dir", "held" (a dir another process holds),
                                       // "link" (to a dir), "file", "missing"
    QTest::addColumn<int>("result");
    QTest::newRow("a free directory") << "dir" << int(SessionLock::Acquired);
    QTest::newRow("a directory another process holds") << "held" << int(SessionLock::Busy);
    QTest::newRow("a link to a directory") << "link" << int(SessionLock::Unavailable);
    QTest::newRow("a file") << "file" << int(SessionLock::Unavailable);
    QTest::newRow("nothing") << "missing" << int(SessionLock::Unavailable);
}

void TestSessionLock::acquire()
{
    QFETCH(QString, kind);
    QFETCH(int, result);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString path = temp.filePath(QStringLiteral("vantorel_temp_0"));
    const QString target = temp.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkdir(target));
    if (kind == QLatin1String("dir") || kind == QLatin1String("held"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    else if (kind == QLatin1String("file"))
        QVERIFY(TestFiles::writeFile(path));
    std::unique_ptr<FlockHolder> other;
    if (kind == QLatin1String("held")) {
        other.reset(new FlockHolder(path));
        QVERIFY(other->held());
    }

    SessionLock lock;
    QCOMPARE(int(lock.acquire(path)), result);
    QCOMPARE(lock.isHeld(), result == SessionLock::Acquired);
    // Nothing is locked through a link.
    QVERIFY(FlockHolder::isFree(target));
    if (result == SessionLock::Acquired) {
        QVERIFY(!FlockHolder::isFree(path));
        lock.release();
        QVERIFY(!lock.isHeld());
        QVERIFY(FlockHolder::isFree(path));
    }
    if (other) {
        // Once the other process is gone, the session can be taken.
        other.reset();
        QCOMPARE(int(lock.acquire(path)), int(SessionLock::Acquired));
    }
}

void TestSessionLock::takingAnotherSessionGivesTheFirstUp()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString first = temp.filePath(QStringLiteral("vantorel_temp_0"));
    const QString second = temp.filePath(QStringLiteral("vantorel_temp_1"));
    QVERIFY(QDir().mkdir(first) && QDir().mkdir(second));
    {
        SessionLock lock;
        QCOMPARE(int(lock.acquire(first)), int(SessionLock::Acquired));
        QCOMPARE(int(lock.acquire(second)), int(SessionLock::Acquired));
        QVERIFY(FlockHolder::isFree(first));
        QVERIFY(!FlockHolder::isFree(second));
    }
    // The lock goes with its owner.
    QVERIFY(FlockHolder::isFree(second));
}

QTEST_GUILESS_MAIN(TestSessionLock)
#include "tst_sessionlock.moc"
