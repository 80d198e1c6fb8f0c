/*
 * Keeps two QML list models, one of device missions and one of local mission files, in step with
 * each new list handed to setMissions(). syncRows() turns the old and new lists into runs of
 * removals, insertions, single-row moves and per-row change signals, keyed by the mission's path,
 * so rows that stay keep their delegates. finishSync() must follow each sync: it rebuilds the
 * key-to-row index and drops the preview handles and remembered ages of keys that went. Preview
 * handles and the last age text shown are cached per key, and refreshAges() signals only the rows
 * whose age text has since changed.
 */
#include "ui/models/mission_list_models.h"

#include <QQmlEngine>

#include <algorithm>

namespace quorvix {

namespace {

// Missions with the same key that differ in any of these fields make syncRows() replace the row
// and emit dataChanged for it.
bool sameMission(const Mission &a, const Mission &b)
{
    return a.uuid == b.uuid && a.missionPath == b.missionPath && a.previewPath == b.previewPath &&
           a.modified == b.modified && a.previewAvailable == b.previewAvailable && a.waypointCount == b.waypointCount &&
           a.storageLabel == b.storageLabel;
}

bool sameLocalMission(const LocalMission &a, const LocalMission &b)
{
    return a.fileName == b.fileName && a.path == b.path && a.modified == b.modified &&
           a.waypointCount == b.waypointCount && a.directoryLabel == b.directoryLabel;
}

} // namespace

QString waypointCountText(const std::optional<int> &count)
{
    // An unknown count shows as a dash.
    return count ? QString::number(*count) : QStringLiteral("-");
}

template<typename T, typename KeyFn, typename SameFn>
void MissionListModelBase::syncRows(QList<T> &rows, const QList<T> &next, KeyFn key, SameFn same)
{
    QSet<QString> nextKeys;
    nextKeys.reserve(next.size());
    for (const T &row : next)
        nextKeys.insert(key(row));

    // Rows that went, in runs from the bottom.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        // i walks back over a whole run of rows missing from next, so each run is removed with one
        // begin/end pair. Working from the bottom keeps the indexes of the rows still to be
        // checked valid.
        if (nextKeys.contains(key(rows[i])))
            continue;
        const qsizetype last = i;
        while (i > 0 && !nextKeys.contains(key(rows[i - 1])))
            --i;
        beginRemoveRows(QModelIndex(), int(i), int(last));
        rows.remove(i, last - i + 1);
        endRemoveRows();
    }

    QSet<QString> present;
    present.reserve(rows.size());
    for (const T &row : rows)
        present.insert(key(row));

    // After step i, rows[0..i] hold the keys of next[0..i] in order, so a new key goes in at i and
    // a present one is found after i. Example: with rows [A,B,C] and next [C,A,D], B is removed
    // above, C moves from 1 to 0, A then sits at 1, and D is inserted at 2.
    for (qsizetype i = 0; i < next.size(); ++i) {
        const QString k = key(next[i]);
        if (!present.contains(k)) {
            // A run of new rows goes in at once.
            qsizetype end = i + 1;
            while (end < next.size() && !present.contains(key(next[end])))
                ++end;
            beginInsertRows(QModelIndex(), int(i), int(end - 1));
            for (qsizetype n = i; n < end; ++n) {
                rows.insert(n, next[n]);
                present.insert(key(next[n]));
            }
            endInsertRows();
            i = end - 1;
            continue;
        }
        if (i >= rows.size() || key(rows[i]) != k) {
            // The row searched for lies after i, so the destination i is outside the moved range,
            // as beginMoveRows requires.
            qsizetype from = i + 1;
            while (from < rows.size() && key(rows[from]) != k)
                ++from;
            if (from >= rows.size())
                continue; // a repeated key in next: its first row stands for it
            beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(i));
            rows.move(from, i);
            endMoveRows();
        }
        if (!same(rows[i], next[i])) {
            rows[i] = next[i];
            const QModelIndex changed = index(int(i));
            Q_EMIT dataChanged(changed, changed);
        }
    }
    // Drops any rows left beyond the length of next.
    if (rows.size() > next.size()) {
        beginRemoveRows(QModelIndex(), int(next.size()), int(rows.size() - 1));
        rows.remove(next.size(), rows.size() - next.size());
        endRemoveRows();
    }
}

