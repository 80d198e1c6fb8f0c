#pragma once

#include "core/clock.h"
#include "models/mission_details.h"
#include "ui/map/map_camera.h"
#include "ui/map/map_pins.h"

#include <QColor>
#include <QImage>
#include <QPolygonF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace quorvix::map {

class TileProvider;

// The mission details map: raster tiles, the route drawn leg by leg, a pin per waypoint
// and per point of interest, and the attribution, painted with QPainter. It fits the
// mission once when it is first shown, then keeps the camera near it. Tiles are asked for
// on the GUI thread (updatePolish); paint() only reads what that prepared.
class MissionMapItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A MissionDetailsData.
    Q_PROPERTY(QVariant details READ detailsVariant WRITE setDetailsVariant NOTIFY detailsChanged)
    Q_PROPERTY(int waypointCount READ waypointCount NOTIFY detailsChanged)
    Q_PROPERTY(int poiCount READ poiCount NOTIFY detailsChanged)
    Q_PROPERTY(double zoom READ zoom NOTIFY cameraChanged)
    Q_PROPERTY(double centerLatitude READ centerLatitude NOTIFY cameraChanged)
    Q_PROPERTY(double centerLongitude READ centerLongitude NOTIFY cameraChanged)
    Q_PROPERTY(bool fitDone READ fitDone NOTIFY fitDoneChanged)
    Q_PROPERTY(bool constraintsArmed READ constraintsArmed NOTIFY constraintsArmedChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
public:
    static constexpr double kInitialZoom = 14;
    static constexpr double kFitPadding = 10;
    static constexpr std::chrono::milliseconds kPostOpenRefreshDelay{220};
    static constexpr double kWheelZoomPerNotch = 0.5;
    // How far the route-and-pins layer reaches beyond the view, in pixels.
    static constexpr double kLayerMargin = 192;
    // Pins drawn per frame of a shown map: a mission with many opens at once, its pins
    // filling in over the next frames.
    static constexpr int kPinSpritesPerFrame = 32;

    explicit MissionMapItem(QQuickItem *parent = nullptr);
    ~MissionMapItem() override;

    const MissionDetailsData &details() const { return m_details; }
    void setDetails(const MissionDetailsData &details);
    QVariant detailsVariant() const { return QVariant::fromValue(m_details); }
    void setDetailsVariant(const QVariant &details);
    int waypointCount() const { return int(m_details.waypoints.size()); }
    int poiCount() const { return int(m_details.pois.size()); }

    const MapCamera &camera() const { return m_camera; }
    double zoom() const { return m_camera.zoom(); }
    double centerLatitude() const { return m_camera.centre().latitude; }
    double centerLongitude() const { return m_camera.centre().longitude; }
    // The box of the first view: the view points' bounds.
    ViewBox missionBox() const { return m_box; }
    bool fitDone() const { return m_fitDone; }
    bool constraintsArmed() const { return m_constraints.has_value(); }
    const std::optional<PostFitConstraints> &constraints() const { return m_constraints; }

    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);

    // Camera moves; once the fit is made they stay inside its constraints.
    Q_INVOKABLE void moveCamera(double latitude, double longitude, double zoom);
    Q_INVOKABLE void zoomAround(qreal x, qreal y, double zoom);
    Q_INVOKABLE void panBy(qreal dx, qreal dy);
    Q_INVOKABLE QPointF toScreen(double latitude, double longitude) const;
    // Fits the camera to missionBox() once; called when the map is first shown.
    Q_INVOKABLE void fitMissionBounds();

    // The GUI-thread half of a frame: visible tiles asked for and gathered, pins drawn.
    void prepareFrame();
    void paint(QPainter *painter) override;

    TileProvider *tileProvider() const { return m_tiles.get(); }
    // Tiles drawn by the last prepared frame (cached ones and stand-ins from lower zooms).
    int preparedTileCount() const { return int(m_frameTiles.size()); }
    // Pins near the view whose sprites a later frame draws.
    bool pinsPending() const { return m_pinsPending; }

Q_SIGNALS:
    void ready();
    void detailsChanged();
    void cameraChanged();
    void fitDoneChanged();
    void constraintsArmedChanged();
    void backgroundColorChanged();
    void radiusChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void componentComplete() override;
    void updatePolish() override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseUngrabEvent() override;
    void wheelEvent(QWheelEvent *event) override;
    void touchEvent(QTouchEvent *event) override;
    void touchUngrabEvent() override;

private:
    struct TileDraw {
        QRectF target;
        QImage image;
        QRectF source;
    };
    struct Pin {
        PointD world;
        PinSprite sprite;
    };
    struct VelocitySample {
        qint64 ms;
        QPointF position;
    };

    void applyCamera(MapCamera camera);
    void changed();
    bool isShown() const;
    void maybeReady();
    void afterNextFrame(std::function<void()> fn);
    void armConstraints();
    void schedulePostOpenMapRefresh();
    void runPostOpenRefresh();
    // Draws the missing sprites of pins near the view while `budget` lasts (counted down);
    // true when some were left for a later frame.
    bool preparePins(QList<Pin> &pins, bool waypoints, qreal dpr, int &budget);
    void renderLayer(const MapCamera::WorldTransform &transform);

    void beginDrag(QPointF position);
    void dragTo(QPointF position);
    void endDrag(bool fling);
    void startFling(QPointF velocity);
    void flingStep(qint64 lastMs);
    void stopFling();

    MissionDetailsData m_details;
    ViewBox m_box;
    QList<PointD> m_routeWorld;
    // Leg i runs from m_routeWorld[m_legStarts[i]] to m_routeWorld[m_legStarts[i + 1]].
    QList<qsizetype> m_legStarts;
    QList<QRectF> m_legBounds;
    QList<Pin> m_waypointPins;
    QList<Pin> m_poiPins;
    PinSprite m_attribution;
    qreal m_spriteDpr = 0;
    bool m_pinsPending = false;
    bool m_morePinsScheduled = false;

    MapCamera m_camera;
    std::optional<PostFitConstraints> m_constraints;
    bool m_readyEmitted = false;
    bool m_fitDone = false;
    bool m_postOpenRefreshScheduled = false;
    TimerHandle m_refreshTimer;

    std::unique_ptr<TileProvider> m_tiles;
    QList<TileDraw> m_frameTiles;
    bool m_scaledTiles = false;
    QPolygonF m_legBuffer;
    // The route and the pins, drawn around the view by the render thread in paint().
    struct Layer {
        QImage image;
        MapCamera::WorldTransform transform{0, 0, 0};
        QSizeF size;
        qreal dpr = 0;
        quint64 generation = 0;
    } m_layer;
    bool m_layerUsed = false;
    // Raised when what the layer shows changes (details, sprites).
    quint64 m_overlayGeneration = 1;

    QColor m_background{0x3a, 0x3a, 0x3e};
    qreal m_radius = 0;

    bool m_dragging = false;
    QPointF m_lastDragPosition;
    QList<VelocitySample> m_samples;
    QPointF m_flingVelocity;
    TimerHandle m_flingTimer;
    bool m_pinching = false;
    double m_pinchStartDistance = 1;
    double m_pinchStartZoom = 0;
    QPointF m_touchStart;
    bool m_touchMoved = false;
    qint64 m_lastTapMs = -1;
    QPointF m_lastTapPosition;
};

} // namespace quorvix::map
