#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The catalogue's walk over adb: the device-shell command texts that list every mission folder
// and stream the KMZs in a few runs, and the readers of their output.
namespace quorvix::adb {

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

} // namespace quorvix::adb