PreviewHandle *MissionListModelBase::handleFor(const QString &key, const PreviewFuture &future)
{
    // operator[] adds an empty slot for a new key, filled below.
    PreviewHandle *&handle = m_handles[key];
    // A held-back load answers with a new settled future at every ask: the same picture
    // keeps its handle, so the tile's image is not dropped while it is being drawn.
    if (handle && (handle->follows(future) || handle->showsOutcomeOf(future)))
        return handle;
    if (handle)
        handle->deleteLater();
    handle = new PreviewHandle(future, kTileSize, kTileRadius, this);
    // CppOwnership keeps the QML engine's garbage collector from deleting a handle that this model
    // maps and deletes itself.
    QQmlEngine::setObjectOwnership(handle, QQmlEngine::CppOwnership);
    return handle;
}

QString MissionListModelBase::ageOf(const QString &key, const QDateTime &modified) const
{
    // Without a formatter the age is empty. The text is remembered per key, even from this const
    // method, so refreshAges() checks only rows that QML has read.
    QString age = m_ageFormatter ? m_ageFormatter(modified) : QString();
    m_shownAges.insert(key, age);
    return age;
}

void MissionListModelBase::refreshAges()
{
    if (!m_ageFormatter)
        return;
    QList<int> changed;
    for (auto it = m_shownAges.begin(); it != m_shownAges.end(); ++it) {
        const int row = rowOf(it.key());
        // Keys whose row is gone are skipped here; finishSync() prunes them.
        if (row < 0)
            continue;
        QString age = m_ageFormatter(modifiedAt(row));
        if (age == it.value())
            continue;
        it.value() = std::move(age);
        changed.append(row);
    }
    // Example: if rows 5, 2 and 3 changed, sorting gives 2, 3, 5, which emits one signal for rows
    // 2 to 3 and one for row 5, each with only kAgeRole.
    std::sort(changed.begin(), changed.end());
    // One signal per run of neighbouring rows.
    for (qsizetype i = 0; i < changed.size();) {
        qsizetype end = i;
        while (end + 1 < changed.size() && changed[end + 1] == changed[end] + 1)
            ++end;
        Q_EMIT dataChanged(index(changed[i]), index(changed[end]), {kAgeRole});
        i = end + 1;
    }
}

QString MissionListModelBase::keyBeside(const QString &key, int by) const
{
    if (m_keys.isEmpty())
        return {};
    const int row = rowOf(key);
    const qsizetype last = m_keys.size() - 1;
    // An unknown key starts at the first row when by is positive and at the last otherwise. A
    // known key's row is clamped to the ends: with 4 keys, row 3 and by = 1 give the last key
    // again.
    const qsizetype next = row < 0 ? (by > 0 ? 0 : last) : std::clamp<qsizetype>(qsizetype(row) + by, 0, last);
    return m_keys[next];
}

void MissionListModelBase::finishSync(int countBefore, const QStringList &keys)
{
    m_keys = keys;
    m_rowOfKey.clear();
    m_rowOfKey.reserve(keys.size());
    for (qsizetype row = 0; row < keys.size(); ++row)
        m_rowOfKey.insert(keys[row], int(row));
    // Ages and handles of keys no longer listed are dropped. Handles are deleted later because QML
    // may still hold them.
    for (auto it = m_shownAges.begin(); it != m_shownAges.end();) {
        if (m_rowOfKey.contains(it.key()))
            ++it;
        else
            it = m_shownAges.erase(it);
    }
    for (auto it = m_handles.begin(); it != m_handles.end();) {
        if (m_rowOfKey.contains(it.key())) {
            ++it;
            continue;
        }
        it.value()->deleteLater();
        it = m_handles.erase(it);
    }
    // countChanged fires only when the count differs, but revision rises on every sync, even one
    // that changed nothing.
    if (count() != countBefore)
        Q_EMIT countChanged();
    ++m_revision;
    Q_EMIT revisionChanged();
}

