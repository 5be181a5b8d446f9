#ifndef DOWNLOADENTRY_H
#define DOWNLOADENTRY_H

#include <QList>
#include <QString>

// One file the install plan fetches: from the section's folder on the file server into the session's
// temporary directory under the same relative name. A plain value.
struct DownloadEntry {
    QString section;       // the manifest section, which is also the server folder
    QString deliveredName; // path below the section folder and in the temporary directory
    QString digest;        // SHA-512 (hexadecimal) the downloaded file must have
    quint64 size = 0;      // expected size in bytes
};

typedef QList<DownloadEntry> DownloadList;

#endif // DOWNLOADENTRY_H
