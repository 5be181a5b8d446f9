// The readers and writers of update.ini on a file the fuzzer writes beside the "running updater":
// the channel (Configuration::getUpdateChannel), the network settings (readUpdateSettings, and the
// proxy as the engine reads it), the session record (UpdateIniData::get), and the writes of an
// update (modify, modifyTempIni, removeSession). Whatever the file holds:
//   - the channel is 0, 1 or 2, a version is pinned only by the alpha channel, the download base
//     ends in "/", and there are at least one parallel download;
//   - a session written with modify reads back exactly, also from a garbled file;
//   - the copy for step two holds the same session (with step two's client type) and the same
//     channel and network settings;
//   - no write of the session changes what the channel and network settings read. A file that Qt's
//     INI reader reports as malformed is the exception for the first write only: the reader's view
//     of a broken group header (one that runs over a line end) is not the one it has of the same
//     entries once it has rewritten the file, so from then on the rewritten file's settings hold;
//   - after removeSession no session is recorded.
//
// Input: the file's bytes. Seeds: VTPATCH_FUZZ_MAKE_CORPUS=DIR writes typical files (all groups,
// quoting and escapes, a garbled one).
#include "app_fuzz.h"
#include "configuration.h"
#include "fuzz_input.h"
#include "programdirectory.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Everything the updater reads from the groups "Channel" and "update".
struct Settings {
    int channel = 0;
    int version = 0;
    QString downloadBase;
    QString proxy;
    int streams = 0;

    bool operator==(const Settings &other) const
    {
        return channel == other.channel && version == other.version && downloadBase == other.downloadBase &&
               proxy == other.proxy && streams == other.streams;
    }
};

// The settings an updater in programDir reads.
Settings readSettings(const QString &programDir)
{
    ProgramDirectory::setPath(programDir);
    Configuration configuration;
    configuration.getUpdateChannel();
    configuration.readUpdateSettings();
    Settings settings{configuration.m_Channel, configuration.m_VersionNumber, Configuration::downloadBaseUrl,
                      configuration.m_Proxy, configuration.m_Streams};
    AppFuzz::check(settings.channel >= 0 && settings.channel <= 2, "the channel is stable, beta or alpha");
    AppFuzz::check(settings.channel == 2 || settings.version == 0, "only the alpha channel pins a version");
    AppFuzz::check(settings.downloadBase.endsWith(QLatin1Char('/')), "the download base ends in a slash");
    AppFuzz::check(settings.streams > 0, "at least one download runs");
    return settings;
}

struct Session {
    int version = 0;
    QString type;
    QString dir;
    QString vt3dir;
};

bool readSession(const QString &programDir, Session *session)
{
    ProgramDirectory::setPath(programDir);
    return UpdateIniData::get(&session->version, &session->type, &session->dir, &session->vt3dir);
}

void writeSeed(const std::string &directory, const char *name, const char *content)
{
    QFile seed(QString::fromStdString(directory) + QLatin1Char('/') + QLatin1String(name));
    if (!seed.open(QIODevice::WriteOnly))
        std::exit(1);
    seed.write(content);
}

void makeCorpus(const std::string &directory)
{
    writeSeed(directory, "all-groups",
              "[current]\nversion=7\ndir=/tmp/vantorel_temp_0\nvt3dir=/opt/vt3\ntype=update_linux_amd64\n"
              "[update]\nproxy=http://proxy.example:8080\nstreams=3\n[Channel]\nbeta=true\n");
    writeSeed(directory, "alpha", "[Channel]\nalpha=http://alpha.example/files\nalphaRevno=42\nBeta=1\n");
    writeSeed(directory, "quoting-and-escapes",
              "[update]\nproxy=\"host:3129\"\nstreams=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
              "[Channel]\nalpha=\"http://a.example/x, y\"\n[current]\ndir=\"/tmp/vantorel_temp_1\"\n"
              "version=0x10\ntype=\\x41\n");
    writeSeed(directory, "garbled",
              "[update\nproxy=\nstreams=-4\n[Channel]]\nbeta=\n\n=no key\n[current]\nversion=abc\n"
              "[%U0000]\n\\\\=\\\n");
    writeSeed(directory, "sub-groups", "[Channel/x]\nalpha=u\n[update]\nstreams/more=2\nproxy\\=a=b\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    AppFuzz::startApplication();
    MakeCorpusIfAsked(makeCorpus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const AppFuzz::Scratch scratch;
    // No channel file of a user: the one beside the updater is read.
    qputenv("VT3_CONFIG_DIR", scratch.path(QStringLiteral("config")).toUtf8());
    const QString program = scratch.path(QStringLiteral("program"));
    const QString sessionDir = scratch.path(QStringLiteral("vantorel_temp_0"));
    if (!scratch.write(QStringLiteral("program/update.ini"),
                       QByteArray(reinterpret_cast<const char *>(data), int(size))) ||
        !QDir().mkpath(sessionDir))
        return 0;
    const QString stateFile = program + QStringLiteral("/update.ini");

    const bool wellFormed = QSettings(stateFile, QSettings::IniFormat).status() == QSettings::NoError;
    const Settings before = readSettings(program);
    if (!before.proxy.isEmpty()) {
        // The proxy text as the engine reads it; an invalid one is reported from the event loop.
        Configuration configuration;
        UpdateEngine engine(&configuration);
    }
    Session recorded;
    if (readSession(program, &recorded)) {
        AppFuzz::check(!recorded.type.isEmpty() && !recorded.dir.isEmpty(), "a session has a type and a directory");
        UpdateEngine::isSessionDirectory(recorded.dir);
    }

    const Session written{7, QStringLiteral("update_linux_amd64"), sessionDir, QStringLiteral("/opt/vt3")};
    ProgramDirectory::setPath(program);
    AppFuzz::check(UpdateIniData::modify(written.version, written.dir, written.vt3dir, written.type),
                   "the session is recorded");
    Session read;
    AppFuzz::check(readSession(program, &read), "the recorded session is found");
    AppFuzz::check(read.version == written.version && read.type == written.type && read.dir == written.dir &&
                       read.vt3dir == written.vt3dir,
                   "the recorded session reads back as written");
    const Settings recordedSettings = readSettings(program);
    AppFuzz::check(recordedSettings == before || !wellFormed, "recording the session keeps the user's settings");

    ProgramDirectory::setPath(program);
    AppFuzz::check(UpdateIniData::modifyTempIni(sessionDir), "the session is copied for step two");
    Session copied;
    AppFuzz::check(readSession(sessionDir, &copied), "step two finds the session");
    AppFuzz::check(copied.version == written.version && copied.type == QLatin1String("client_linux_amd64") &&
                       copied.dir == written.dir && copied.vt3dir == written.vt3dir,
                   "step two's session is step one's, for the client");
    AppFuzz::check(readSettings(sessionDir) == recordedSettings, "step two reads the user's settings");

    AppFuzz::check(UpdateIniData::removeSession(stateFile), "the session is ended");
    AppFuzz::check(!readSession(program, &read), "an ended session is not found again");
    AppFuzz::check(readSettings(program) == recordedSettings, "ending the session keeps the user's settings");
    ProgramDirectory::setPath(QString());
    return 0;
}
