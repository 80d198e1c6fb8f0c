/*
 * Opens the home page's dialogs through openDialog and turns their answers into typed results.
 * Objects that a dialog binds to, such as previews, countdowns and the driver session, come from
 * makeDialogObject and live until the awaiting coroutine drops them. Guidance dialogs go through
 * openGuarded and its open-flags, so the same kind is not stacked, and most methods return early
 * when the page is not mounted. The driver path runs: showIosDriverMissingDialog, the session's
 * installRequested, runAppleDriverInstall, refreshDevices, then the result dialog.
 */
#include "ui/home/home_page_state.h"

#include "core/branding.h"
#include "core/detached_task.h"
#include "core/platform.h"
#include "ui/dialogs/apple_driver_session.h"
#include "ui/dialogs/gate_countdown.h"
#include "ui/home/apple_driver_setup.h"
#include "ui/home/home_text.h"
#include "ui/models/preview_handle.h"
#include "windows/apple_support/apple_support_models.h"

#include <QPointer>
#include <QStringDecoder>

namespace quorvix {

namespace {

QVariant objectValue(QObject *object)
{
    // Dialog properties carry objects as plain QObject pointers, so QML sees a QObject.
    return QVariant::fromValue<QObject *>(object);
}

std::optional<bool> boolAnswer(const QVariant &answer)
{
    // Only a real bool counts as an answer. Anything else, such as a dismissal, becomes nullopt,
    // which is distinct from false.
    if (answer.typeId() != QMetaType::Bool)
        return std::nullopt;
    return answer.toBool();
}

// A QObject handed to a dialog for as long as it is open; deleted later, so that the
// closing dialog's bindings never see it vanish under them. A screen that goes first takes
// it along as its child; the opener, resumed after that, finds nothing left to delete.
template<typename T, typename... Args>
std::shared_ptr<T> makeDialogObject(Args &&...args)
{
    T *object = new T(std::forward<Args>(args)...);
    // The deleter ignores its raw argument and uses the QPointer, which is null once a parent has
    // already deleted the object.
    return std::shared_ptr<T>(object, [alive = QPointer<T>(object)](T *) {
        if (alive)
            alive->deleteLater();
    });
}

bool isSetupSuccess(const AppleSupportSetupResult &result)
{
    return result.state == AppleSupportSetupState::alreadyInstalled ||
        result.state == AppleSupportSetupState::installedNow;
}

const char *const kChangeLogAsset = "asset/changelog.txt";
const char *const kChangeLogUnavailable = "Changelog not available.";

// Fixed text, not a translation key; it is passed as fixedBody with an empty bodyKey.
const char *const kIosToolsMissingBody =
    "Apple USB support is present, but this Quorvix Windows build does not include iOS AFC tools yet.\n\n"
    "Required files to bundle in asset/native_tools/windows:\n"
    "- afcclient.exe\n"
    "- idevice_id.exe\n"
    "- idevicename.exe\n"
    "- related libimobiledevice DLL files\n\n"
    "After adding them to the build, reconnect iPhone and press Refresh.";

// titleKey and bodyKey are translation keys resolved by the dialog.
QVariantMap messageDialog(const char *titleKey, const char *bodyKey, int contentWidth)
{
    return {{QStringLiteral("titleKey"), QLatin1String(titleKey)},
            {QStringLiteral("bodyKey"), QLatin1String(bodyKey)},
            {QStringLiteral("bodyWidth"), contentWidth}};
}

} // namespace

// ---- transfer and gate dialogs ----------------------------------------------------------

QCoro::Task<std::optional<bool>> HomePageState::confirmOverwriteDialog(Mission target, LocalMission local)
{
    if (!mounted)
        co_return std::nullopt;
    // Both previews also get this as their Qt parent; their handles keep them alive until the
    // answer arrives.
    auto device = makeDialogObject<PreviewHandle>(loadPreview(target), this);
    auto localPreview = makeDialogObject<PreviewHandle>(loadLocalPreview(local), this);
    auto asking = openDialog(QStringLiteral("confirmOverwrite"),
                             {{QStringLiteral("deviceSource"), objectValue(device.get())},
                              {QStringLiteral("localSource"), objectValue(localPreview.get())}});
    const QVariant answer = co_await std::move(asking);
    co_return boolAnswer(answer);
}

QCoro::Task<std::optional<bool>> HomePageState::confirmDeleteLocalDialog(LocalMission mission)
{
    auto asking = confirmSinglePreviewDialog(loadLocalPreview(mission), QStringLiteral("confirmDeleteLocalMission"),
                                             QStringLiteral("local"), QStringLiteral("deleteLocalMissionTitle"));
    const std::optional<bool> answer = co_await std::move(asking);
    co_return answer;
}

// message, caption and title are translation keys, so the open dialog follows a change of
// language; a blank message shows none.
QCoro::Task<std::optional<bool>> HomePageState::confirmSinglePreviewDialog(PendingBytes preview, QString message,
                                                                           QString caption, QString title)
{
    if (!mounted)
        co_return std::nullopt;
    auto source = makeDialogObject<PreviewHandle>(std::move(preview), this);
    auto asking = openDialog(QStringLiteral("confirmSinglePreview"),
                             {{QStringLiteral("previewSource"), objectValue(source.get())},
                              {QStringLiteral("messageKey"), message.trimmed()},
                              {QStringLiteral("captionKey"), caption},
                              {QStringLiteral("titleKey"), title}});
    const QVariant answer = co_await std::move(asking);
    co_return boolAnswer(answer);
}

QCoro::Task<std::optional<ExistingFileAction>> HomePageState::showExistingFileChoiceDialog(QString path)
{
    // With no separator, cut is -1 and the whole path is kept. "dir\\m.txt" gives cut 3 and
    // "m.txt".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString fileName = path.mid(cut + 1);
    auto asking = openDialog(QStringLiteral("existingFile"), {{QStringLiteral("fileName"), fileName}});
    const QVariant answer = co_await std::move(asking);
    // Any answer other than the three known strings, including a non-string one, gives nullopt,
    // which differs from an explicit cancel.
    const QString choice = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
    if (choice == QLatin1String("overwrite"))
        co_return ExistingFileAction::overwrite;
    if (choice == QLatin1String("add"))
        co_return ExistingFileAction::add;
    if (choice == QLatin1String("cancel"))
        co_return ExistingFileAction::cancel;
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> HomePageState::showMandatoryUpdateTransferDialog(int seconds, QString link)
{
    if (!mounted)
        co_return std::nullopt;
    // The link serves as both label and target here. The countdown is stopped once the dialog has
    // closed.
    auto countdown = makeDialogObject<GateCountdown>(seconds, this);
    auto asking = openDialog(QStringLiteral("transferGate"),
                             {{QStringLiteral("titleKey"), QStringLiteral("updateRecommended")},
                              {QStringLiteral("bodyKey"), QStringLiteral("updateRecommendedBody")},
                              {QStringLiteral("linkLabel"), link},
                              {QStringLiteral("link"), link},
                              {QStringLiteral("countdown"), objectValue(countdown.get())}});
    const QVariant answer = co_await std::move(asking);
    countdown->stop();
    co_return boolAnswer(answer);
}

QCoro::Task<std::optional<bool>> HomePageState::showNonQuorvAuthorWarningDialog(int count)
{
    if (!mounted)
        co_return std::nullopt;
    // Above 19 items the gate counts down three seconds, so 20 gives 3 and 19 gives 0.
    auto countdown = makeDialogObject<GateCountdown>(count > 19 ? 3 : 0, this);
    auto asking = openDialog(QStringLiteral("transferGate"),
                             {{QStringLiteral("titleKey"), QStringLiteral("missionSourceWarning")},
                              {QStringLiteral("bodyKey"), QStringLiteral("nonQuorvMissionBody")},
                              {QStringLiteral("linkLabelKey"), QStringLiteral("plannerUrlLabel")},
                              {QStringLiteral("link"),
                               QStringLiteral("https://%1/planner").arg(QLatin1String(kWebsiteHost))},
                              {QStringLiteral("countdown"), objectValue(countdown.get())}});
    const QVariant answer = co_await std::move(asking);
    countdown->stop();
    co_return boolAnswer(answer);
}

// ---- device guidance dialogs ------------------------------------------------------------

namespace {

// Opens a dialog guarded by one of the state's flags: nothing while the flag is set, the
// flag set while the dialog is open and cleared however it closes.
QCoro::Task<> openGuarded(HomePageState *state, bool HomePageState::*flag, QString kind, QVariantMap properties)
{
    if (!state->mounted || state->*flag)
        co_return;
    state->*flag = true;
    const LifetimeToken life = state->lifetime.token();
    auto showing = state->openDialog(std::move(kind), std::move(properties));
    co_await std::move(showing);
    // The flag is cleared only while the state is alive.
    if (life.alive())
        state->*flag = false;
}

} // namespace

QCoro::Task<> HomePageState::showMtpModeHintDialog()
{
    auto showing = openGuarded(this, &HomePageState::mtpModeHintDialogOpen, QStringLiteral("usbModeHint"),
                               messageDialog("usbModeCheck", "mtpModeHintBody", 560));
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showMtpUnreadableHintDialog()
{
    // Shares mtpUnreadableDialogOpen with the RC dialog, so only one of the two can be open at a
    // time.
    auto showing = openGuarded(this, &HomePageState::mtpUnreadableDialogOpen, QStringLiteral("mtpUnreadableHint"),
                               messageDialog("mtpNotReadableTitle", "mtpUnreadableHintBody", 560));
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showDjiRcMtpUnsupportedDialog()
{
    auto showing = openGuarded(this, &HomePageState::mtpUnreadableDialogOpen, QStringLiteral("djiRcUnsupported"),
                               messageDialog("djiRcNotSupported", "djiRcUnsupportedBody", 560));
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showSelectedMtpReadabilityInfo()
{
    if (!selectedDevice)
        co_return;
    auto showing = showMtpReadabilityWarningForDevice(*selectedDevice);
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showMtpReadabilityWarningForDevice(Device device)
{
    // Reads the published issue map; no issue shows nothing.
    switch (mtpReadabilityIssueFor(device)) {
    case MtpUsbReadabilityIssue::none:
        co_return;
    case MtpUsbReadabilityIssue::djiRcUnsupported: {
        auto showing = showDjiRcMtpUnsupportedDialog();
        co_await std::move(showing);
        co_return;
    }
    case MtpUsbReadabilityIssue::likelyNotFileTransfer:
        break;
    }
    // Generic-looking names get the USB-mode hint; other unreadable MTP entries get the general
    // hint.
    if (isLikelyGenericWindowsMtp(device) || isLikelyAndroidGenericMtp(device)) {
        auto showing = showMtpModeHintDialog();
        co_await std::move(showing);
    } else {
        auto showing = showMtpUnreadableHintDialog();
        co_await std::move(showing);
    }
}

QCoro::Task<> HomePageState::showIosToolsMissingDialog()
{
    // An empty bodyKey with fixedBody shows the fixed text instead of a translated body.
    QVariantMap properties = messageDialog("iphoneAfcToolsMissing", "", 580);
    properties.insert(QStringLiteral("fixedBody"), QString::fromUtf8(kIosToolsMissingBody));
    properties.insert(QStringLiteral("filledButton"), true);
    auto showing = openGuarded(this, &HomePageState::iosSupportDialogOpen, QStringLiteral("iosToolsMissing"),
                               std::move(properties));
    co_await std::move(showing);
}

AppleDriverSetup &HomePageState::appleDriverSetup()
{
    // An injected setup wins. Otherwise one is made on first use and cached: a managed setup on
    // Windows and an unavailable one elsewhere.
    if (services.appleDriverSetup)
        return *services.appleDriverSetup;
    if (!m_platformDriverSetup) {
        if (currentPlatform().windows) {
            // Called before appleSupport is read by the managed setup.
            appleSupportManager();
            m_platformDriverSetup = std::make_shared<ManagedAppleDriverSetup>(appleSupport);
        } else {
            m_platformDriverSetup = std::make_shared<UnavailableAppleDriverSetup>();
        }
    }
    return *m_platformDriverSetup;
}

QCoro::Task<> HomePageState::showIosDriverMissingDialog()
{
    if (!mounted || iosSupportDialogOpen)
        co_return;
    // Shares iosSupportDialogOpen with the tools dialog, so only one of these guidance dialogs is
    // open at a time.
    iosSupportDialogOpen = true;
    const LifetimeToken life = lifetime.token();
    auto session = makeDialogObject<AppleDriverSession>(this);
    std::weak_ptr<AppleDriverSession> weakSession = session;
    // The connection holds only a weak pointer, so it never keeps the session alive. The install
    // runs detached while the dialog stays open.
    connect(session.get(), &AppleDriverSession::installRequested, this, [this, weakSession] {
        if (auto running = weakSession.lock())
            startDetached(runAppleDriverInstall(running), QStringLiteral("Apple driver set-up"));
    });
    auto showing = openDialog(QStringLiteral("appleDriverMissing"), {{QStringLiteral("session"), objectValue(session.get())}});
    co_await std::move(showing);
    // Marked closed after the dialog returns, so a running install sees isOpen() false and shows
    // no result dialog.
    session->markClosed();
    if (life.alive())
        iosSupportDialogOpen = false;
}

QCoro::Task<> HomePageState::runAppleDriverInstall(std::shared_ptr<AppleDriverSession> session)
{
    // Ignores a request after the dialog closed or while an install is already running.
    if (!session->isOpen() || session->installRunning())
        co_return;
    const LifetimeToken life = lifetime.token();
    session->beginInstall();
    std::weak_ptr<AppleDriverSession> weakSession = session;
    auto progress = [weakSession](const AppleSupportProgress &event) {
        // Progress after the dialog closed is dropped (the session ignores it).
        if (auto open = weakSession.lock())
            open->applyProgress(event);
    };
    auto running = appleDriverSetup().ensureAppleDeviceSupportInstalled(progress);
    const AppleSupportSetupResult result = co_await std::move(running);
    if (!life.alive())
        co_return;
    log(QStringLiteral("Apple support setup result: ") + result.message);
    // A successful install refreshes devices so that the newly supported phones are scanned.
    if (isSetupSuccess(result) && mounted) {
        auto refreshing = refreshDevices();
        co_await std::move(refreshing);
        if (!life.alive())
            co_return;
    }
    // If the user closed the dialog during the install, no result dialog follows.
    if (!mounted || !session->isOpen())
        co_return;
    session->requestClose();
    auto showing = showIosDriverSetupResultDialog(result);
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showIosDriverSetupResultDialog(AppleSupportSetupResult result)
{
    if (!mounted)
        co_return;
    const bool success = isSetupSuccess(result);
    QVariantMap properties = success ? messageDialog("iosInstallCompletedTitle", "iosInstallSuccessBody", 600)
                                     : messageDialog("iosInstallFailedTitle", "iosInstallFailedBody", 600);
    // A failure passes the setup message as the error parameter of the translated body.
    if (!success)
        properties.insert(QStringLiteral("bodyParams"), QVariantMap{{QStringLiteral("error"), result.message}});
    if (result.rebootRequired)
        properties.insert(QStringLiteral("noteKey"), QStringLiteral("iosInstallRebootRequired"));
    properties.insert(QStringLiteral("filledButton"), true);
    properties.insert(QStringLiteral("buttonKey"), QStringLiteral("ok"));
    auto showing = openDialog(QStringLiteral("iosDriverSetupResult"), properties);
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showDjiFlyStateDialog()
{
    if (!mounted || !selectedDevice)
        co_return;
    const LifetimeToken life = lifetime.token();
    const bool open = djiFlyState == DjiFlyCheckState::open;
    auto showing = openDialog(QStringLiteral("djiFlyState"),
                              {{QStringLiteral("djiFlyOpen"), open},
                               {QStringLiteral("canCloseDjiFly"), open && djiFlyAdbSerial.has_value()}});
    const QVariant answer = co_await std::move(showing);
    if (!life.alive())
        co_return;
    // The dialog has closed by now; only then is the app stopped.
    if (open && answer.toString() == QLatin1String("closeDjiFly")) {
        auto stopping = forceStopDjiFly();
        co_await std::move(stopping);
    }
}

// ---- help, About and change log ---------------------------------------------------------

QCoro::Task<> HomePageState::showConnectionHelpDialog()
{
    if (!mounted)
        co_return;
    auto showing = openDialog(QStringLiteral("connectionHelp"));
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showWindowsAboutDialog()
{
    if (!mounted)
        co_return;
    const LifetimeToken life = lifetime.token();
    auto showing = openDialog(QStringLiteral("about"),
                              {{QStringLiteral("versionText"), appVersion.value_or(QStringLiteral("unknown"))},
                               {QStringLiteral("website"), QLatin1String(kWebsiteUrl)},
                               {QStringLiteral("copyright"), homeText(services, QStringLiteral("copyright"))}});
    const QVariant answer = co_await std::move(showing);
    if (!life.alive())
        co_return;
    // The About dialog's answer can chain into the change log or the settings dialog.
    const QString choice = answer.toString();
    if (choice == QLatin1String("changeLog")) {
        auto next = showChangeLogDialog();
        co_await std::move(next);
    } else if (choice == QLatin1String("settings")) {
        auto next = showSettingsDialog();
        co_await std::move(next);
    }
}

QString HomePageState::loadChangeLogText()
{
    // Only a successful decode is cached. A missing asset, an error or a decode failure returns
    // the fixed text and is tried again on the next call.
    if (m_changeLogText)
        return *m_changeLogText;
    try {
        const std::optional<QByteArray> bytes =
            services.assets ? services.assets->load(QLatin1String(kChangeLogAsset)) : std::nullopt;
        if (bytes) {
            // Stateless, so each call decodes on its own, and hasError reports invalid UTF-8 in
            // this byte array.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = decoder.decode(*bytes);
            if (!decoder.hasError()) {
                // A leading byte-order mark is dropped before caching.
                if (text.startsWith(QChar(0xFEFF)))
                    text.remove(0, 1);
                m_changeLogText = text;
                return text;
            }
        }
    } catch (...) {
    }
    return QString::fromLatin1(kChangeLogUnavailable);
}

QCoro::Task<> HomePageState::showChangeLogDialog()
{
    if (!mounted)
        co_return;
    const QString text = loadChangeLogText();
    auto showing = openDialog(QStringLiteral("changeLog"), {{QStringLiteral("text"), text}});
    co_await std::move(showing);
}

} // namespace quorvix
