/*
 * Puts one mission map item in a Qt Quick window for rendering tests, with small helpers that
 * build mission points and compare pixel colours.
 */
#include "support/map_window.h"

#include <QtTest>

namespace quorvix::test {

MapWindow::MapWindow(const MissionDetailsData &details, QSize size) : m_window(std::make_unique<QQuickWindow>())
{
    m_window->resize(size);
    m_map = new map::MissionMapItem(m_window->contentItem());
    m_map->setSize(size);
    m_map->setDetails(details);
}

MapWindow::~MapWindow()
{
    destroyMap();
}

bool MapWindow::show()
{
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        return false;
    // Exposure alone is not enough: this also waits up to 5000 ms for the map to report its
    // constraints armed. It gives false if the item was destroyed meanwhile.
    return QTest::qWaitFor([this] { return m_map && m_map->constraintsArmed(); }, 5000);
}

QImage MapWindow::grab()
{
    return m_window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

void MapWindow::destroyMap()
{
    // QPointer nulls itself when its object is deleted, so the destructor's later call deletes
    // null.
    delete m_map.data();
}

MissionWaypointPoint waypointAt(double latitude, double longitude, std::optional<double> height)
{
    MissionWaypointPoint point;
    point.latitude = latitude;
    point.longitude = longitude;
    point.height = height;
    return point;
}

MissionPoiPoint poiAt(double latitude, double longitude, const QString &label)
{
    MissionPoiPoint point;
    point.latitude = latitude;
    point.longitude = longitude;
    point.label = label;
    return point;
}

bool closeColour(QRgb actual, QRgb expected, int tolerance)
{
    // Alpha is ignored. E.g. with tolerance 6, red 100 against 106 passes and 107 fails.
    return std::abs(qRed(actual) - qRed(expected)) <= tolerance && std::abs(qGreen(actual) - qGreen(expected)) <= tolerance
        && std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

} // namespace quorvix::test