bool DeviceMissionListModel::holdsSeveralStorages(const QList<Mission> &missions)
{
    // Missions without a storage label are ignored, so the result is true only when two labelled
    // missions name different storages.
    std::optional<QString> first;
    for (const Mission &mission : missions) {
        if (!mission.hasStorageLabel())
            continue;
        if (!first)
            first = *mission.storageLabel;
        else if (*first != *mission.storageLabel)
            return true;
    }
    return false;
}

void DeviceMissionListModel::setMissions(const QList<Mission> &missions)
{
    const int before = count();
    syncRows(m_rows, missions, [](const Mission &m) { return m.missionPath; }, sameMission);
    const bool tags = holdsSeveralStorages(m_rows);
    // When tags switch on or off, StorageTagRole is signalled for every row, since data() consults
    // m_showStorageTags for all of them.
    if (tags != m_showStorageTags) {
        m_showStorageTags = tags;
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(count() - 1), {StorageTagRole});
        Q_EMIT showStorageTagsChanged();
    }
    QStringList keys;
    keys.reserve(m_rows.size());
    for (const Mission &mission : m_rows)
        keys.append(mission.missionPath);
    finishSync(before, keys);
}

PreviewHandle *DeviceMissionListModel::previewFor(const QString &missionPath)
{
    const int row = rowOf(missionPath);
    // Returns no handle without a row, an available preview or a loader. The loader is called
    // again at every ask, and handleFor() decides whether its future keeps the existing handle.
    if (row < 0 || !m_rows[row].previewAvailable || !m_loader)
        return nullptr;
    return handleFor(missionPath, m_loader(m_rows[row]));
}

QVariant DeviceMissionListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Mission &mission = m_rows[index.row()];
    switch (role) {
    // DisplayRole shows the uuid.
    case Qt::DisplayRole:
    case UuidRole:
        return mission.uuid;
    case MissionPathRole:
        return mission.missionPath;
    case ModifiedRole:
        return mission.modified;
    case kAgeRole:
        return ageOf(mission.missionPath, mission.modified);
    case WaypointTextRole:
        return waypointCountText(mission.waypointCount);
    case StorageTagRole:
        // A label is shown only while the list spans several storages.
        return m_showStorageTags && mission.hasStorageLabel() ? *mission.storageLabel : QString();
    case PreviewAvailableRole:
        return mission.previewAvailable;
    }
    return {};
}

QHash<int, QByteArray> DeviceMissionListModel::roleNames() const
{
    return {{UuidRole, "uuid"},
            {MissionPathRole, "missionPath"},
            {ModifiedRole, "modified"},
            {kAgeRole, "age"},
            {WaypointTextRole, "waypointText"},
            {StorageTagRole, "storageTag"},
            {PreviewAvailableRole, "previewAvailable"}};
}

void LocalMissionListModel::setMissions(const QList<LocalMission> &missions)
{
    const int before = count();
    syncRows(m_rows, missions, [](const LocalMission &m) { return m.path; }, sameLocalMission);
    QStringList keys;
    keys.reserve(m_rows.size());
    for (const LocalMission &mission : m_rows)
        keys.append(mission.path);
    finishSync(before, keys);
}

PreviewHandle *LocalMissionListModel::previewFor(const QString &path)
{
    const int row = rowOf(path);
    // Returns no handle for an unknown path or without a loader.
    return row >= 0 && m_loader ? handleFor(path, m_loader(m_rows[row])) : nullptr;
}

QVariant LocalMissionListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const LocalMission &mission = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole:
        return mission.fileName;
    case PathRole:
        return mission.path;
    case ModifiedRole:
        return mission.modified;
    case kAgeRole:
        return ageOf(mission.path, mission.modified);
    case WaypointTextRole:
        return waypointCountText(mission.waypointCount);
    case DirectoryLabelRole:
        // An absent label reads as an empty string.
        return mission.directoryLabel.value_or(QString());
    }
    return {};
}

QHash<int, QByteArray> LocalMissionListModel::roleNames() const
{
    return {{FileNameRole, "fileName"},
            {PathRole, "path"},
            {ModifiedRole, "modified"},
            {kAgeRole, "age"},
            {WaypointTextRole, "waypointText"},
            {DirectoryLabelRole, "directoryLabel"}};
}

} // namespace quorvix
