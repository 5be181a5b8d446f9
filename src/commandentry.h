#ifndef COMMANDENTRY_H
#define COMMANDENTRY_H

#include <QList>
#include <QString>
#include <QStringList>

// One pre- or post-install command: a program in the session's temporary directory, its arguments
// (placeholders already replaced) and whether its failure fails the update. A plain value.
struct CommandEntry {
    QString command; // the program's file name relative to the temporary directory
    QStringList arguments;
    bool required = true;
};

typedef QList<CommandEntry> CommandList;

#endif // COMMANDENTRY_H
