#pragma once

// Local file replacement shared by the transports: a target is never destroyed by a failed
// write or a failed device copy.

#include <QByteArray>
#include <QString>

namespace quorvix::local_files {

// A new, empty folder "<prefix><pid>_<n>" in the private temporary folder; FileSystemError
// when none can be made.
QString createStagingFolder(const QString &prefix);
// Replaces path with these bytes / with a copy of source: the complete new content is
// written to a fresh file beside the target and renamed over it. Only where the file system
// refuses to rename over an existing file is the target written in place, from that complete
// copy, which is kept (and named in the error) when the in-place write fails.
// FileSystemError on failure; the target is untouched when no file can be made beside it.
void writeFileReplacing(const QString &path, const QByteArray &bytes);
void copyFileReplacing(const QString &source, const QString &destination);
// Renames over the destination, copying as above when a rename cannot cross file systems.
void moveFileReplacing(const QString &source, const QString &destination);
// Creates the parent folders of a file path; FileSystemError on failure.
void createParentFolders(const QString &filePath);

// Removes a folder with its content when the scope ends; failures are ignored.
struct FolderCleanup {
    QString path;
    ~FolderCleanup();
};

} // namespace quorvix::local_files
