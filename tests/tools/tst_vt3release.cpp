/*
 * Runs the built vt3-release tool as a child process and checks its exit codes, its messages and
 * the files it writes for the keygen and sign commands. initTestCase must run first. It finds the
 * tool and writes the fixture files into m_Dir, and run() uses m_Dir as the working directory, so
 * relative names in the test rows resolve there. Every signature the tool writes is then checked
 * with openssl, which must accept it as RSA-PSS over SHA-1 with an 8-byte salt.
 */
#include "testpaths.h"
#include "testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Outcome of one run of the tool. code stays -1 when the process times out or does not exit
// normally, so a hang or a crash fails any QCOMPARE against an expected code.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

using TestFiles::writeFile;

// Private key kept in the source tree for tests. Rows and tests pass it by absolute path, so it
// does not depend on the working directory.
QString testKey()
{
    return TestPaths::sourceDir() + QStringLiteral("/keys/test-only-private.der");
}
} // namespace

class TestVt3Release : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void keygenThenSignVerifiesIndependently();
    void signWithTheTestKey();
    void keygenKeepsExistingFiles();

private:
    Result run(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    // Checks FILE.sig against PUBLIC.der with openssl, a verifier that shares no code with ours.
    void verifyWithOpenssl(const QString &file, const QString &publicDer);

    // Absolute path of the built tool, set by initTestCase.
    QString m_Tool;
    // Working directory for every run and home of the fixture files; it is removed together with
    // the test object.
    QTemporaryDir m_Dir;
};

// Fails the whole test case early when the tool is not built. manifest.ini is the file the sign
// rows try to sign, and garbage.der holds bytes that are no DER key, for the row that expects an
// import error.
void TestVt3Release::initTestCase()
{
    m_Tool = TestPaths::binDir() + QStringLiteral("/vt3-release");
    QVERIFY2(QFileInfo(m_Tool).isExecutable(), qPrintable(m_Tool + " is not built"));
    QVERIFY(m_Dir.isValid());
    QVERIFY(writeFile(m_Dir.filePath(QStringLiteral("manifest.ini")), "[files]\na=b\n"));
    QVERIFY(writeFile(m_Dir.filePath(QStringLiteral("garbage.der")), "not a key at all"));
}

// Starts the tool in m_Dir with the given environment and waits up to 60 seconds. Output is read
// only after the process has ended, so both strings hold everything it wrote.
Result TestVt3Release::run(const QStringList &args, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_Dir.path());
    process.start(m_Tool, args);
    Result result;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.code = process.exitCode();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// Converts the DER public key to a PEM file in m_Dir for dgst -verify, then checks FILE.sig with
// PSS padding, SHA-1 and an 8-byte salt; a signature made with any other digest, padding or salt
// length fails here. Without openssl the calling test is skipped rather than failed.
void TestVt3Release::verifyWithOpenssl(const QString &file, const QString &publicDer)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl is not installed");
    const QString pem = m_Dir.filePath(QStringLiteral("public.pem"));
    QProcess convert;
    convert.start(openssl, {"pkey", "-pubin", "-inform", "DER", "-in", publicDer, "-out", pem});
    QVERIFY(convert.waitForFinished(30000));
    QCOMPARE(convert.exitCode(), 0);
    QProcess verify;
    verify.start(openssl, {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                           "-verify", pem, "-signature", file + ".sig", file});
    QVERIFY(verify.waitForFinished(30000));
    // On failure the message carries openssl's own output, so the reason shows in the test log.
    QVERIFY2(verify.exitCode() == 0, verify.readAllStandardOutput() + verify.readAllStandardError());
}

// Each row gives the arguments, the expected exit code and text expected on stdout and on stderr.
// An empty text matches any output, since every string contains the empty string. The rows expect
// 64 for mistakes on the command line and 1 for failures while reading files or keys.
void TestVt3Release::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("nothing") << QStringList() << 64 << ""
                             << "usage: vt3-release COMMAND";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "keygen"
                            << "";
    QTest::newRow("--help lists sign") << QStringList{"--help"} << 0 << "sign"
                                       << "";
    QTest::newRow("unknown command") << QStringList{"publish-all"} << 64 << ""
                                     << "unknown command 'publish-all'";
    QTest::newRow("keygen --help") << QStringList{"keygen", "--help"} << 0 << "1024-bit"
                                   << "";
    QTest::newRow("keygen one name") << QStringList{"keygen", "only.der"} << 64 << ""
                                     << "two file names";
    QTest::newRow("keygen same file twice") << QStringList{"keygen", "k.der", "./k.der"} << 64 << ""
                                            << "two different files";
    QTest::newRow("keygen unknown option") << QStringList{"keygen", "a", "b", "--bits=2048"} << 64 << ""
                                           << "unknown option '--bits=2048'";
    QTest::newRow("sign --help") << QStringList{"sign", "--help"} << 0 << "VT3_SIGNING_KEY"
                                 << "";
    QTest::newRow("sign without a file") << QStringList{"sign", "--key", testKey()} << 64 << ""
                                         << "exactly one FILE";
    QTest::newRow("sign without a key") << QStringList{"sign", "manifest.ini"} << 64 << ""
                                        << "no signing key";
    QTest::newRow("sign --key without a name") << QStringList{"sign", "manifest.ini", "--key"} << 64 << ""
                                               << "--key needs a file name";
    QTest::newRow("sign a missing file") << QStringList{"sign", "missing.ini", "--key", testKey()} << 1 << ""
                                         << "cannot read missing.ini";
    QTest::newRow("sign with a missing key") << QStringList{"sign", "manifest.ini", "--key", "nokey.der"} << 1 << ""
                                             << "cannot read nokey.der";
    // The text after 'rsa_import: ' comes from the key parser, so only the prefix is compared.
    QTest::newRow("sign with a key that is none")
        << QStringList{"sign", "manifest.ini", "--key", "garbage.der"} << 1 << ""
        << "garbage.der is not an RSA key: rsa_import: ";
    QTest::newRow("sign with the public key")
        << QStringList{"sign", "manifest.ini", "--key", TestPaths::sourceDir() + "/keys/test-only-public.der"} << 1
        << ""
        << "is a public key";
}

