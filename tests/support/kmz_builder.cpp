/*
 * Assembles ZIP archives in memory with libzip from a list of entries, and writes the waylines and
 * template XML that go inside them. The add methods append entries in order, and build() writes
 * every entry into a growable buffer source, then reads the finished archive back out. The static
 * helpers nest: placemark() and headingTowardPoi() feed the route makers, which wrap their
 * placemarks with waylines(), and mission() packs a route and a template into an archive.
 * withDeclaredSize() and withCrc() patch a built archive's bytes afterwards.
 */
#include "support/kmz_builder.h"

#include <zip.h>

#include <list>
#include <stdexcept>

namespace quorvix::test {

KmzBuilder &KmzBuilder::add(const QString &name, const QByteArray &content)
{
    return add(Entry{name, content});
}

KmzBuilder &KmzBuilder::addStored(const QString &name, const QByteArray &content)
{
    Entry entry{name, content};
    entry.stored = true;
    return add(entry);
}

KmzBuilder &KmzBuilder::addFolder(const QString &name)
{
    // Adds a trailing slash when missing, so "a" and "a/" give the same folder entry; mode 040755
    // marks a directory.
    Entry entry{name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/'), {}};
    entry.unixMode = 040755;
    return add(entry);
}

KmzBuilder &KmzBuilder::add(Entry entry)
{
    m_entries.append(std::move(entry));
    return *this;
}

QByteArray KmzBuilder::build() const
{
    zip_error_t error;
    zip_error_init(&error);
    // An empty, growable buffer source. zip_source_keep keeps it alive past zip_close, so the
    // finished bytes can still be read.
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t *zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!zip)
        throw std::runtime_error("kmz builder: cannot open");
    // libzip reads each buffer given with freep 0 only at zip_close. The list therefore holds
    // every content until then, and a std::list never moves its elements.
    std::list<QByteArray> kept;
    for (const Entry &entry : m_entries) {
        kept.push_back(entry.content);
        zip_source_t *source = zip_source_buffer(zip, kept.back().constData(), zip_uint64_t(kept.back().size()), 0);
        const zip_int64_t index = zip_file_add(zip, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            throw std::runtime_error("kmz builder: cannot add");
        const auto i = zip_uint64_t(index);
        // Names ending in '/' are always stored, whatever `stored` says.
        zip_set_file_compression(zip, i, entry.stored || entry.name.endsWith(QLatin1Char('/')) ? ZIP_CM_STORE
                                                                                             : ZIP_CM_DEFLATE,
                                 0);
        // The upper 16 bits of the external attributes hold the Unix mode when the host system is
        // Unix.
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(entry.unixMode) << 16);
        zip_file_set_mtime(zip, i, entry.mtime, 0);
    }
    if (zip_close(zip) != 0)
        throw std::runtime_error("kmz builder: cannot close");
    // After zip_close, the buffer source holds the whole archive; its size is found by seeking to
    // the end.
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    qsizetype filled = 0;
    // Loops because one read may return fewer bytes; zero or an error throws.
    while (filled < out.size()) {
        const zip_int64_t n = zip_source_read(buffer, out.data() + filled, zip_uint64_t(out.size() - filled));
        if (n <= 0)
            throw std::runtime_error("kmz builder: cannot read back");
        filled += qsizetype(n);
    }
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

QByteArray KmzBuilder::mission(const QByteArray &waylinesXml, const QByteArray &templateKml)
{
    // The template is added first, so it is the archive's first entry, the one withDeclaredSize()
    // and withCrc() patch.
    return KmzBuilder().add(QStringLiteral("wpmz/template.kml"), templateKml)
        .add(QStringLiteral("wpmz/waylines.wpml"), waylinesXml)
        .build();
}

QByteArray KmzBuilder::waylines(const QByteArray &placemarks)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
           "<Document><Folder><wpml:templateId>0</wpml:templateId>\n"
           + placemarks + "</Folder></Document></kml>\n";
}

QByteArray KmzBuilder::placemark(const QByteArray &tuple, const QByteArray &extra)
{
    return "<Placemark><Point><coordinates>" + tuple + "</coordinates></Point>" + extra + "</Placemark>\n";
}

QByteArray KmzBuilder::headingTowardPoi(const QByteArray &latLonHeight, int poiIndex)
{
    QByteArray xml = "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>towardPOI</wpml:waypointHeadingMode>"
                     "<wpml:waypointPoiPoint>"
                     + latLonHeight + "</wpml:waypointPoiPoint>";
    if (poiIndex >= 0)
        xml += "<wpml:waypointHeadingPoiIndex>" + QByteArray::number(poiIndex) + "</wpml:waypointHeadingPoiIndex>";
    return xml + "</wpml:waypointHeadingParam>";
}

// Fifty waypoints to a row, 0.0003° of longitude apart, with rows 0.0002° of latitude apart and a
// jitter of 0.00001° per i % 7. For example, i = 57 sits at start + (0.0021, 0.00021).
QByteArray KmzBuilder::routeOf(int count, double startLon, double startLat)
{
    QByteArray placemarks;
    placemarks.reserve(count * 200);
    for (int i = 0; i < count; ++i) {
        const double lon = startLon + 0.0003 * (i % 50);
        const double lat = startLat + 0.0002 * (i / 50) + 0.00001 * (i % 7);
        placemarks += placemark(QByteArray::number(lon, 'f', 7) + ',' + QByteArray::number(lat, 'f', 7),
                                "<wpml:index>" + QByteArray::number(i) + "</wpml:index><wpml:executeHeight>60"
                                "</wpml:executeHeight>");
    }
    return waylines(placemarks);
}

// Four hundred waypoints to a row, 0.00005° of longitude apart, with rows 0.00004° of latitude
// apart. Ten decimals keep the text long.
QByteArray KmzBuilder::surveyRoute(int waypoints)
{
    QByteArray placemarks;
    placemarks.reserve(qsizetype(waypoints) * 1000);
    for (int i = 0; i < waypoints; ++i) {
        const QByteArray lon = QByteArray::number(8.0 + 0.00005 * (i % 400), 'f', 10);
        const QByteArray lat = QByteArray::number(47.0 + 0.00004 * (i / 400), 'f', 10);
        placemarks += "    <Placemark>\n      <Point>\n        <coordinates>\n          " + lon + ',' + lat
            + "\n        </coordinates>\n      </Point>\n      <wpml:index>" + QByteArray::number(i)
            + "</wpml:index>\n      <wpml:executeHeight>80.5</wpml:executeHeight>\n"
              "      <wpml:waypointSpeed>8.2</wpml:waypointSpeed>\n      <wpml:waypointHeadingParam>\n"
              "        <wpml:waypointHeadingMode>followWayline</wpml:waypointHeadingMode>\n"
              "        <wpml:waypointHeadingAngle>0</wpml:waypointHeadingAngle>\n"
              "        <wpml:waypointPoiPoint>0.000000,0.000000,0.000000</wpml:waypointPoiPoint>\n"
              "        <wpml:waypointHeadingPathMode>followBadArc</wpml:waypointHeadingPathMode>\n"
              "      </wpml:waypointHeadingParam>\n      <wpml:waypointTurnParam>\n"
              "        <wpml:waypointTurnMode>toPointAndPassWithContinuityCurvature</wpml:waypointTurnMode>\n"
              "        <wpml:waypointTurnDampingDist>0.2</wpml:waypointTurnDampingDist>\n"
              "      </wpml:waypointTurnParam>\n      <wpml:useStraightLine>1</wpml:useStraightLine>\n"
              "      <wpml:isRisky>0</wpml:isRisky>\n    </Placemark>\n";
    }
    return waylines(placemarks);
}

// Each "<a/>\n" is 5 bytes, so the result is at most `bytes`. For 1000 it holds (1000 − 16 − 18) /
// 5 = 193 lines, or 999 bytes in all.
QByteArray KmzBuilder::denseRoute(qint64 bytes)
{
    const QByteArray head = "<kml><Document>\n";
    const QByteArray tail = "</Document></kml>\n";
    const qint64 lines = (bytes - head.size() - tail.size()) / 5;
    return head + QByteArray("<a/>\n").repeated(qsizetype(lines)) + tail;
}

QByteArray KmzBuilder::nestedPlacemarksRoute(int depth, int inner)
{
    // Only the opening tags repeat here; the matching closers are appended after the inner
    // placemarks.
    QByteArray placemarks = QByteArray("<Placemark>").repeated(depth);
    placemarks.reserve(placemarks.size() + qsizetype(inner) * 250);
    for (int i = 0; i < inner; ++i)
        placemarks += placemark("8." + QByteArray::number(i % 1000) + ",47." + QByteArray::number(i / 1000),
                                headingTowardPoi("46.5,7." + QByteArray::number(i % 3) + ",12", -1));
    placemarks += QByteArray("</Placemark>").repeated(depth);
    return waylines(placemarks);
}

QByteArray KmzBuilder::templateWithAuthor(const QByteArray &author)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
           "  <Document>\n    <wpml:author>"
           + author
           + "</wpml:author>\n    <wpml:createTime>1700000000000</wpml:createTime>\n"
             "    <!-- planner note -->\n    <Folder><wpml:templateType>waypoint</wpml:templateType></Folder>\n"
             "  </Document>\n</kml>\n";
}

