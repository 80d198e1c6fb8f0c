#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <ctime>

namespace quorvix::test {

// Writes KMZ fixtures with libzip, independently of the application's own writer.
class KmzBuilder {
public:
    // 2024-01-02 03:04:06 UTC: an even second, exact in DOS time.
    static constexpr std::time_t kFixedTime = 1704164646;

    struct Entry {
        QString name;
        QByteArray content;
        bool stored = false;      // kept uncompressed instead of deflated
        quint32 unixMode = 0100644;
        std::time_t mtime = kFixedTime;
    };

    KmzBuilder &add(const QString &name, const QByteArray &content);
    KmzBuilder &addStored(const QString &name, const QByteArray &content);
    KmzBuilder &addFolder(const QString &name);
    KmzBuilder &add(Entry entry);
    QByteArray build() const;

    // A KMZ with the route under "wpmz/waylines.wpml" and a template.
    static QByteArray mission(const QByteArray &waylines, const QByteArray &templateKml = templateWithAuthor("DJI Fly"));

    // A waylines document around the given placemarks.
    static QByteArray waylines(const QByteArray &placemarks);
    // "<Placemark><Point><coordinates>tuple</coordinates></Point>extra</Placemark>".
    static QByteArray placemark(const QByteArray &tuple, const QByteArray &extra = {});
    // A towardpoi heading parameter; poiIndex < 0 leaves the index out.
    static QByteArray headingTowardPoi(const QByteArray &latLonHeight, int poiIndex = -1);
    // A route of `count` waypoints spread over a few kilometres.
    static QByteArray routeOf(int count, double startLon = 8.0, double startLat = 47.0);
    static QByteArray templateWithAuthor(const QByteArray &author);

    // Missions at and beyond the readers' limits, as whole waylines documents:
    // a survey as a planner writes it, about 1 KB a waypoint (point, index, height, speed,
    // heading and turn parameters, indented);
    static QByteArray surveyRoute(int waypoints);
    // `bytes` of "<a/>" lines in a route without placemarks;
    static QByteArray denseRoute(qint64 bytes);
    // `depth` placemarks nested in one another around `inner` plain ones, each inner one
    // with a towardpoi heading point.
    static QByteArray nestedPlacemarksRoute(int depth, int inner);

    // The archive with the first entry's uncompressed size or CRC set to the value in
    // both its local and its central header.
    static QByteArray withDeclaredSize(QByteArray kmz, quint32 size);
    static QByteArray withCrc(QByteArray kmz, quint32 crc);

private:
    QList<Entry> m_entries;
};

} // namespace quorvix::test
