/*
 * Tests the undo journal: RollbackDataList collects RollbackData records, each an operation kind
 * with one or two paths. rollback plays the records back newest first against real files in a
 * fresh temporary directory. commit instead drops the kept copies, so the new state stays. Both
 * calls empty the journal even when a step fails. A failed step is reported as a warning through
 * the receiver's message signal, turns the return value false, and playback goes on with the older
 * records. The Receiver and texts helpers capture those warnings in emission order, so each case
 * can compare the exact text.
 */
#include "rollback.h"
#include "fileopstestutil.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace FileOpsTestUtil;

namespace {

// Stands in for the task a journal is played back for: warnings arrive as its `message`.
class Receiver : public QObject {
    Q_OBJECT
signals:
    // A receiver needs a signal named message with one QString argument. Given a plain QObject,
    // the journal prints a debug line instead, as receiverWithoutMessageSignal checks.
    void message(QString message);
};

// Returns the first argument of every recorded emission as text, in the order the signals fired,
// so a whole sequence of warnings can be compared in one QCOMPARE.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy) {
        result << arguments.at(0).toString();
    }
    return result;
}

} // namespace

// Each slot gets its own empty directory from init, and path() resolves names inside it, so every
// case builds its files from nothing and nothing carries over between cases.
class TestRollback : public QObject {
    Q_OBJECT

private slots:
    void init();

    void emptyJournalSucceedsSilently();
    void undoesNewestFirst();
    void undoesEveryKind();
    void failedUndo_data();
    void failedUndo();
    void failedUndoDoesNotStopPlayback();
    void nullReceiverIsSilent();
    void receiverWithoutMessageSignal();
    void appendedListIsUndoneAndKept();
    void replaceRestoresPreviousContent_data();
    void replaceRestoresPreviousContent();
    void commitRemovesKeptCopies();
    void deletedPathComesBack_data();
    void deletedPathComesBack();
    void playbackFromAnIndexKeepsOlderRecords();

private:
    QString path(const QString &name) const { return m_Dir->filePath(name); }

    // Recreated by init before every test function and every data row; resetting deletes the
    // previous QTemporaryDir, which removes its tree.
    QScopedPointer<QTemporaryDir> m_Dir;
};

void TestRollback::init()
{
    m_Dir.reset(new QTemporaryDir);
    QVERIFY(m_Dir->isValid());
}

void TestRollback::emptyJournalSucceedsSilently()
{
    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    RollbackDataList journal;
    // An empty journal has nothing to fail, so rollback returns true; the second call checks that
    // an already empty journal gives the same result.
    QVERIFY(journal.rollback(&receiver));
    QVERIFY(journal.rollback(&receiver));
    QCOMPARE(spy.count(), 0);
}

void TestRollback::undoesNewestFirst()
{
    // Three records that all fail show the order through their warnings.
    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("A")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("B")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("C")));

    // None of the three files exists, so each FILE_CREATE undo fails. The call returns false yet
    // still visits every record, which is why all three warnings appear, starting with C.
    QVERIFY(!journal.rollback(&receiver));
    QCOMPARE(texts(spy), QStringList({QStringLiteral("warning: rollback create file %1 failed").arg(path("C")),
                                      QStringLiteral("warning: rollback create file %1 failed").arg(path("B")),
                                      QStringLiteral("warning: rollback create file %1 failed").arg(path("A"))}));
    // Failed records are dropped too: the journal ends empty even after a failed playback.
    QVERIFY(journal.isEmpty());

    // Order that only works newest first: the directory can go only after the files in it.
    QVERIFY(QDir(m_Dir->path()).mkdir("d"));
    QVERIFY(QDir(m_Dir->path()).mkdir("d/e"));
    QVERIFY(writeFile(path("d/e/f"), "x"));
    // Records are appended in creation order, parent first. Undoing f, then d/e, then d empties
    // each directory before it is removed. Played oldest first, d would still hold e and fail like
    // the stray-file row of failedUndo.
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("d")));
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("d/e")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("d/e/f")));
    spy.clear();
    QVERIFY(journal.rollback(&receiver));
    QCOMPARE(spy.count(), 0);
    // Checking d alone is enough, since it can be gone only if e and f went first.
    QVERIFY(!QFileInfo::exists(path("d")));
}

