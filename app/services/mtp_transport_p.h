#pragma once

// Helpers shared by the two halves of MtpTransport (discovery/runner and file operations).

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace quorvix::mtp_detail {

// Writes "[MTP/WPD] <message>" to the startup log.
void log(const QString &message);

// The text form of a JSON value as the transport shows it (a string as it is).
QString jsonText(const QJsonValue &value);
// True only for the JSON value true.
inline bool isTrue(const QJsonValue &value) { return value.isBool() && value.toBool(); }

// A new, empty folder "<prefix><pid>_<n>" in the private temporary folder; FileSystemError
// when none can be made.
QString createStagingFolder(const QString &prefix);
// Replaces path with these bytes through a temporary file beside it (writing in place only
// where the folder refuses new files); FileSystemError on failure.
void writeFileReplacing(const QString &path, const QByteArray &bytes);
void copyFileReplacing(const QString &source, const QString &destination);
// Renames over the destination, copying when a rename cannot cross file systems.
void moveFileReplacing(const QString &source, const QString &destination);
// Creates the parent folders of a file path; FileSystemError on failure.
void createParentFolders(const QString &filePath);

// Removes a folder with its content when the scope ends; failures are ignored.
struct FolderCleanup {
    QString path;
    ~FolderCleanup();
};

} // namespace quorvix::mtp_detail
