#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Pure functions over adb: the device-shell command texts and the readers of adb's output.
namespace quorvix::adb {

// POSIX single-quoting for the device shell: every ' becomes '\''.
QString shellQuote(const QString &text);

// One line of "adb devices -l" that names a usable device.
struct ListedDevice {
    QString serial;
    // As the device printed them; empty when absent.
    QString model;
    QString deviceCode;
    bool djiRc = false;
    bool rcPro2 = false;

    // The model with "_" as blanks, else the serial.
    QString displayName() const;
};

// Devices in state "device", each serial once (first line wins), in listing order.
// Other states (unauthorized, offline, no permissions), daemon chatter and headers drop out.
QList<ListedDevice> parseDeviceList(const QString &output);

// The first meaningful line of a name query ("null", "unknown", "error:..." and daemon
// chatter are not names); absent when there is none.
std::optional<QString> sanitizeDeviceName(const QString &output);

// Sub-directory names printed one per line.
QStringList parseDirectoryNames(const QString &output);
// A "[ -f ... ] && echo 1 || echo 0" answer.
bool parseTestAnswer(const QString &output);
// Whole seconds since 1970 UTC as local time; absent for anything else.
std::optional<QDateTime> parseEpochSeconds(const QString &output);
// The first run of decimal digits.
std::optional<qint64> parseSize(const QString &output);

// Whether the DJI Fly package is the resumed activity or the focused window in a dumpsys.
bool activityDumpShowsPackage(const QString &dump, const QString &package);
bool windowDumpShowsPackage(const QString &dump, const QString &package);

// Parent and base name of a device path.
QString remoteParent(const QString &path);
QString remoteBaseName(const QString &path);

// Device-shell command texts (each is ONE argument after "shell").
QString listDirectoriesCommand(const QString &dir);
QString fileTestCommand(const QString &path);      // "[ -f q ]"
QString directoryTestCommand(const QString &path); // "[ -d q ]"
QString withEchoAnswer(const QString &test);       // test + " && echo 1 || echo 0"
QString deleteFileCommand(const QString &path);
QString createDirectoryCommand(const QString &dir);
QString lastModifiedCommand(const QString &path);
QString touchCommand(const QString &path);
QString remoteSizeCommand(const QString &path);
// An upload goes to a sibling of the target (see upload_sibling.h) and one command renames it
// over the target once it holds expectedSize bytes, removing it otherwise: after a plain push,
// or after copying the download folder's temporary file into it (the temporary file is
// removed whatever the copy gave). Output: the upload's size, "quorvix-folder" when a folder
// stands at the target, and a status line.
struct CommittedUpload {
    bool reached = false;        // the command got to the upload (the copy before it worked)
    std::optional<qint64> size;  // the upload's size; absent when it is not there
    bool folder = false;         // a folder stands at the target
};
CommittedUpload parseCommittedUpload(const QString &output);
QString commitUploadCommand(const QString &uploadPath, const QString &remotePath, qint64 expectedSize);
QString copyFromTempCommand(const QString &tempPath, const QString &uploadPath, const QString &remotePath,
                            qint64 expectedSize, bool catOnly);

// Without the shell protocol (old daemons) adb's shell exits 0 whatever the command did, so a
// command whose success counts ends with a status line "quorvix-status:<code>".
QString withStatusLine(const QString &command);
// Removes the last status line from the output and returns its code; absent without one.
std::optional<int> takeStatusLine(QString &output);

// Reading a file through "exec-out": the whole device command line is ONE argument (adb
// quotes any further one itself), standard error goes to /dev/null, and a status line after
// the bytes tells a file, a missing file and a failure apart (exec-out merges standard error
// into the bytes and exits 0 whatever the command did).
QString readFileCommand(const QString &path);
struct ReadOutput {
    enum class Status { file, absent, failed, unknown };
    Status status = Status::unknown;
    QByteArray bytes;  // the file's bytes (status file)
    QString detail;    // the device's status, or the output when no status line came
};
ReadOutput parseReadOutput(const QByteArray &output);

// The catalogue's walk in a few runs. Device command lines stay below this many bytes: an
// older device refuses a longer service request (its adb packets carry at most 4 KiB).
inline constexpr qsizetype kMaxCommandBytes = 3800;

// The shell command lines ("shell") that list every mission folder of the roots: for each
// root that is a folder (and not the folder of an earlier root spelled the same but for
// case), each sub-folder named as a mission UUID that holds "<uuid>.kmz",
// with the KMZ's and the folder's times, the KMZ's size and the preview's extension. Only
// mksh and toybox are relied on (a glob, case patterns, [ ], stat -c); every root is quoted
// and the device prints mission names only, never a path. Several lines when the roots do
// not fit one; a root keeps its index across them. members receives the roots of each line.
QStringList missionListingCommands(const QStringList &roots, QList<QList<int>> *members = nullptr);
struct ListedMissionFolder {
    QString uuid;
    std::optional<QDateTime> kmzModified;
    std::optional<QDateTime> folderModified;
    std::optional<qint64> kmzSize;
    QString previewExtension; // "jpg", "jpeg", "png" or empty
};
struct ListedRoot {
    bool exists = false;
    QList<ListedMissionFolder> folders;
    // The earlier root whose folder this one is (its folders are that root's).
    std::optional<int> sameAs;
    // The device got through this root (also when it is no folder).
    bool finished = false;
};
// Adds the output of one listing command to roots (indexed as the roots given to
// missionListingCommands). False when the output does not end with the listing's end line:
// the device stopped before it was done.
bool parseMissionListing(const QString &output, QList<ListedRoot> &roots);

// The exec-out command lines that stream "<root>/<uuid>/<uuid>.kmz" of each reference. Every
// file is framed by lines that carry the boundary (a random text per load that no file can
// know) and the reference's index, so a file that changes, grows or vanishes meanwhile
// cannot shift the frames of the others. Batches stay below kMaxCommandBytes and, together,
// near maxBatchBytes of expected file bytes.
struct KmzReadRef {
    QString root;
    QString uuid;
    std::optional<qint64> expectedSize;
};
struct KmzReadBatch {
    QString command;
    QList<int> indexes; // of the references it reads
    QList<int> groups;  // of a bulk stream: the group of each of them
    qint64 expectedBytes = 0;  // the listed sizes of the files it reads
    qint64 maxOutputBytes = 0; // what its output may come to: files (and some growth) with their framing
};
// The framing a stream prints around one file at most (tags, a size line, a checksum line).
inline constexpr qint64 kFramingBytesPerFile = 256;
QList<KmzReadBatch> kmzReadBatches(const QList<KmzReadRef> &refs, const QString &boundary,
                                   qint64 maxBatchBytes = 32 * 1024 * 1024);
struct StreamedFile {
    enum class Status { bytes, absent, failed };
    Status status = Status::absent;
    QByteArray bytes;
    QString detail; // the device's status of a failed read
};
// The frames of one batch, keyed by reference index: those that came whole before the stream
// ended, was cut short or turned malformed; complete only when every index of the batch came,
// then the end line.
struct FramedFiles {
    QHash<int, StreamedFile> files;
    bool complete = false;
};
FramedFiles parseKmzStream(const QByteArray &output, const QString &boundary, const QList<int> &indexes);

// The exec-out command lines that read many KMZs in one device run each, by name, a command
// for each share of a root: the device prints their sizes, then all their bytes back to back,
// then every file's MD5, between boundary lines. A slice of the bytes counts only when its
// MD5 is the one the device reports for that file, so a file that changes, grows or vanishes
// meanwhile cannot shift another's bytes into its place; the references left unconfirmed are
// to be read one frame each (kmzReadBatches). The device stops streaming where the bytes would
// pass maxBatchBytes: each file's size is compared with what is left of the bound before it
// counts (mksh computes in 32 bits, so no sum may pass 2^31), and a section whose sizes the
// device cannot tell (no stat, a stat without -L) is not streamed unless wc can tell them.
// Commands stay below kMaxCommandBytes. A reference's group (in the
// stream) is batch.groups at its position.
QList<KmzReadBatch> kmzBulkReadBatches(const QList<KmzReadRef> &refs, const QString &boundary,
                                       qint64 maxBatchBytes = 32 * 1024 * 1024);
// The same stream for whole roots, before anything is listed: every mission KMZ under each
// root, the group being the root's index, as far as maxBytes go. Roots that are not absolute
// paths, or that do not fit the command, are left out; absent when none is left.
struct KmzRootStream {
    QString command;
    QList<int> roots; // the indexes of the roots it streams
    qint64 maxOutputBytes = 0; // the bound and the framing of as many files as a stream may hold
};
std::optional<KmzRootStream> kmzRootStreamCommand(const QStringList &roots, const QString &boundary,
                                                  qint64 maxBytes = 32 * 1024 * 1024);
// The confirmed KMZs of a stream: by group, the bytes of each mission by its UUID, as far as
// the stream came; complete only when it reached its end line.
using BulkFiles = QHash<int, QHash<QString, QByteArray>>;
struct BulkStream {
    BulkFiles files;
    bool complete = false;
};
BulkStream parseKmzBulkStream(const QByteArray &output, const QString &boundary);

// Push strategy tests; the remote path is compared in lower case.
bool isControllerMissionFile(const QString &remotePath);
bool isAppDataPath(const QString &remotePath);
bool directPushRefused(const QString &remotePath, const QString &stderrTrimmed, const QString &stdoutTrimmed);
QString mtpHintForStderr(const QString &stderrText);

// The files measured after a verified write of remotePath; empty when none are.
struct SnapshotPlan {
    QString kind; // "kmz" or "preview"
    QStringList paths;
};
std::optional<SnapshotPlan> snapshotPlan(const QString &remotePath);

} // namespace quorvix::adb
