#pragma once

// Uploads to a device never write the mission file itself: they go to a hidden sibling in
// the target's folder, ".quorvix-upload-<pid>-<n>.<ext>", which is renamed over the target
// once its size is confirmed. A sibling of a process that is no running instance of this
// program is a leftover of a run that ended mid-upload; another running instance's sibling
// may be in the middle of its upload and stays. Where this process marks its uploads under
// way (InFlight), its own sibling whose upload has ended is a leftover too: one whose removal
// failed, the device gone at the time.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvix::upload_sibling {

// ".quorvix-upload-": every sibling's name begins with it.
QString namePrefix();
// ".quorvix-upload-<pid>-": the names of this process's siblings begin with it.
QString ownNamePrefix();
// The name prefixes of the siblings a running instance may be writing: this process's
// first, then every other running instance's.
QStringList runningNamePrefixes();
// The same for these other running instances; absent (cannot tell): every sibling's.
QStringList runningNamePrefixes(const std::optional<QList<qint64>> &otherInstances);
// A fresh sibling name for a device path "<folder>/<name>.<ext>": "<folder>/.quorvix-upload-<pid>-<n>.<ext>".
QString pathFor(const QString &remotePath);
// Whether a file name in a folder is a sibling that an ended run left, given
// runningNamePrefixes().
bool isLeftover(const QString &fileName, const QStringList &runningPrefixes);
// Whether a file name is a sibling of this process that no upload under way holds.
bool isEndedOwnUpload(const QString &fileName);

// Marks this process's sibling at a device path as under way, from before its first byte
// until the upload has ended, so that no other upload takes it for a leftover.
class InFlight {
public:
    explicit InFlight(const QString &siblingPath);
    ~InFlight();
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    QString m_name;
};

} // namespace quorvix::upload_sibling
