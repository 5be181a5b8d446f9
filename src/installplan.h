#ifndef INSTALLPLAN_H
#define INSTALLPLAN_H

#include "commandentry.h"
#include "deleteentry.h"
#include "downloadentry.h"
#include "replaceentry.h"

// What one update does, worked out from the verified product manifest and the installed files. Each
// list keeps the manifest's order (sections sorted, keys sorted within a section).
//
// The pipeline owns one plan for the whole run; its later stages hold pointers to its lists, which the
// planning stage fills before they start. A plain value, GUI thread only once built.
struct InstallPlan {
    DownloadList downloads;
    ReplaceList replacements;
    DeleteList deletions;
    CommandList preInstall;
    CommandList postInstall;

    void clear()
    {
        downloads.clear();
        replacements.clear();
        deletions.clear();
        preInstall.clear();
        postInstall.clear();
    }
};

#endif // INSTALLPLAN_H