void TestRollback::undoesEveryKind()
{
    QVERIFY(writeFile(path("renamed"), "content"));
    QVERIFY(writeFile(path("created"), "new"));
    QVERIFY(QDir(m_Dir->path()).mkdir("dir"));

    RollbackDataList journal;
    // FILE_RENAME takes the name before the rename, then the name after it. Undoing renames the
    // file back, so the content written to renamed reappears under original.
    journal.append(RollbackData(RollbackData::FILE_RENAME, path("original"), path("renamed")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("created")));
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("dir")));

    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    QVERIFY(journal.rollback(&receiver));
    QCOMPARE(spy.count(), 0);
    QVERIFY(journal.isEmpty());
    QCOMPARE(readFile(path("original")), QByteArray("content"));
    QVERIFY(!QFileInfo::exists(path("renamed")));
    QVERIFY(!QFileInfo::exists(path("created")));
    QVERIFY(!QFileInfo::exists(path("dir")));
}

void TestRollback::failedUndo_data()
{
    QTest::addColumn<QStringList>("files"); // created before the playback; all must survive it
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("oldPath");
    QTest::addColumn<QString>("newPath");
    QTest::addColumn<QString>("warning"); // %1 and %2 are replaced by oldPath/newPath as full paths

    // Both names exist, so renaming new back to old would have to overwrite old. The undo fails
    // instead, and both files keep their contents.
    QTest::newRow("rename back onto an occupied name")
        << QStringList({"old", "new"}) << QStringList() << int(RollbackData::FILE_RENAME) << "old"
        << "new"
        << "warning: rollback rename %1 to %2 failed";
    QTest::newRow("rename of a file that is gone")
        << QStringList() << QStringList() << int(RollbackData::FILE_RENAME) << "old"
        << "new"
        << "warning: rollback rename %1 to %2 failed";
    QTest::newRow("created file already removed")
        << QStringList() << QStringList() << int(RollbackData::FILE_CREATE) << QString() << "gone"
        << "warning: rollback create file %2 failed";
    // The stray file was never journaled, so the directory is not empty when its creation is
    // undone; it stays, and stray stays with it.
    QTest::newRow("created dir holds an unjournaled file")
        << QStringList({"dir/stray"}) << QStringList({"dir"}) << int(RollbackData::DIR_CREATE) << QString() << "dir"
        << "warning: rollback create dir %2 failed";
    QTest::newRow("created dir already removed")
        << QStringList() << QStringList() << int(RollbackData::DIR_CREATE) << QString() << "dir"
        << "warning: rollback create dir %2 failed";
    // The name file exists again, so the kept copy cannot go back to it, and both keep their
    // content.
    QTest::newRow("deleted path whose name was taken again")
        << QStringList({"file", "file.kept"}) << QStringList() << int(RollbackData::PATH_DELETE) << "file.kept"
        << "file"
        << "warning: rollback restore deleted %2 from %1 failed";
    // With no kept copy to restore from, the replaced file stays as it is.
    QTest::newRow("kept copy of a replaced file is gone")
        << QStringList({"file"}) << QStringList() << int(RollbackData::FILE_REPLACE) << "file.kept"
        << "file"
        << "warning: rollback restore file %2 from %1 failed";
}

void TestRollback::failedUndo()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, dirs);
    QFETCH(int, op);
    QFETCH(QString, oldPath);
    QFETCH(QString, newPath);
    QFETCH(QString, warning);

    for (const QString &dir : dirs) {
        // Directories come first so that files listed inside them, such as dir/stray, can be
        // written.
        QVERIFY(QDir(m_Dir->path()).mkpath(dir));
    }
    for (const QString &file : files) {
        // Each file holds its own relative name, so the final comparison shows it was neither
        // changed nor swapped with another.
        QVERIFY(writeFile(path(file), file.toUtf8()));
    }
    // One-path rows leave oldPath empty and get no source path at all.
    const QString from = oldPath.isEmpty() ? QString() : path(oldPath);
    const QString to = path(newPath);
    RollbackDataList journal;
    // Renames, replaces and deletes record a source and a target; the create kinds record only the
    // created path.
    if (op == RollbackData::FILE_RENAME || op == RollbackData::FILE_REPLACE || op == RollbackData::PATH_DELETE) {
        journal.append(RollbackData(op, from, to));
    } else {
        journal.append(RollbackData(op, to));
    }

    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    QVERIFY(!journal.rollback(&receiver));
    QVERIFY(journal.isEmpty());
    QString expected = warning;
    // Example: in the rename rows, %1 becomes <dir>/old and %2 becomes <dir>/new, giving the full
    // text the journal emits.
    expected.replace("%1", from).replace("%2", to);
    // Exactly one warning is expected, from the single failing record.
    QCOMPARE(texts(spy), QStringList(expected));
    for (const QString &file : files) {
        QCOMPARE(readFile(path(file)), file.toUtf8());
    }
}

