#ifndef VT3_RELEASE_RELEASETREEREADER_H
#define VT3_RELEASE_RELEASETREEREADER_H

#include <QString>

namespace vt3release {

// Turns a version folder that this tool published (OUT/N) back into the files of that version,
// so that an earlier release can be named instead of a copy of its product directory.
//
// The client manifest lists every file of the installation; plain files are copied, packed ones
// unpacked (LZMA container or gzip), and every result is checked against the digest the manifest
// names. Patches and command programs are not part of the product and are left out. Stateless;
// any thread.
class ReleaseTreeReader {
public:
    // Whether dir looks like a published version folder (it holds the client manifest).
    static bool isReleaseTree(const QString &dir);

    // Writes the files of the release in dir below destination (an empty directory), using
    // scratch for the unpacked manifest. False with a message naming the file that is missing,
    // damaged or does not match its digest.
    static bool materialize(const QString &dir, const QString &destination, const QString &scratch, QString *errorText);
};

} // namespace vt3release

#endif // VT3_RELEASE_RELEASETREEREADER_H
