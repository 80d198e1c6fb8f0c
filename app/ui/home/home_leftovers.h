#pragma once

// What an overwrite or a download leaves on the PC while it works, named so that a later
// run can tell the leftovers of a run that ended (killed, crashed) from those of one that
// still works: the names carry the process id.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvix::leftovers {

// The QTemporaryDir template of an overwrite's staging folder in the private temporary
// folder, "quorvix-overwrite-<pid>-XXXXXX".
QString stagingFolderTemplate();
// A new download folder ".quorvix-download-<pid>-<n>" beside a download's target;
// FileSystemError when none can be made.
QString createDownloadFolder(const QString &parent);

// The device backup's name inside a staging folder, where it goes without a support folder.
QString stagedBackupName();

// "<support>/overwrite_backups".
QString backupFolder(const QString &supportFolder);
// "<folder>/<uuid>_<yyyyMMdd-HHmmss>.<pid>.pending" ("-1", ... after the stamp when taken):
// the device's KMZ as read before an overwrite, until the device holds a confirmed KMZ again.
// The name is taken: made as an empty file that no other send can take, even one named in
// the same second. Nothing when the folder takes no new file.
std::optional<QString> claimPendingBackupPath(const QString &folder, const QString &uuid, const QDateTime &now);
// Renames a pending backup to its kept form "<uuid>_<stamp>.kmz" ("-1", "-2", ... when
// taken) and answers the final path; throws FileSystemError.
QString keepBackup(const QString &pendingPath);

struct SweepResult {
    QStringList keptBackups;
    QStringList removedFolders;
};

// Keeps the pending backups of ended runs in backupsFolder; removes the staging and
// transport folders of ended runs in temporaryFolder, the private temporary folder (except
// a staging folder that holds a device backup: it is the only copy), and their download
// folders and partial files in localFolder and backupsFolder. Only names of this program's
// own form are taken, and beside the user's files only the kinds of file it writes. Absent
// folders are skipped; failures leave the entry as it is.
SweepResult sweepEarlierRuns(const std::optional<QString> &backupsFolder, const std::optional<QString> &temporaryFolder,
                             const std::optional<QString> &localFolder);

} // namespace quorvix::leftovers