void TestRollback::failedUndoDoesNotStopPlayback()
{
    QVERIFY(writeFile(path("older"), "1"));
    QVERIFY(QDir(m_Dir->path()).mkdir("dir"));
    QVERIFY(writeFile(path("dir/stray"), "2"));
    QVERIFY(writeFile(path("newer"), "3"));

    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("older")));
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("dir")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("newer")));

    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    // The middle record fails on the stray file, yet newer is removed before it and older after
    // it, so a failure does not end playback.
    QVERIFY(!journal.rollback(&receiver));
    QCOMPARE(texts(spy), QStringList(QStringLiteral("warning: rollback create dir %1 failed").arg(path("dir"))));
    QVERIFY(!QFileInfo::exists(path("older")));
    QVERIFY(!QFileInfo::exists(path("newer")));
    QVERIFY(QFileInfo::exists(path("dir/stray")));
    QVERIFY(journal.isEmpty());
    // The failed record was dropped, so the next playback has nothing to fail on and returns true.
    QVERIFY(journal.rollback(&receiver));
}

void TestRollback::nullReceiverIsSilent()
{
    // Anything the journal tried to say would land on this object if the receiver leaked through.
    Receiver bystander;
    QSignalSpy spy(&bystander, &Receiver::message);
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("missing-dir")));
    // Without a receiver the failures still count: both records fail, the result is false and the
    // journal empties.
    QVERIFY(!journal.rollback(nullptr));
    QVERIFY(journal.isEmpty());
    QCOMPARE(spy.count(), 0);
}

void TestRollback::receiverWithoutMessageSignal()
{
    QObject plain;
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    // ignoreMessage suppresses this exact debug line and also fails the test if the line is never
    // printed, so the object without a message signal must produce it.
    QTest::ignoreMessage(QtDebugMsg, "Warning: message signal was not found in RollbackData::message");
    QVERIFY(!journal.rollback(&plain));
}

void TestRollback::appendedListIsUndoneAndKept()
{
    QVERIFY(writeFile(path("a"), "a"));
    QVERIFY(writeFile(path("b1"), "b"));
    QVERIFY(writeFile(path("b2"), "b"));

    RollbackDataList list;
    list.append(RollbackData(RollbackData::FILE_CREATE, path("a")));
    RollbackDataList other;
    other.append(RollbackData(RollbackData::FILE_CREATE, path("b1")));
    other.append(RollbackData(RollbackData::FILE_CREATE, path("b2")));
    // A copy taken to prove that neither appending nor the later playback changes other.
    const RollbackDataList otherBefore = other;

    // The other list's records land after the existing one, in their own order.
    list.append(other);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(1), other.at(0));
    QCOMPARE(list.at(2), other.at(1));
    QCOMPARE(other, otherBefore);

    // All three files exist, so every undo succeeds and rollback returns true with no receiver.
    QVERIFY(list.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(path("a")));
    QVERIFY(!QFileInfo::exists(path("b1")));
    QVERIFY(!QFileInfo::exists(path("b2")));
    QCOMPARE(other, otherBefore);
}

void TestRollback::replaceRestoresPreviousContent_data()
{
    QTest::addColumn<bool>("newFileInPlace");
    QTest::newRow("new content in place") << true;
    QTest::newRow("replacement never arrived") << false;
}

