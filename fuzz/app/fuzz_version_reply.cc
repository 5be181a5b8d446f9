// The version server's reply, from the bytes that arrive to the configuration that takes its
// version: UpdateChecker's reply slot decodes them (ProtobufHelper::decodeVersions) and hands the
// map to Configuration::on_updateAvailable, as in a real start. Whatever the bytes:
//   - every entry's number is decimal text that the configuration accepts as a version;
//   - a reply holding the configuration's channel makes it ready with that entry's version and text,
//     and one without that channel never does;
//   - decoding the same bytes twice gives the same map.
//
// Input: one byte choosing the channel (mod 3: stable, beta, alpha), then the reply's bytes. Seeds:
// VTPATCH_FUZZ_MAKE_CORPUS=DIR writes replies made with the message classes (one and several
// channels, a repeated channel, version 0, long texts).
#include "app_fuzz.h"
#include "configuration.h"
#include "fuzz_input.h"
#include "protobufhelper.h"
#include "updatechecker.h"

#include "UpdateMessage.pb.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QMetaObject>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char *const channelNames[] = {"stable", "beta", "alpha"};

// A configuration whose channel is set by the test and which never asks a server itself.
class ChannelConfiguration : public Configuration {
public:
    explicit ChannelConfiguration(int channel) { m_Channel = channel; }

protected:
    void startVersionQuery() override {}
};

void writeSeed(const std::string &directory, const char *name, int channel, const std::string &reply)
{
    QFile seed(QString::fromStdString(directory) + QLatin1Char('/') + QLatin1String(name));
    if (!seed.open(QIODevice::WriteOnly))
        std::exit(1);
    seed.write(QByteArray(1, char(channel)) + QByteArray::fromStdString(reply));
}

std::string reply(std::initializer_list<std::pair<const char *, int>> channels, const std::string &text)
{
    vantorel::updateserver::Versions versions;
    versions.set_licenseagreementid(1);
    for (const auto &entry : channels) {
        vantorel::updateserver::Channel *channel = versions.add_channels();
        channel->set_name(entry.first);
        channel->set_version_number(entry.second);
        channel->set_version_string(text);
    }
    versions.set_licenseagreementidmin(1);
    return versions.SerializeAsString();
}

void makeCorpus(const std::string &directory)
{
    writeSeed(directory, "stable", 0, reply({{"stable", 5}}, "3.5.6"));
    writeSeed(directory, "three-channels", 1, reply({{"stable", 5}, {"beta", 6}, {"alpha", 7}}, "3.6 beta"));
    writeSeed(directory, "repeated-channel", 0, reply({{"stable", 5}, {"stable", 7}}, "x"));
    writeSeed(directory, "version-zero-and-negative", 2, reply({{"alpha", 0}, {"beta", -1}}, ""));
    writeSeed(directory, "long-text", 0, reply({{"stable", 2147483647}}, std::string(300, 'v')));
    writeSeed(directory, "channel-missing", 2, reply({{"stable", 5}}, "3.5.6"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    AppFuzz::startApplication();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    MakeCorpusIfAsked(makeCorpus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int channel = data[0] % 3;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const UpdateVersions decoded = ProtobufHelper::decodeVersions(bytes);
    AppFuzz::check(ProtobufHelper::decodeVersions(bytes) == decoded, "decoding is repeatable");
    for (auto entry = decoded.cbegin(); entry != decoded.cend(); ++entry) {
        bool number = false;
        entry.value().first.toInt(&number, 10);
        AppFuzz::check(number, "every version number is decimal text");
    }

    ChannelConfiguration configuration(channel);
    auto *checker = new UpdateChecker(&configuration);
    UpdateVersions delivered;
    bool deliveredOnce = false;
    // An empty map ends the program after an error box; the map itself is what this target checks.
    QObject::connect(checker, &UpdateChecker::update_available, &configuration,
                     [&configuration, &delivered, &deliveredOnce](const UpdateVersions &versions) {
                         AppFuzz::check(!deliveredOnce, "one reply, one report");
                         deliveredOnce = true;
                         delivered = versions;
                         if (!versions.isEmpty())
                             configuration.on_updateAvailable(versions);
                     });
    QMetaObject::invokeMethod(checker, "on_updateCheckAvailable", Qt::DirectConnection, Q_ARG(QByteArray, bytes));
    QCoreApplication::sendPostedEvents(checker, QEvent::DeferredDelete);

    AppFuzz::check(deliveredOnce && delivered == decoded, "the checker reports what the reply holds");
    const auto wanted = decoded.constFind(QLatin1String(channelNames[channel]));
    if (wanted == decoded.cend()) {
        AppFuzz::check(!configuration.isReady(), "a reply without the channel gives no version");
    } else {
        AppFuzz::check(configuration.isReady(), "a reply with the channel makes the configuration ready");
        AppFuzz::check(QString::number(configuration.m_VersionNumber) == wanted.value().first &&
                           configuration.m_VersionString == wanted.value().second,
                       "the configuration takes the channel's version and text");
    }
    return 0;
}
