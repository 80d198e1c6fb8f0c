#pragma once

// A write to mounted storage that cannot rename over a file moves the old mission aside,
// renames the new one in, then removes the old one. A run that ends between those steps
// (killed, the phone pulled out) leaves a mission folder with its old file moved aside and
// no mission file, and a mission that is not listed is never written again. So when a
// mission folder is listed, such an old file goes back under the mission's name, and the
// partial copies and upload siblings of ended runs go.

#include <QString>
#include <QStringList>

namespace quorvix::mission_put_back {

struct Repair {
    QStringList putBack; // names that got their old file back
    QStringList removed; // leftover names removed
    bool changed() const { return !putBack.isEmpty() || !removed.isEmpty(); }
};

// folder: a mission folder on this machine's file system (a mount); names: what its listing
// returned, hidden names included. A file written by a running instance of this program
// stays, and so does one this process is writing now; another of this process's counts as
// ended (its write failed). Safe on any thread; blocks while the folder answers.
Repair repairListedFolder(const QString &folder, const QStringList &names);

} // namespace quorvix::mission_put_back
