/*
 * Tests the device and local mission list models, the preview handles they give to tiles, and the
 * image store and provider behind those handles. Each test feeds lists of Mission values from the
 * helpers below through setMissions and watches the standard QAbstractItemModel signals with
 * QSignalSpy and QAbstractItemModelTester. The checks are that changes arrive as inserts, removes,
 * moves and dataChanged, and never as a reset. Preview tests install a loader that returns
 * PreviewFuture objects, settle them by hand through ManualLoad or PreviewFuture::ready, and check
 * each handle's status, identity and source. PreviewImageStore is one shared instance, so tests
 * either remove the ids they add or compare against a size taken beforehand.
 */
#include "core/clock.h"
#include "l10n/app_localizations.h"
#include "support/home_fakes.h"
#include "support/home_view_window.h"
#include "support/manual_preview_load.h"
#include "support/peak_memory.h"
#include "support/task_helpers.h"
#include "ui/home/home_view_model.h"
#include "ui/models/mission_list_models.h"
#include "ui/models/preview_image_provider.h"
#include "ui/models/preview_image_store.h"

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QtConcurrent/QtConcurrentRun>
#include <QImage>
#include <QPersistentModelIndex>
#include <QtTest>


using namespace quorvix;
using quorvix::test::ManualLoad;

namespace {

// Builds a mission whose uuid and paths all derive from the key: key "a" gives uuid "A",
// missionPath "/w/a.kmz" and previewPath "/w/a.jpg". The time is a fixed base plus modifiedSecs,
// so a larger offset means newer. The preview is marked available, so the loader is asked unless a
// test clears the flag.
Mission mission(const QString &key, qint64 modifiedSecs = 0, std::optional<int> waypoints = {},
                std::optional<QString> storage = {})
{
    Mission m;
    m.uuid = key.toUpper();
    m.missionPath = QStringLiteral("/w/") + key + QStringLiteral(".kmz");
    m.modified = QDateTime::fromSecsSinceEpoch(1'700'000'000 + modifiedSecs);
    m.previewAvailable = true;
    m.previewPath = QStringLiteral("/w/") + key + QStringLiteral(".jpg");
    m.waypointCount = waypoints;
    m.storageLabel = std::move(storage);
    return m;
}

// Makes one mission per character, in order and with equal timestamps: "abc" gives missions a, b
// and c.
QList<Mission> missions(const QString &keys)
{
    QList<Mission> list;
    for (const QChar key : keys)
        list.append(mission(QString(key)));
    return list;
}

// Reads each row's key back from its path: mid(3, 1) skips "/w/" and takes one character, so
// "/w/c.kmz" gives "c". This only works for single-character keys.
QString keysOf(const DeviceMissionListModel &model)
{
    QString keys;
    for (const Mission &m : model.missions())
        keys += m.missionPath.mid(3, 1);
    return keys;
}

// Produces a small solid PNG. Different colours give different bytes, which lets the preview tests
// tell one outcome from another.
QByteArray pngBytes(QColor colour)
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(colour);
    return test::encodePng(image);
}

} // namespace

