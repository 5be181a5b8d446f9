#ifndef VT3_RELEASE_VERSIONREPLY_H
#define VT3_RELEASE_VERSIONREPLY_H

#include <QByteArray>
#include <QString>

#include <memory>

namespace vantorel {
namespace updateserver {
class Versions;
}
} // namespace vantorel

namespace vt3release {

// The version server's reply, a serialized `Versions` message, served as a file at
// "/vt3-client-2": which version each channel (stable, beta, alpha) offers, and the current
// licence agreement. Building a release updates the channels it names and keeps the others.
// A plain value; one thread at a time.
class VersionReply {
public:
    VersionReply();
    ~VersionReply();
    VersionReply(const VersionReply &) = delete; // owns the message
    VersionReply &operator=(const VersionReply &) = delete;

    // Reads the reply at path; a missing file is an empty reply (licence agreement 0, no channel).
    // False with a message naming the file when it cannot be read or does not decode.
    bool load(const QString &path, QString *errorText);

    // The channel's version number, or -1 when the reply has no such channel.
    int channelVersion(const QString &channel) const;
    // Sets the channel's entry; a new channel goes after the existing ones.
    void setChannel(const QString &channel, int versionNumber, const QString &versionText);
    void setLicenceAgreement(int id);
    void setLicenceAgreementMin(int id);

    // The message as the server sends it.
    QByteArray serialized() const;

private:
    std::unique_ptr<vantorel::updateserver::Versions> m_Message;
};

} // namespace vt3release

#endif // VT3_RELEASE_VERSIONREPLY_H