namespace {

// Writes a 32-bit field at the given offsets of the first local and central headers.
QByteArray withFirstEntryField(QByteArray kmz, qsizetype localOffset, qsizetype centralOffset, quint32 value)
{
    // Writes the value little-endian, as ZIP header fields are.
    auto put = [&kmz, value](qsizetype at) {
        for (int i = 0; i < 4; ++i)
            kmz[at + i] = char((value >> (8 * i)) & 0xff);
    };
    // The archive starts with the first entry's local header, so offsets from byte 0 fall inside
    // it. The central header is found by its first "PK\x01\x02" signature.
    put(localOffset);
    put(kmz.indexOf(QByteArray("PK\x01\x02", 4)) + centralOffset);
    return kmz;
}

} // namespace

QByteArray KmzBuilder::withDeclaredSize(QByteArray kmz, quint32 size)
{
    // In the ZIP format, the uncompressed size sits at offset 22 of a local header and at offset
    // 24 of a central one.
    return withFirstEntryField(std::move(kmz), 22, 24, size);
}

QByteArray KmzBuilder::withCrc(QByteArray kmz, quint32 crc)
{
    // The CRC-32 sits at offset 14 of a local header and at offset 16 of a central one.
    return withFirstEntryField(std::move(kmz), 14, 16, crc);
}

} // namespace quorvix::test
