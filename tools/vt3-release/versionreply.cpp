/*
 * Keeps a protobuf Versions message that load() fills from an existing reply file, the setters
 * change, and serialized() turns back into bytes for the server. The constructor sets licence
 * agreement 0, so the field is present even in a reply built from nothing. A missing file is not
 * an error: the message then stays as the constructor left it.
 */
#include "versionreply.h"

#include "fileutil.h"

#include "UpdateMessage.pb.h"

#include <QFileInfo>

namespace vt3release {

namespace {
// A reply holds a handful of channels; anything larger is not one.
constexpr qint64 MaxReplyBytes = 1024 * 1024;
} // namespace

VersionReply::VersionReply() : m_Message(new vantorel::updateserver::Versions)
{
    m_Message->set_licenseagreementid(0);
}

VersionReply::~VersionReply() = default;

bool VersionReply::load(const QString &path, QString *errorText)
{
    // Nothing is parsed, so the message keeps the constructor's state.
    if (!QFileInfo::exists(path))
        return true;
    QByteArray bytes;
    if (!readWholeFile(path, MaxReplyBytes, &bytes, errorText))
        return false;
    // The partial parse does not check required fields; IsInitialized does, so missing fields and
    // undecodable bytes both get the same message.
    if (!m_Message->ParsePartialFromArray(bytes.constData(), bytes.size()) || !m_Message->IsInitialized()) {
        *errorText = QStringLiteral("%1 is not a version reply (it does not decode as the Versions message); "
                                    "move it away or fix it")
                         .arg(path);
        return false;
    }
    return true;
}

int VersionReply::channelVersion(const QString &channel) const
{
    // The first entry of a name wins, the same entry that setChannel updates.
    for (const vantorel::updateserver::Channel &entry : m_Message->channels()) {
        if (QString::fromStdString(entry.name()) == channel)
            return entry.version_number();
    }
    return -1;
}

void VersionReply::setChannel(const QString &channel, int versionNumber, const QString &versionText)
{
    const std::string name = channel.toStdString();
    vantorel::updateserver::Channel *entry = nullptr;
    for (vantorel::updateserver::Channel &existing : *m_Message->mutable_channels()) {
        if (existing.name() == name) {
            entry = &existing;
            break; // the updater reads the first entry of a name
        }
    }
    if (!entry) {
        entry = m_Message->add_channels();
        // The name is set only on a new entry; the setters below then fill in or overwrite both
        // versions.
        entry->set_name(name);
    }
    entry->set_version_number(versionNumber);
    entry->set_version_string(versionText.toStdString());
}

void VersionReply::setLicenceAgreement(int id)
{
    m_Message->set_licenseagreementid(id);
}

void VersionReply::setLicenceAgreementMin(int id)
{
    m_Message->set_licenseagreementidmin(id);
}

QByteArray VersionReply::serialized() const
{
    const std::string bytes = m_Message->SerializeAsString();
    // The length is narrowed to int for the QByteArray constructor; MaxReplyBytes bounds what load
    // accepts.
    return QByteArray(bytes.data(), int(bytes.size()));
}

} // namespace vt3release
