#pragma once

#include "models/mission_details.h"
#include "ui/map/mission_map_item.h"

#include <QImage>
#include <QPointer>
#include <QQuickWindow>

#include <memory>

namespace quorvix::test {

// A window holding one mission map that fills it.
class MapWindow {
public:
    explicit MapWindow(const MissionDetailsData &details, QSize size = QSize(800, 600));
    ~MapWindow();

    map::MissionMapItem *map() const { return m_map; }
    QQuickWindow &window() { return *m_window; }
    // Shows the window and waits for the fit and its constraints.
    bool show();
    QImage grab();
    // The map item is destroyed; the window stays.
    void destroyMap();

private:
    std::unique_ptr<QQuickWindow> m_window;
    QPointer<map::MissionMapItem> m_map;
};

MissionWaypointPoint waypointAt(double latitude, double longitude, std::optional<double> height = 30.0);
MissionPoiPoint poiAt(double latitude, double longitude, const QString &label);
// Colours equal within a small tolerance per channel (antialiasing, resampling).
bool closeColour(QRgb actual, QRgb expected, int tolerance = 6);

} // namespace quorvix::test
