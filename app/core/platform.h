#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace quorvix {

// What platform-dependent tables are computed from. The tables are pure functions of
// this value, so both the Windows and the Linux forms are tested on any machine.
struct PlatformContext {
    bool windows = false;
    QString executableDir;
    QString currentDir;
    QProcessEnvironment environment;

    QString env(const QString &name) const { return environment.value(name); }
    // Joins path parts with the platform's separator ("\" on Windows, "/" elsewhere).
    QString join(const QStringList &parts) const;
    // "name.exe" on Windows, "name" elsewhere.
    QString executableName(const QString &base) const;
    // "where" on Windows, "which" elsewhere.
    QString locatorCommand() const;
};

// The context of the running process.
PlatformContext currentPlatform();

// Whether a process with this id runs on this machine now. The names of the temporary
// files and folders this program leaves while it works carry its id, so that a later run
// can tell the leftovers of an ended run from those of one still at work.
bool processIsRunning(qint64 pid);

} // namespace quorvix
