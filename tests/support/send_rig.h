#pragma once

#include "support/home_fakes.h"
#include "support/recording_transport.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_platform_services.h"

#include <QTemporaryDir>

#include <memory>

namespace quorvix::test {

// Dialog kinds of the transfer and gate dialogs, as the home screen opens them.
namespace dialogkind {
inline const QString confirmOverwrite = QStringLiteral("confirmOverwrite");
inline const QString mandatoryUpdate = QStringLiteral("transferGate");
inline const QString authorWarning = QStringLiteral("transferGate");
inline const QString existingFile = QStringLiteral("existingFile");
inline const QString confirmDelete = QStringLiteral("confirmSinglePreview");
} // namespace dialogkind

// Renders a small fixed PNG at once (counts its jobs); for tests where the picture itself
// does not matter.
class TinyPreviewRenderer final : public PreviewRenderer {
public:
    static QByteArray png();
    QCoro::Task<std::optional<QByteArray>> renderPreview(QByteArray, std::optional<QByteArray>, QString) override;
    QCoro::Task<QByteArray> backgroundPng() override { co_return png(); }
    int renders = 0;
    // Runs inside every render, before it answers.
    std::function<void()> onRender;
};

// A home screen state whose selected device holds one mission over a RecordingTransport
// with the real MissionService, and a local KMZ to send over it; the transport is also the
// state's transport of that kind, so a device refresh scans it. The renderer is the real
// one or a tiny one; the fixture's folders hold the support and temporary folders.
class SendRig {
public:
    explicit SendRig(ConnectionType type, bool realRenderer = false);
    // Gives the state's coroutines that still run (the resumed waypoint filler) a moment
    // to end before the state goes, so that none is left suspended when the test ends.
    ~SendRig();

    // The device file that an overwrite replaces.
    QString kmzDestination() const;
    QString root() const { return m_root; }
    // Folders named "quorvix-overwrite-*" left in the temporary folder.
    QStringList stagingLeftovers() const;
    QStringList uiLog() const { return fx.uiLog(*state); }
    // A gate that prompts: a mandatory update and a local mission of another author.
    void promptBothGates();
    void sendAndWait();

    HomeFixture fx;
    RecordingTransport transport;
    BackgroundPreviewRenderer realRenderer;
    TinyPreviewRenderer tinyRenderer;
    QTemporaryDir localDir;
    std::unique_ptr<HomePageState> state;
    Device device;
    Mission target;
    LocalMission local;
    QByteArray oldKmz;
    QByteArray newKmz;

private:
    QString m_root;
};

} // namespace quorvix::test
