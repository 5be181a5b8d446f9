// `vtpatch encode` and `vtpatch info` as a publisher runs them: the written stream set is the
// element's transformed form exactly as the engine computes it, and bad input gives the
// documented exit codes with the file named in the message.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include "create/program_writer.h"
#include "lib/encoded_program.h"
#include "lib/streams.h"
#include "testpaths.h"

namespace {

// Outcome of one vtpatch run; exitCode stays -1 and both outputs stay empty when the process did
// not finish within the timeout.
struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts vtpatch from the test binary directory and waits up to 60 seconds; on timeout it returns
// the default Result, so an exit-code comparison fails rather than the test hanging.
Result Run(const QStringList &args)
{
    QProcess process;
    process.start(TestPaths::binDir() + QStringLiteral("/vtpatch"), args);
    Result result;
    if (!process.waitForFinished(60000))
        return result;
    // A crashed process reports -1 instead of its exit code, so it can never match an expected
    // code such as 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Path of a sample executable in the exe folder of the test data.
QString Fixture(const char *name)
{
    return TestPaths::dataFile(QStringLiteral("exe/") + QLatin1String(name));
}

} // namespace

class TestVtpatchEncode : public QObject {
    Q_OBJECT

private slots:
    void encodeWritesTheTransformedForm();
    void infoDescribesTheExecutable();
    void failures_data();
    void failures();
};

// Runs encode on the ELF fixture, then encodes the same bytes in-process with EncodeExecutable and
// WriteLinearEncodedProgram; the file the tool wrote must equal that stream byte for byte.
void TestVtpatchEncode::encodeWritesTheTransformedForm()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("elf.encoded"));
    const Result result = Run({QStringLiteral("encode"), Fixture("elf-x86-pie-v2"), out});
    QCOMPARE(result.exitCode, 0);

    QFile input(Fixture("elf-x86-pie-v2"));
    QVERIFY(input.open(QIODevice::ReadOnly));
    const QByteArray bytes = input.readAll();
    std::unique_ptr<vtpatch::EncodedProgram> program;
    // Receives the detected executable kind; this test does not check it.
    int kind = 0;
    QCOMPARE(vtpatch::EncodeExecutable(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()),
                                       &program, &kind),
             vtpatch::PATCH_OK);
    vtpatch::WriteStream expected;
    QVERIFY(vtpatch::WriteLinearEncodedProgram(*program, &expected));
    QFile written(out);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray(reinterpret_cast<const char *>(expected.Data()), int(expected.Length())));
}

void TestVtpatchEncode::infoDescribesTheExecutable()
{
    // The info output must report kind 4 for the PE32+ fixture, state that the encoding is
    // identical to the file, and list rel32 labels.
    const Result result = Run({QStringLiteral("info"), Fixture("pe64-v1.exe")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains("kind:            4 (PE32+ x86-64)"), result.out.constData());
    QVERIFY2(result.out.contains("identical to the file"), result.out.constData());
    QVERIFY(result.out.contains("rel32 labels:"));
}

// Each row gives the arguments, the expected exit code and a text that stderr must contain: 24 for
// an unrecognised executable, 1 for read or write failures, 64 for usage errors.
void TestVtpatchEncode::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString readme = TestPaths::dataFile(QStringLiteral("exe/README.md"));
    QTest::newRow("not an executable") << QStringList{"info", readme} << 24
                                       << readme + " is not a recognised executable";
    QTest::newRow("missing file") << QStringList{"encode", "/nonexistent/x", "/tmp/y"} << 1
                                  << "cannot read /nonexistent/x";
    QTest::newRow("unwritable output") << QStringList{"encode", Fixture("elf-x64-v1"), "/nonexistent/dir/out"} << 1
                                       << "cannot write /nonexistent/dir/out";
    QTest::newRow("missing argument") << QStringList{"encode", Fixture("elf-x64-v1")} << 64 << "usage: vtpatch encode";
    // A leading dash in a file position is rejected as an unknown option instead of being read as
    // a path.
    QTest::newRow("option for a file") << QStringList{"encode", "-x", "/tmp/y"} << 64 << "unknown option '-x'";
    QTest::newRow("info, two files") << QStringList{"info", Fixture("elf-x64-v1"), "/tmp/y"} << 64
                                     << "usage: vtpatch info EXE";
}

void TestVtpatchEncode::failures()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Result result = Run(args);
    QCOMPARE(result.exitCode, exitCode);
    // Stderr is decoded in the local 8-bit encoding for the match, and the raw bytes are shown
    // when it fails.
    QVERIFY2(QString::fromLocal8Bit(result.err).contains(message), result.err.constData());
}

QTEST_GUILESS_MAIN(TestVtpatchEncode)
#include "tst_vtpatch_encode.moc"