// The mission list models: updated row by row, never reset; the tiles' preview handles.
class MissionListModelsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Expected values count signals, not rows. "fill" inserts four rows in one rowsInserted, and
    // "abcdef" to "aef" drops the contiguous run b, c, d in one rowsRemoved. "mixed" removes d,
    // inserts x and needs two moves to place e and b.
    void updatesRowByRow_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("moved");
        QTest::newRow("fill") << "" << "abcd" << 1 << 0 << 0;
        QTest::newRow("append") << "abc" << "abcd" << 1 << 0 << 0;
        QTest::newRow("insert in the middle") << "abd" << "abcd" << 1 << 0 << 0;
        QTest::newRow("remove one") << "abcd" << "abd" << 0 << 1 << 0;
        QTest::newRow("remove a run and one") << "abcdef" << "aef" << 0 << 1 << 0;
        QTest::newRow("to the top") << "abcd" << "dabc" << 0 << 0 << 1;
        QTest::newRow("reverse") << "abcd" << "dcba" << 0 << 0 << 3;
        QTest::newRow("mixed") << "abcde" << "eaxcb" << 1 << 1 << 2;
        QTest::newRow("empty") << "abc" << "" << 0 << 1 << 0;
    }

    void updatesRowByRow()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        DeviceMissionListModel model;
        // In QtTest mode, any breach of the model contract found by the tester fails this test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setMissions(missions(before));
        // Persistent indexes taken before the update follow their rows through moves and become
        // invalid when their row is removed.
        QList<QPersistentModelIndex> kept;
        for (int row = 0; row < model.rowCount(); ++row)
            kept.append(QPersistentModelIndex(model.index(row)));
        // Records each row's path now, so that identity can be checked after the update.
        const QStringList keptPaths = [&] {
            QStringList paths;
            for (const auto &index : kept)
                paths.append(index.data(DeviceMissionListModel::MissionPathRole).toString());
            return paths;
        }();
        // The spies are attached after the first setMissions, so only the signals from the second
        // update are counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

        model.setMissions(missions(after));

        QCOMPARE(keysOf(model), after);
        QCOMPARE(resets.count(), 0);
        QTEST(int(inserts.count()), "inserted");
        QTEST(int(removes.count()), "removed");
        QTEST(int(moves.count()), "moved");
        // Missions that only change position must not be reported as changed data.
        QCOMPARE(changes.count(), 0);
        // Every row that stays is still the same row, wherever it went.
        for (qsizetype i = 0; i < kept.size(); ++i) {
            // Rows removed by the update leave invalid indexes, and there is nothing left to
            // compare for them.
            if (!kept[i].isValid())
                continue;
            QCOMPARE(kept[i].data(DeviceMissionListModel::MissionPathRole).toString(), keptPaths[i]);
        }
    }

    // An upsert (a waypoint count arriving, the list re-sorted by time) touches its row only.
    void upsertTouchesItsRowOnly()
    {
        DeviceMissionListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QList<Mission> list{mission(QStringLiteral("a"), 30), mission(QStringLiteral("b"), 20),
                            mission(QStringLiteral("c"), 10)};
        model.setMissions(list);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy count(&model, &MissionListModelBase::countChanged);

        // Same key and same position, so only row 1 differs between the two lists.
        list[1] = list[1].withWaypointCount(12);
        model.setMissions(list);
        QCOMPARE(changes.count(), 1);
        // The first two dataChanged arguments are the top-left and bottom-right indexes. Both must
        // be row 1.
        QCOMPARE(changes.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(changes.first().at(1).toModelIndex().row(), 1);
        QCOMPARE(model.index(1).data(DeviceMissionListModel::WaypointTextRole).toString(), QStringLiteral("12"));
        // A mission without a waypoint count shows "-".
        QCOMPARE(model.index(0).data(DeviceMissionListModel::WaypointTextRole).toString(), QStringLiteral("-"));
        // The row count stays at three, so countChanged must not fire.
        QCOMPARE(count.count(), 0);

        // d has the largest offset (40), so it is the newest and is placed first.
        list.prepend(mission(QStringLiteral("d"), 40));
        model.setMissions(list);
        QCOMPARE(inserts.count(), 1);
        // Argument 1 of rowsInserted is the first inserted row, here 0.
        QCOMPARE(inserts.first().at(1).toInt(), 0);
        QCOMPARE(count.count(), 1);
        // The insertion must not mark any other row as changed, so the count stays at the earlier
        // one.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(resets.count(), 0);
    }

    // The ages move on at the state's minute tick: the rows whose age changed are changed
    // rows (age only), in one run; a new language makes them again.
    void agesMoveOnWithTheClock()
    {
        FakeClock clock;
        // Installs the fake clock so that the state reads fake time and its minute tick follows
        // clock.advance.
        ScopedClock scoped(&clock);
        test::HomeFixture fixture;
        auto state = fixture.makeState();
        state->startRelativeTimeRefresh();
        const QDateTime now = clock.now();
        QList<Mission> rows = missions(QStringLiteral("abc"));
        rows[0].modified = now;
        // 6 min 30 s ago shows "6 min ago". One minute later it becomes "7 min ago", while the
        // 3-day row stays the same. So only rows 0 and 1 change, and they form one contiguous run.
        rows[1].modified = now.addSecs(-6 * 60 - 30);
        rows[2].modified = now.addDays(-3);
        state->deviceMissions = rows;
        // The local row is also modified "now", so its age moves from "now" to "1 min ago" on the
        // same tick.
        state->localMissions = {LocalMission{QStringLiteral("a.kmz"), QStringLiteral("/m/a.kmz"), now, 3, {}}};
        HomeViewModel view;
        view.setState(state.get());
        DeviceMissionListModel &model = *view.deviceMissions();
        QAbstractItemModelTester tester(&model);
        const auto ages = [](const QAbstractItemModel &m) {
            QStringList out;
            for (int row = 0; row < m.rowCount(); ++row)
                out.append(m.index(row, 0).data(MissionListModelBase::kAgeRole).toString());
            return out;
        };
        QCOMPARE(ages(model), (QStringList{"now", "6 min ago", "3 days ago"}));
        QCOMPARE(ages(*view.localMissions()), QStringList{"now"});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        // 59 seconds does not reach the minute tick, so no ages are recomputed yet.
        clock.advance(std::chrono::seconds(59));
        QCOMPARE(changed.count(), 0);
        clock.advance(std::chrono::seconds(1));
        QCOMPARE(ages(model), (QStringList{"1 min ago", "7 min ago", "3 days ago"}));
        QCOMPARE(ages(*view.localMissions()), QStringList{"1 min ago"});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][0].toModelIndex().row(), 0);
        QCOMPARE(changed[0][1].toModelIndex().row(), 1);
        // Argument 2 is the roles list, which must name only the age role.
        QCOMPARE(changed[0][2].value<QList<int>>(), QList<int>{MissionListModelBase::kAgeRole});
        QCOMPARE(reset.count(), 0);

        // Changing the locale does not update the ages by itself; refreshAges renders them again
        // in the new language. The expected text comes from the German "minsAgo" string with value
        // 7.
        fixture.locale.code = QStringLiteral("de");
        view.refreshAges();
        QCOMPARE(ages(model)[1], AppLocalizations(QStringLiteral("de")).tr(QStringLiteral("minsAgo"),
                                                                          {{QStringLiteral("value"), QStringLiteral("7")}}));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(reset.count(), 0);
    }

    // Tags appear only when at least two distinct non-empty storage labels exist. One label next
    // to an empty one hides all tags, while two labels next to an empty one show them, with an
    // empty tag for the unlabelled row.
    void storageTags_data()
    {
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("one storage") << QStringList{"Internal", "Internal"} << QStringList{"", ""};
        QTest::newRow("two storages") << QStringList{"Internal", "SD"} << QStringList{"Internal", "SD"};
        QTest::newRow("one and an empty") << QStringList{"Internal", ""} << QStringList{"", ""};
        QTest::newRow("two and an empty") << QStringList{"Internal", "SD", ""} << QStringList{"Internal", "SD", ""};
        QTest::newRow("none") << QStringList{} << QStringList{};
    }

    void storageTags()
    {
        QFETCH(QStringList, labels);
        QFETCH(QStringList, tags);
        QList<Mission> list;
        for (qsizetype i = 0; i < labels.size(); ++i)
            list.append(mission(QString(QChar(char16_t(u'a' + i))), -i, {}, labels[i]));
        DeviceMissionListModel model;
        model.setMissions(list);
        QStringList shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown.append(model.index(row).data(DeviceMissionListModel::StorageTagRole).toString());
        QCOMPARE(shown, tags);
    }

    // A second storage appearing shows the tags on the rows already there.
    void storageTagsAppearOnExistingRows()
    {
        DeviceMissionListModel model;
        QList<Mission> list{mission(QStringLiteral("a"), 2, {}, QStringLiteral("Internal"))};
        model.setMissions(list);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        list.append(mission(QStringLiteral("b"), 1, {}, QStringLiteral("SD")));
        model.setMissions(list);
        QVERIFY(model.showStorageTags());
        QCOMPARE(model.index(0).data(DeviceMissionListModel::StorageTagRole).toString(), QStringLiteral("Internal"));
        // Exactly one dataChanged is expected: the row already present must be refreshed, because
        // its tag goes from empty to "Internal".
        QCOMPARE(changes.count(), 1);
    }

    // pending -> image, pending -> none, and a replaced future (an overwritten mission) starts
    // again at pending and ends with the new picture.
    void tilePreviews()
    {
        DeviceMissionListModel model;
        QHash<QString, PreviewFuture> futures;
        int loads = 0;
        // The loader counts its calls and returns the future stored under the mission's path. A
        // path not in the hash gets a default-constructed PreviewFuture.
        model.setLoader([&](const Mission &m) {
            ++loads;
            return futures.value(m.missionPath);
        });
        ManualLoad first;
        ManualLoad empty;
        const Mission a = mission(QStringLiteral("a"), 2);
        const Mission b = mission(QStringLiteral("b"), 1);
        Mission c = mission(QStringLiteral("c"), 0);
        // With no preview available, previewFor returns null without asking the loader, which is
        // why loads ends at 2.
        c.previewAvailable = false;
        futures.insert(a.missionPath, first.future);
        futures.insert(b.missionPath, empty.future);
        model.setMissions({a, b, c});

        // QPointer lets the test see the moment this handle is deleted.
        QPointer<PreviewHandle> handleA = model.previewFor(a.missionPath);
        PreviewHandle *handleB = model.previewFor(b.missionPath);
        QVERIFY(handleA && handleB);
        QCOMPARE(model.previewFor(c.missionPath), nullptr);
        QCOMPARE(loads, 2);
        QCOMPARE(handleA->status(), PreviewHandle::Pending);
        QSignalSpy settled(handleA.data(), &PreviewHandle::statusChanged);

        // Bytes settle a handle as Ready and nullopt settles it as Empty; only handleA's spy is
        // checked, for exactly one change.
        first.complete(pngBytes(Qt::red));
        empty.complete(std::nullopt);
        QCOMPARE(settled.count(), 1);
        QCOMPARE(handleA->status(), PreviewHandle::Ready);
        QCOMPARE(handleB->status(), PreviewHandle::Empty);
        const QString oldSource = handleA->source();
        QVERIFY(oldSource.startsWith(QLatin1String("image://preview/")));
        QVERIFY(oldSource.contains(QLatin1String("w=120&h=90&r=10")));

        // Asked again with the same future: the same handle.
        QCOMPARE(model.previewFor(a.missionPath), handleA.data());

        // The cache dropped the entry: the next build gets a new future and starts over.
        ManualLoad replaced;
        // A different future for the same path makes the next previewFor call the loader again and
        // build a new handle.
        futures.insert(a.missionPath, replaced.future);
        PreviewHandle *newHandle = model.previewFor(a.missionPath);
        QVERIFY(newHandle != handleA.data());
        QCOMPARE(newHandle->status(), PreviewHandle::Pending);
        replaced.complete(pngBytes(Qt::blue));
        QCOMPARE(newHandle->status(), PreviewHandle::Ready);
        QVERIFY(newHandle->source() != oldSource);
        // The old handle is not destroyed at once, so QTRY_VERIFY spins the event loop until the
        // QPointer clears.
        QTRY_VERIFY(!handleA);
    }

    // A load held back by a transfer answers with a new finished future at every ask: the
    // same outcome keeps the tile's handle and its picture's source (a replaced handle takes
    // its picture away while the view may still be fetching it); another outcome does not.
    void settledAnswersKeepTheirHandle()
    {
        DeviceMissionListModel model;
        std::optional<QByteArray> answer = pngBytes(Qt::red);
        // Every call returns a new, already finished future that holds the current value of
        // answer.
        model.setLoader([&](const Mission &) { return PreviewFuture::ready(answer); });
        const Mission a = mission(QStringLiteral("a"), 1);
        model.setMissions({a});
        QPointer<PreviewHandle> shown = model.previewFor(a.missionPath);
        QVERIFY(shown);
        QCOMPARE(shown->status(), PreviewHandle::Ready);
        const QString source = shown->source();
        // A new future with the same bytes must keep both the handle and its source.
        QCOMPARE(model.previewFor(a.missionPath), shown.data());
        QCOMPARE(shown->source(), source);

        // Different bytes are a different outcome, so they get a new handle with a new source.
        answer = pngBytes(Qt::blue);
        PreviewHandle *other = model.previewFor(a.missionPath);
        QVERIFY(other != shown.data());
        QCOMPARE(other->status(), PreviewHandle::Ready);
        QVERIFY(other->source() != source);

        // No bytes settles the handle as Empty, and asking again with the same outcome keeps it.
        answer.reset();
        QPointer<PreviewHandle> empty = model.previewFor(a.missionPath);
        QCOMPARE(empty->status(), PreviewHandle::Empty);
        QCOMPARE(model.previewFor(a.missionPath), empty.data());
        // An empty byte array counts as the same Empty outcome, so the handle is kept.
        answer = QByteArray();
        QCOMPARE(model.previewFor(a.missionPath), empty.data());
        // The replaced Ready handle is destroyed later, so the test polls until the QPointer
        // clears.
        QTRY_VERIFY(!shown);
    }

    // Rows that go take their handles (and the stored bytes) with them.
    void handlesGoWithTheirRows()
    {
        DeviceMissionListModel model;
        model.setLoader([](const Mission &) {
            return PreviewFuture::ready(std::optional<QByteArray>(pngBytes(Qt::green)));
        });
        // The store is process-wide and may already hold entries, so only the growth from this
        // baseline is checked.
        const int storedBefore = PreviewImageStore::instance().size();
        model.setMissions(missions(QStringLiteral("abc")));
        for (const Mission &m : model.missions())
            QVERIFY(model.previewFor(m.missionPath));
        // Each of the three handles added its bytes to the store.
        QCOMPARE(PreviewImageStore::instance().size(), storedBefore + 3);
        model.setMissions(missions(QStringLiteral("b")));
        // Only b remains, so the handles for a and c must be gone.
        QCOMPARE(model.handleCount(), 1);
        // Their store entries may be removed later than the rows, so QTRY_COMPARE polls for it.
        QTRY_COMPARE(PreviewImageStore::instance().size(), storedBefore + 1);
    }

    void localRows()
    {
        LocalMissionListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // top has a waypoint count of 0, which must show "0" rather than "-". nested has no count
        // and the directory "x".
        const LocalMission top{QStringLiteral("a.kmz"), QStringLiteral("/m/a.kmz"), {}, 0, {}};
        LocalMission nested{QStringLiteral("b.kmz"), QStringLiteral("/m/x/b.kmz"), {}, {}, QStringLiteral("x")};
        model.setMissions({top, nested});
        QCOMPARE(model.index(0).data(LocalMissionListModel::WaypointTextRole).toString(), QStringLiteral("0"));
        QCOMPARE(model.index(0).data(LocalMissionListModel::DirectoryLabelRole).toString(), QString());
        QCOMPARE(model.index(1).data(LocalMissionListModel::WaypointTextRole).toString(), QStringLiteral("-"));
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // Only nested changes, so one dataChanged for row 1 is expected.
        nested.waypointCount = 9;
        model.setMissions({top, nested});
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(resets.count(), 0);
    }

    // The provider covers the box, crops and rounds the corners.
    void providerRoundsAndCovers()
    {
        // A 4:1 image is drawn into a 4:3 box, so covering the box means cropping the sides.
        QImage wide(400, 100, QImage::Format_RGB32);
        wide.fill(Qt::red);
        const QString id = PreviewImageStore::instance().add(test::encodePng(wide));
        // The requested size of 240 x 180 is twice the w and h in the query, and the output takes
        // the requested size.
        const QImage out = PreviewImageProvider::render(id + QStringLiteral("?w=120&h=90&r=10"), QSize(240, 180));
        PreviewImageStore::instance().remove(id);
        QCOMPARE(out.size(), QSize(240, 180));
        // The corner pixel is fully transparent because of the rounded corners.
        QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
        QCOMPARE(QColor(out.pixel(120, 90)), QColor(Qt::red));
        // A pixel two columns in from the left edge is still red, so the image fills the full
        // width rather than being letterboxed.
        QCOMPARE(QColor(out.pixel(2, 90)), QColor(Qt::red));
        // Once the id is removed from the store, rendering it yields a null image.
        QVERIFY(PreviewImageProvider::render(id, QSize(10, 10)).isNull());
    }

    // Twenty 5600 x 5600 previews drawn as tiles at once, as the list's workers draw them:
    // each is decoded near the tile's size, not whole (125 MB each) before scaling.
    void largePreviewsDecodeAtTheTileSize()
    {
        // A full decode is 5600 × 5600 × 4 bytes, about 125 MB per image.
        QByteArray jpeg;
        {
            QImage big(5600, 5600, QImage::Format_RGB32);
            big.fill(QColor(40, 120, 200));
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(big.save(&buffer, "JPEG", 80));
        }
        QStringList ids;
        // Adds the same bytes twenty times, each under its own id.
        for (int i = 0; i < 20; ++i)
            ids << PreviewImageStore::instance().add(jpeg);
        // resetPeakMemory reports whether the platform can measure peak memory, and the check
        // below depends on it.
        const bool measured = test::resetPeakMemory();
        const double before = test::peakMemoryMiB();
        QList<QFuture<QImage>> tiles;
        for (const QString &id : std::as_const(ids))
            tiles << QtConcurrent::run([id] { return PreviewImageProvider::render(id + "?w=120&h=90&r=10", QSize(240, 180)); });
        for (QFuture<QImage> &tile : tiles) {
            const QImage image = tile.result();
            QCOMPARE(image.size(), QSize(240, 180));
            // A blue channel above 150 shows that the fill colour (blue 200) survived JPEG
            // encoding and scaling.
            QCOMPARE(QColor(image.pixel(120, 90)).blue() > 150, true);
        }
        const double peak = test::peakMemoryMiB() - before;
        for (const QString &id : std::as_const(ids))
            PreviewImageStore::instance().remove(id);
        // Twenty full decodes would need about 2.4 GiB, so a 200 MiB peak shows each image was
        // decoded near tile size. The check is skipped when memory can't be measured or in
        // sanitized builds.
        if (measured && !test::kSanitizedBuild)
            QVERIFY2(peak < 200, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
        // The details dialog's box: decoded to fit it.
        QCOMPARE(PreviewImageProvider::decodeScaled(jpeg, QSize(360, 240), Qt::KeepAspectRatio).size(), QSize(240, 240));
    }
};

// Runs with a QCoreApplication event loop, which the QTRY macros spin while they wait.
QTEST_GUILESS_MAIN(MissionListModelsTest)
#include "tst_mission_list_models.moc"
