#ifndef VT3_RELEASE_RELEASELAYOUT_H
#define VT3_RELEASE_RELEASELAYOUT_H

#include <QString>

// The names of what a file server holds, in one place. The updater builds the same names from
// its own constants; the two must agree.
//
//   OUT/vt3-client-2                         the version reply, served at "/vt3-client-2"
//   OUT/N/vt3_client_linux_amd64.ini         the client manifest (for people; the updater
//   OUT/N/vt3_client_linux_amd64.ini._lzma2_ fetches it packed) and its signature
//   OUT/N/vt3_client_linux_amd64.ini.sig
//   OUT/N/update_linux_amd64.ini ...         the same three for the updater's manifest
//   OUT/N/client/...                         files of the client (section "client")
//   OUT/N/update/...                         files of the updater itself (section "update"),
//                                            listed by both manifests
//   OUT/.vt3-release/                        the tool's own: a lock, build records, and the
//                                            staging tree of a build in progress; never served
namespace vt3release {
namespace ReleaseLayout {

inline QString clientManifestName()
{
    return QStringLiteral("vt3_client_linux_amd64.ini");
}
inline QString updaterManifestName()
{
    return QStringLiteral("update_linux_amd64.ini");
}
// What the updater downloads and unpacks, and the detached signature it checks.
inline QString packedSuffix()
{
    return QStringLiteral("._lzma2_");
}
inline QString signatureSuffix()
{
    return QStringLiteral(".sig");
}
inline QString gzipSuffix()
{
    return QStringLiteral(".gz");
}
inline QString patchSuffix()
{
    return QStringLiteral("._patch_");
}

inline QString clientSection()
{
    return QStringLiteral("client");
}
inline QString updaterSection()
{
    return QStringLiteral("update");
}
// The updater's state file beside it in every installation: never part of a release, never
// deleted by one.
inline QString stateFileName()
{
    return QStringLiteral("update.ini");
}

inline QString versionReplyName()
{
    return QStringLiteral("vt3-client-2");
}
inline QString toolDirectoryName()
{
    return QStringLiteral(".vt3-release");
}

} // namespace ReleaseLayout
} // namespace vt3release

#endif // VT3_RELEASE_RELEASELAYOUT_H
