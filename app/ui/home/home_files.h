#pragma once

#include "models/device.h"
#include "services/missions/mission_service.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QThreadPool>
#include <QCoro/QCoroTask>

#include <optional>

namespace quorvix {

class HomePageState;

// Local file work shared by the home screen's transfer, download, preview and local
// folder code.
namespace homefiles {

// The workers of the file work in the user's own folders (the local missions folder, its
// KMZs, the staging and support folders): such a folder may lie on a share that stopped
// answering, so the pool is never destroyed and a worker stuck in it cannot hold up the
// exit. Work that may meet such a folder runs through storage_work::onLocalWorker, bounded
// by its progress.
QThreadPool &localFileWorkers();

// "<folder>/<name>": the home screen joins its local paths with "/" on every platform.
QString joinPath(const QString &folder, const QString &name);

// Writes the bytes through a temporary file in the same folder that is then renamed
// over the path, so the path holds the old content or the new one, never a part.
// Throws FileSystemError.
void writeFileAtomically(const QString &path, const QByteArray &bytes);
// Same, and gives the new file this modification time before it is renamed into place.
void writeFileAtomically(const QString &path, const QByteArray &bytes, const QDateTime &modified);

// A local mission file's fingerprint: its modification time (whole seconds) and size. A
// preview rendered for one fingerprint belongs to the file as it was then.
QString fileFingerprint(const QDateTime &modified, qint64 size);

// The whole file; throws FileSystemError.
QByteArray readWholeFile(const QString &path);
// A local KMZ file, whole. A file larger than kKmzMaxFileBytes is refused (FileSystemError)
// before anything of it is read.
QByteArray readKmzFile(const QString &path);
// The same on a local-file worker bounded on the file's folder, so that neither a large file
// nor a share that stopped answering stalls the event loop.
QCoro::Task<QByteArray> readKmzFileInBackground(QString path);

// Moves a file to a name that does not exist yet: "<base><suffix>", else
// "<base>-1<suffix>", "-2", ... Copies when a rename across file systems fails. The
// final path; throws FileSystemError.
QString moveToFreeName(const QString &source, const QString &base, const QString &suffix);

// The folder a local step on path is bounded on: the local missions folder for a path in
// it (a share stops answering as a whole), else the path's own folder. No file call.
QString localStepRoot(const HomePageState &state, const QString &path);

// The device's mission catalogue (missionServiceForDevice), logging "Mission service not
// configured for <type>." when there is none.
MissionService *catalogueOrLog(HomePageState &state, const Device &device);

// A failed operation: "<prefix><error>" in the log and the key's text with {error} in a
// failure snack bar.
void reportFailure(HomePageState &state, const QString &logPrefix, const QString &snackKey, const QString &error);
// Awaits the work and reports its failure as reportFailure does. The end of the state is no
// failure of the work: it passes on.
QCoro::Task<> reportingFailure(HomePageState *state, QCoro::Task<> work, QString logPrefix, QString snackKey);

} // namespace homefiles
} // namespace quorvix
