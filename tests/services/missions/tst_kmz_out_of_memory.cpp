// The mission readers never throw: an allocation failure while reading reads as "not
// valid". Every operator new above a threshold fails while armed.
#include "services/missions/kmz_mission_details_parser.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "support/kmz_builder.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failNewAbove{0};

void *allocate(std::size_t size)
{
    const std::size_t limit = failNewAbove.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit)
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Arms the failure for one scope.
struct FailLargeAllocations {
    FailLargeAllocations() { failNewAbove = 256 * 1024; }
    ~FailLargeAllocations() { failNewAbove = 0; }
};

} // namespace

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

using namespace quorvix;
using quorvix::test::KmzBuilder;

class TestKmzOutOfMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readersAnswerNotValid();
};

void TestKmzOutOfMemory::readersAnswerNotValid()
{
    // One placemark whose coordinates text is larger than the threshold and, split by an
    // element, has to be joined.
    const QByteArray route =
        KmzBuilder::waylines(KmzBuilder::placemark(QByteArray("8.1,47.1 ").repeated(40000) + "<b/>8.2,47.2"));
    const QByteArray kmz = KmzBuilder::mission(
        route, KmzBuilder::templateWithAuthor(QByteArray("DJI Fly ").repeated(64 * 1024)));
    QCOMPARE(KmzWaypointParser::countWaypoints(kmz), std::optional<int>(40001));

    FailLargeAllocations failing;
    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QVERIFY(!inspection.valid);
    QVERIFY(!inspection.waypointCount);
    QVERIFY(!KmzWaypointParser::countWaypoints(kmz));
    QVERIFY(!KmzWaypointParser::parseWaypointsFromWpml(route));
    QVERIFY(!KmzMissionDetailsParser::parse(kmz));
    QVERIFY(!KmzMissionDetailsParser::parseWpmlXml(route));
    // The template reader keeps its text in Qt containers; it only must not throw.
    KmzMissionRewriter::readTemplateAuthor(kmz);
}

QTEST_GUILESS_MAIN(TestKmzOutOfMemory)
#include "tst_kmz_out_of_memory.moc"
