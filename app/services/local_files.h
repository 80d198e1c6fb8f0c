#pragma once

// Local file replacement shared by the transports: a target is never destroyed by a failed
// write or a failed device copy.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvix::local_files {

// The names of what this program leaves while it works carry a marker a user's own file
// would not, a kind, and the process id, so that a later run can tell an ended run's
// leftovers from a live one's and from the user's files: ".quorvix-<kind>-<pid>-<n>" beside
// the user's files, "quorvix-<kind>-<pid>-<n>" in the private temporary folder, and
// "...-<n>-<name>" for a file written or moved aside in place of <name>.
enum class ScratchPlace { besideUserFiles, privateFolder };
QString scratchName(ScratchPlace place, const QString &kind, const QString &original = {});
struct ScratchName {
    QString kind;
    qint64 pid = 0;
    QString original;
};
// The parts of a name scratchName can make for this place; nothing for any other name.
std::optional<ScratchName> parseScratchName(const QString &name, ScratchPlace place);

// A new, empty folder scratchName(place, kind) in parent; FileSystemError when none can be
// made.
QString createScratchFolder(const QString &parent, ScratchPlace place, const QString &kind);
// The same in the private temporary folder.
QString createStagingFolder(const QString &kind);

// Whether the name ends in a kind of file this program writes beside others: missions (KMZ),
// preview images, their cache stamps and pending device backups.
bool isOwnFileKind(const QString &name);

// Removes a folder with what it holds, or with the files in it that takes accepts (all when
// empty): a folder that still holds something stays. Links are removed as names, never
// followed, and no path is resolved twice: each folder is opened from its parent's open
// handle. Entries another user owns stay. False when anything stays.
using NameFilter = std::function<bool(const QString &name)>;
bool removeFolderTree(const QString &path, const NameFilter &takes = {});

// Sweeps the files that runs which ended in the middle of a write left in the folder:
// partial copies go, an old file moved aside goes back under its own name when nothing has
// taken that name since (and goes once a file has; while the name is free and the move
// fails, it stays).
void sweepPartialFiles(const QString &folder);
// The same over the names a listing of the folder returned (hidden ones included), with
// ended telling whether the run that left a scratch file has ended.
struct SweptFiles {
    QStringList putBack; // the original names that got their old file back
    QStringList removed; // the scratch names removed
};
using EndedRun = std::function<bool(const ScratchName &parsed)>;
SweptFiles sweepListedPartialFiles(const QString &folder, const QStringList &names, const EndedRun &ended);
// Whether this process is replacing path now: its partial copy or its old file moved aside
// may lie beside it.
bool writeInProgress(const QString &path);
// Removes a regular file of this user's, never a link (whatever stands at the name then).
bool removeOwnRegularFile(const QString &path);
// Replaces path with these bytes / with a copy of source: the complete new content is
// written to a fresh file beside the target and renamed over it. Where the file system
// refuses to rename over an existing file, the old file first moves aside under a hidden
// name in its folder, the new one takes its name, then the old one is removed; when the new
// one cannot take the name, the old one moves back. The target is never written in place.
// FileSystemError on failure, with the target holding its old content (or, should even the
// move back fail, an error naming where the old and the new file are kept).
// Safe to call from any thread.
void writeFileReplacing(const QString &path, const QByteArray &bytes);
// checkWritten, when given, sees the complete new file before it takes the target's name and
// throws to keep the target as it is (the new file is then removed).
void copyFileReplacing(const QString &source, const QString &destination,
                       const std::function<void(const QString &written)> &checkWritten = {});
// Renames over the destination, copying as above when a rename cannot cross file systems.
void moveFileReplacing(const QString &source, const QString &destination);
// For tests: every rename these functions make is first offered to the filter, which
// refuses it by answering false (as a file system that cannot replace a file by rename
// does). An empty filter lets every rename through.
using RenameFilter = std::function<bool(const QString &source, const QString &destination)>;
void setRenameFilterForTests(RenameFilter filter);
// For tests: every new file these functions write is offered to the filter once it is
// closed, before it is checked and renamed (as a file system that loses part of a write).
using WrittenFilter = std::function<void(const QString &written, const QString &destination)>;
void setWrittenFilterForTests(WrittenFilter filter);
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

// Removes a folder with its content (removeFolderTree) when the scope ends; failures are
// ignored.
struct FolderCleanup {
    QString path;
    ~FolderCleanup();
};

} // namespace quorvix::local_files
