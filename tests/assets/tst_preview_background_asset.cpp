#include "core/asset_store.h"
#include "services/missions/mission_preview_renderer.h"

#include <QFile>
#include <QImage>
#include <QtTest>

#include <cstdlib>

using namespace quorvix;

namespace {

const QString kKey = QStringLiteral("asset/branding/preview_background_1200x900.jpg");

QByteArray shippedAsset()
{
    QFile file(QStringLiteral(QUORVIX_TEST_SOURCE_DIR "/../") + kKey);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The background of the mission previews ships as a JPEG beside the program; without it
// every start would draw the background itself.
class PreviewBackgroundAssetTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The asset is the renderer's own background, within what JPEG keeps of its grain.
    void assetIsTheGeneratedBackground()
    {
        const QByteArray bytes = shippedAsset();
        QVERIFY2(bytes.startsWith("\xFF\xD8\xFF"), "not a JPEG");
        QImage asset;
        QVERIFY(asset.loadFromData(bytes, "JPEG"));
        QCOMPARE(asset.size(), QSize(MissionPreviewRenderer::kWidth, MissionPreviewRenderer::kHeight));
        const QImage generated = MissionPreviewRenderer::createBackground().convertToFormat(QImage::Format_RGB32);
        asset = asset.convertToFormat(QImage::Format_RGB32);
        qint64 total = 0;
        int largest = 0;
        for (int y = 0; y < asset.height(); ++y) {
            const QRgb *a = reinterpret_cast<const QRgb *>(asset.constScanLine(y));
            const QRgb *g = reinterpret_cast<const QRgb *>(generated.constScanLine(y));
            for (int x = 0; x < asset.width(); ++x) {
                for (int shift : {16, 8, 0}) {
                    const int d = std::abs(int((a[x] >> shift) & 0xff) - int((g[x] >> shift) & 0xff));
                    total += d;
                    largest = std::max(largest, d);
                }
            }
        }
        const double mean = double(total) / (3.0 * asset.width() * asset.height());
        QVERIFY2(mean < 1.5, qPrintable(QStringLiteral("mean difference %1").arg(mean)));
        // The grain is at most 3 either way; a different picture differs by far more.
        QVERIFY2(largest <= 8, qPrintable(QStringLiteral("largest difference %1").arg(largest)));
    }

    // The program's asset store (its own folder) serves the file the source tree ships.
    void programFolderServesTheAsset()
    {
        const FolderAssetStore store(QStringLiteral(QUORVIX_HOST_PROGRAM_DIR));
        const std::optional<QByteArray> served = store.load(kKey);
        QVERIFY2(served, "the asset is not beside the program");
        QCOMPARE(*served, shippedAsset());
    }
};

QTEST_GUILESS_MAIN(PreviewBackgroundAssetTest)
#include "tst_preview_background_asset.moc"