// VT3_SIGNING_KEY is removed so that a key set in the caller's environment cannot satisfy the
// 'sign without a key' row.
void TestVt3Release::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VT3_SIGNING_KEY"));
    const Result result = run(args, env);
    QCOMPARE(result.code, code);
    QVERIFY2(result.out.contains(stdoutHas), qPrintable(result.out));
    QVERIFY2(result.err.contains(stderrHas), qPrintable(result.err));
    // Failures leave no signature behind.
    if (code != 0)
        QVERIFY(!QFile::exists(m_Dir.filePath(QStringLiteral("manifest.ini.sig"))));
}

// Generates a fresh key pair, signs through the environment variable instead of --key, and
// verifies the result with openssl against the fresh public key.
void TestVt3Release::keygenThenSignVerifiesIndependently()
{
    const QString privateDer = m_Dir.filePath(QStringLiteral("new-private.der"));
    const QString publicDer = m_Dir.filePath(QStringLiteral("new-public.der"));
    Result result = run({"keygen", privateDer, publicDer});
    QCOMPARE(result.code, 0);
    // The private key must be readable by neither group nor others, so the masked permissions must
    // come out empty.
    QCOMPARE(QFileInfo(privateDer).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    // A 1024-bit SubjectPublicKeyInfo is 162 bytes; the private key is a PKCS #1 SEQUENCE.
    QCOMPARE(QFileInfo(publicDer).size(), qint64(162));
    QFile key(privateDer);
    QVERIFY(key.open(QIODevice::ReadOnly));
    // 0x30 is the DER tag of a SEQUENCE.
    QCOMPARE(key.read(1), QByteArray("\x30"));

    const QString file = m_Dir.filePath(QStringLiteral("signed-by-new.bin"));
    // 100000 bytes span many hash blocks, unlike the empty file in signWithTheTestKey.
    QVERIFY(writeFile(file, QByteArray(100000, 'q')));
    // The environment variable names the key when --key is not given.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VT3_SIGNING_KEY"), privateDer);
    result = run({"sign", file}, env);
    QCOMPARE(result.code, 0);
    // Signing with a key other than the compiled-in one still succeeds, with only a note on
    // stderr.
    QVERIFY2(result.err.contains("not the key compiled into this build"), qPrintable(result.err));
    // A 1024-bit RSA signature is 1024 / 8 = 128 bytes.
    QCOMPARE(QFileInfo(file + ".sig").size(), qint64(128));
    verifyWithOpenssl(file, publicDer);
}

// Signs an empty file using the --key=FILE form. With this key stderr must stay empty, unlike the
// note printed for a freshly made key.
void TestVt3Release::signWithTheTestKey()
{
    const QString file = m_Dir.filePath(QStringLiteral("signed-by-test-key.ini"));
    QVERIFY(writeFile(file, QByteArray()));
    const Result result = run({"sign", file, "--key=" + testKey()});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    QCOMPARE(QFileInfo(file + ".sig").size(), qint64(128));
    verifyWithOpenssl(file, TestPaths::sourceDir() + QStringLiteral("/keys/test-only-public.der"));
}

// An existing public key file makes keygen stop with code 1; --force then replaces it with a
// 162-byte public key.
void TestVt3Release::keygenKeepsExistingFiles()
{
    const QString privateDer = m_Dir.filePath(QStringLiteral("keep-private.der"));
    const QString publicDer = m_Dir.filePath(QStringLiteral("keep-public.der"));
    QVERIFY(writeFile(publicDer, "precious"));
    Result result = run({"keygen", privateDer, publicDer});
    QCOMPARE(result.code, 1);
    QVERIFY(result.err.contains("not overwritten (use --force)"));
    // The private key was not created either, so a refused run leaves no half pair behind.
    QVERIFY(!QFile::exists(privateDer));
    QFile file(publicDer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("precious"));
    file.close();

    result = run({"keygen", privateDer, publicDer, "--force"});
    QCOMPARE(result.code, 0);
    QCOMPARE(QFileInfo(publicDer).size(), qint64(162));
}

QTEST_GUILESS_MAIN(TestVt3Release)
#include "tst_vt3release.moc"