void TestRollback::replaceRestoresPreviousContent()
{
    QFETCH(bool, newFileInPlace);

    QByteArray previous;
    // Each byte is i*7 mod 256. Since 7 and 256 share no factor, each run of 256 bytes holds every
    // byte value, so the byte-for-byte comparison catches truncated or mixed-up data.
    for (int i = 0; i < 70000; ++i) {
        previous.append(char(i * 7 % 256));
    }
    QVERIFY(writeFile(path("lib.so"), previous));
    // Owner read, write and execute, so the check after playback shows the restored file carries
    // its executable bit back.
    QVERIFY(QFile::setPermissions(path("lib.so"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // What an installer does: keep the previous file aside, then put the new one in place.
    QVERIFY(QFile::rename(path("lib.so"), path(".lib.so.kept")));
    if (newFileInPlace) {
        QVERIFY(writeFile(path("lib.so"), "new content"));
    }
    RollbackDataList journal;
    // FILE_REPLACE records the kept copy first and the target second. Undoing moves the kept copy
    // back over the target; the false row shows this works even when no target is there.
    journal.append(RollbackData(RollbackData::FILE_REPLACE, path(".lib.so.kept"), path("lib.so")));

    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    QVERIFY(journal.rollback(&receiver));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(readFile(path("lib.so")), previous);
    QVERIFY(QFileInfo(path("lib.so")).isExecutable());
    // The kept copy is moved, not copied: nothing remains under its name.
    QVERIFY(!QFileInfo::exists(path(".lib.so.kept")));
}

void TestRollback::commitRemovesKeptCopies()
{
    QVERIFY(writeFile(path("a"), "new a"));
    QVERIFY(writeFile(path("a.kept"), "old a"));
    QVERIFY(writeFile(path("b"), "new b"));
    QVERIFY(writeFile(path("created"), "c"));

    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_REPLACE, path("a.kept"), path("a")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("created")));
    journal.append(RollbackData(RollbackData::FILE_REPLACE, path("b.kept"), path("b"))); // copy already gone

    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    // commit deletes the kept copy of each FILE_REPLACE record and leaves both the installed and
    // the created files. The missing b.kept yields the warning and makes commit return false.
    QVERIFY(!journal.commit(&receiver));
    QCOMPARE(
        texts(spy),
        QStringList(QStringLiteral("warning: could not remove kept copy %1 of %2").arg(path("b.kept"), path("b"))));
    // As with rollback, a failed commit still empties the journal.
    QVERIFY(journal.isEmpty());
    QVERIFY(!QFileInfo::exists(path("a.kept")));
    QCOMPARE(readFile(path("a")), QByteArray("new a"));
    QCOMPARE(readFile(path("b")), QByteArray("new b"));
    QCOMPARE(readFile(path("created")), QByteArray("c"));

    // Nothing left to undo: the installed files are final.
    QVERIFY(journal.rollback(&receiver));
    QCOMPARE(readFile(path("a")), QByteArray("new a"));
}

void TestRollback::deletedPathComesBack_data()
{
    QTest::addColumn<bool>("commit");
    QTest::newRow("played back") << false;
    QTest::newRow("committed") << true;
}

void TestRollback::deletedPathComesBack()
{
    QFETCH(bool, commit);
    QVERIFY(writeFile(path("dir/sub/a"), "a"));
    // Owner-only permissions on a nested directory, so the snapshot comparison after playback also
    // covers whatever the snapshot records about them.
    QVERIFY(QFile::setPermissions(path("dir/sub"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(writeFile(path("file"), "f"));
    // A link to a path that does not exist, so the link itself, and not anything it points at,
    // must be moved and restored.
    QVERIFY(QFile::link(path("nowhere"), path("link")));
    const TreeSnapshot::Tree before = TreeSnapshot::take(m_Dir->path());

    RollbackDataList journal;
    for (const char *name : {"dir", "file", "link"}) {
        // Each path is set aside under name.kept and recorded as PATH_DELETE, with the kept name
        // first and the original name second.
        QVERIFY(QFile::rename(path(name), path(QString::fromLatin1(name) + ".kept")));
        journal.append(RollbackData(RollbackData::PATH_DELETE, path(QString::fromLatin1(name) + ".kept"), path(name)));
    }
    Receiver receiver;
    QSignalSpy spy(&receiver, &Receiver::message);
    if (commit) {
        QVERIFY(journal.commit(&receiver));
        // Commit removes the kept copies whole, the directory with its contents and the dangling
        // link included, leaving the temporary directory empty.
        QCOMPARE(TreeSnapshot::take(m_Dir->path()), TreeSnapshot::Tree());
    } else {
        QVERIFY(journal.rollback(&receiver));
        // Playback moves each kept copy back under its name, and the snapshot shows no difference
        // from before.
        QCOMPARE(TreeSnapshot::differences(before, TreeSnapshot::take(m_Dir->path())), QStringList());
    }
    QCOMPARE(spy.count(), 0);
    QVERIFY(journal.isEmpty());
}

void TestRollback::playbackFromAnIndexKeepsOlderRecords()
{
    QVERIFY(writeFile(path("older"), "1"));
    QVERIFY(writeFile(path("newer"), "2"));
    QVERIFY(writeFile(path("newest"), "3"));
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("older")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("newer")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("newest")));

    // Index 1 undoes the records from position 1 onward, newest first, and keeps record 0 both in
    // the journal and on disk.
    QVERIFY(journal.rollbackFrom(1, nullptr));
    // journalText turns each remaining record into its kind followed by its path.
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(path("older"))));
    QVERIFY(QFileInfo::exists(path("older")));
    QVERIFY(!QFileInfo::exists(path("newer")));
    QVERIFY(!QFileInfo::exists(path("newest")));
    // An index at or past the end undoes nothing.
    QVERIFY(journal.rollbackFrom(5, nullptr));
    QCOMPARE(journal.size(), 1);
}

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
