#pragma once

// Local file replacement shared by the transports: a target is never destroyed by a failed
// write or a failed device copy.

#include <QByteArray>
#include <QString>

#include <functional>

namespace quorvix::local_files {

// A new, empty folder "<prefix><pid>_<n>" in the private temporary folder; FileSystemError
// when none can be made.
QString createStagingFolder(const QString &prefix);
// Replaces path with these bytes / with a copy of source: the complete new content is
// written to a fresh file beside the target and renamed over it. Where the file system
// refuses to rename over an existing file, the old file first moves aside under a hidden
// name in its folder, the new one takes its name, then the old one is removed; when the new
// one cannot take the name, the old one moves back. The target is never written in place.
// FileSystemError on failure, with the target holding its old content (or, should even the
// move back fail, an error naming where the old and the new file are kept).
// Safe to call from any thread.
void writeFileReplacing(const QString &path, const QByteArray &bytes);
void copyFileReplacing(const QString &source, const QString &destination);
// Renames over the destination, copying as above when a rename cannot cross file systems.
void moveFileReplacing(const QString &source, const QString &destination);
// For tests: every rename these functions make is first offered to the filter, which
// refuses it by answering false (as a file system that cannot replace a file by rename
// does). An empty filter lets every rename through.
using RenameFilter = std::function<bool(const QString &source, const QString &destination)>;
void setRenameFilterForTests(RenameFilter filter);
// The bytes that the copies and writes above move on one thread are told to the sink of
// that thread's scope (the mount workers tell a slow copy from a stuck one by them), and
// once more, with 0, just before a new file is renamed into place. The sink may throw to
// stop a copy nobody waits for any more: the target then keeps its old content.
using ProgressSink = std::function<void(qint64 bytes)>;
class ProgressScope {
public:
    explicit ProgressScope(ProgressSink sink);
    ~ProgressScope();
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;

private:
    ProgressSink m_previous;
};
// Tells the sink of this thread's scope, if any.
void noteProgress(qint64 bytes);

// Creates the parent folders of a file path; FileSystemError on failure.
void createParentFolders(const QString &filePath);

// Removes a folder with its content when the scope ends; failures are ignored.
struct FolderCleanup {
    QString path;
    ~FolderCleanup();
};

} // namespace quorvix::local_files
