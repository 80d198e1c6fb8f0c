#pragma once

#include "core/shared_future.h"
#include "models/local_mission.h"
#include "models/mission.h"
#include "ui/models/preview_handle.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSize>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quorvix {

using PreviewFuture = SharedFuture<std::optional<QByteArray>>;

// The rows of a mission list, updated row by row from each new list: rows are matched by
// key, so a changed mission is one changed row, a new one an inserted row, a new order
// moved rows. Views keep their delegates (and the tiles their previews) and their scroll
// position. Preview handles are made on demand, for the rows whose tiles ask.
class MissionListModelBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Moves on with every update of the list, so that built tiles ask their loader again.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    static constexpr QSize kTileSize{120, 90};
    static constexpr int kTileRadius = 10;

    // Every row's relative age ("age"), under the same role number in both models.
    static constexpr int kAgeRole = Qt::UserRole + 100;
    using AgeFormatter = std::function<QString(const QDateTime &modified)>;

    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;
    void setAgeFormatter(AgeFormatter formatter) { m_ageFormatter = std::move(formatter); }
    // Works out the ages again (the clock moved on, the language changed) and announces the
    // rows whose shown age changed, as changed rows.
    void refreshAges();
    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : count(); }
    int revision() const { return m_revision; }
    // The handles that exist now (tests).
    int handleCount() const { return int(m_handles.size()); }
    // For the keyboard: the key of the row `by` rows from the row of `key`, kept inside the
    // list; from no row, the first row's going down and the last row's going up; empty for
    // an empty list. The row of a key, or -1.
    Q_INVOKABLE QString keyBeside(const QString &key, int by) const;
    Q_INVOKABLE int rowOfKey(const QString &key) const { return rowOf(key); }

Q_SIGNALS:
    void countChanged();
    void revisionChanged();

protected:
    // Makes rows equal to next, keyed by key(row), with the fewest row signals.
    template<typename T, typename KeyFn, typename SameFn>
    void syncRows(QList<T> &rows, const QList<T> &next, KeyFn key, SameFn same);
    // The row's handle for this future: the same handle while the future stays the same.
    PreviewHandle *handleFor(const QString &key, const PreviewFuture &future);
    // Drops the handles of rows that went; keys: the row keys now, in row order.
    void finishSync(int countBefore, const QStringList &keys);
    // The row of a key, or -1.
    int rowOf(const QString &key) const { return m_rowOfKey.value(key, -1); }
    virtual QDateTime modifiedAt(int row) const = 0;
    // The age of the row with this key, remembered as shown.
    QString ageOf(const QString &key, const QDateTime &modified) const;

private:
    AgeFormatter m_ageFormatter;
    // The ages handed out, by row key: the rows refreshAges() looks at.
    mutable QHash<QString, QString> m_shownAges;
    QHash<QString, int> m_rowOfKey;
    QStringList m_keys;
    QHash<QString, PreviewHandle *> m_handles;
    int m_revision = 0;
};

// The missions of the selected device, keyed by missionPath.
class DeviceMissionListModel : public MissionListModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the home screen's")
    // At least two different non-empty storage labels: then every labelled row shows its tag.
    Q_PROPERTY(bool showStorageTags READ showStorageTags NOTIFY showStorageTagsChanged)
public:
    enum Role {
        UuidRole = Qt::UserRole + 1,
        MissionPathRole,
        ModifiedRole,
        WaypointTextRole,
        StorageTagRole,
        PreviewAvailableRole,
    };
    using Loader = std::function<PreviewFuture(const Mission &)>;

    using MissionListModelBase::MissionListModelBase;

    int count() const override { return int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool showStorageTags() const { return m_showStorageTags; }
    QDateTime modifiedAt(int row) const override { return m_rows.value(row).modified; }
    const QList<Mission> &missions() const { return m_rows; }

    void setLoader(Loader loader) { m_loader = std::move(loader); }
    void setMissions(const QList<Mission> &missions);
    // The preview of the row with this path; null for an unknown row or one without a preview.
    Q_INVOKABLE quorvix::PreviewHandle *previewFor(const QString &missionPath);

    static bool holdsSeveralStorages(const QList<Mission> &missions);

Q_SIGNALS:
    void showStorageTagsChanged();

private:
    QList<Mission> m_rows;
    Loader m_loader;
    bool m_showStorageTags = false;
};

// The KMZ files of the local folder, keyed by path.
class LocalMissionListModel : public MissionListModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the home screen's")
public:
    enum Role {
        FileNameRole = Qt::UserRole + 1,
        PathRole,
        ModifiedRole,
        WaypointTextRole,
        DirectoryLabelRole,
    };
    using Loader = std::function<PreviewFuture(const LocalMission &)>;

    using MissionListModelBase::MissionListModelBase;

    int count() const override { return int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    QDateTime modifiedAt(int row) const override { return m_rows.value(row).modified; }
    const QList<LocalMission> &missions() const { return m_rows; }

    void setLoader(Loader loader) { m_loader = std::move(loader); }
    void setMissions(const QList<LocalMission> &missions);
    Q_INVOKABLE quorvix::PreviewHandle *previewFor(const QString &path);

private:
    QList<LocalMission> m_rows;
    Loader m_loader;
};

// "-" for an unknown count.
QString waypointCountText(const std::optional<int> &count);

} // namespace quorvix
