#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Pure functions over adb: the device-shell command texts and the readers of adb's output.
namespace quorvix::adb {

// The lines of an output, trimmed, the empty ones left out.
QStringList trimmedLines(const QString &output);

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
