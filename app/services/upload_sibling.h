#pragma once

// Uploads to a device never write the mission file itself: they go to a hidden sibling in
// the target's folder, ".quorvix-upload-<pid>-<n>.<ext>", which is renamed over the target
// once its size is confirmed. A sibling of another run is a leftover of a run that ended
// mid-upload (no two runs upload into one folder at once).

#include <QString>

namespace quorvix::upload_sibling {

// ".quorvix-upload-": every sibling's name begins with it.
QString namePrefix();
// ".quorvix-upload-<pid>-": the names of this process's siblings begin with it.
QString ownNamePrefix();
// A fresh sibling name for a device path "<folder>/<name>.<ext>": "<folder>/.quorvix-upload-<pid>-<n>.<ext>".
QString pathFor(const QString &remotePath);
// Whether a file name in a folder is a sibling that another run left.
bool isLeftover(const QString &fileName);

} // namespace quorvix::upload_sibling
