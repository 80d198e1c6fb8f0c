#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<> HomePageState::refreshDevices(bool)
{
    recordStubCall(QStringLiteral("refreshDevices"));
    co_return;
}

QCoro::Task<TransportScanResult> HomePageState::runScan(ConnectionType, DeviceTransport *)
{
    recordStubCall(QStringLiteral("runScan"));
    co_return TransportScanResult{};
}

Device HomePageState::normalizeDiscoveredDeviceLabel(Device device)
{
    return device;
}

QString HomePageState::humanizeUsbDeviceNameWithVendor(QString)
{
    return QString{};
}

QString HomePageState::deviceStableIdentity(const Device &)
{
    return QString{};
}

QString HomePageState::deviceListSignature(const QList<Device> &)
{
    return QString{};
}

QString HomePageState::autoWatcherSignatureFromDeviceList(const QList<Device> &)
{
    return QString{};
}

QString HomePageState::normalizeForDeviceMatch(QString)
{
    return QString{};
}

bool HomePageState::isLikelySamePhysicalDevice(const Device &, const Device &) const
{
    recordStubCall(QStringLiteral("isLikelySamePhysicalDevice"));
    return bool{};
}

bool HomePageState::isLikelySamePhysicalDeviceIgnoringMtpReadability(const Device &, const Device &) const
{
    recordStubCall(QStringLiteral("isLikelySamePhysicalDeviceIgnoringMtpReadability"));
    return bool{};
}

int HomePageState::smartConnectionRank(const Device &, const QHash<QString, MtpUsbReadabilityIssue> &) const
{
    recordStubCall(QStringLiteral("smartConnectionRank"));
    return int{};
}

std::optional<Device> HomePageState::pickPreferredDevice(const QList<Device> &, const QHash<QString, MtpUsbReadabilityIssue> &) const
{
    recordStubCall(QStringLiteral("pickPreferredDevice"));
    return std::optional<Device>{};
}

QList<Device> HomePageState::devicesForCurrentMode() const
{
    recordStubCall(QStringLiteral("devicesForCurrentMode"));
    return QList<Device>{};
}

QCoro::Task<> HomePageState::onDeviceSelected(Device)
{
    recordStubCall(QStringLiteral("onDeviceSelected"));
    co_return;
}

bool HomePageState::isIosAfcWindowsToolsMissingError(const QString &)
{
    return bool{};
}

bool HomePageState::isIosAfcAppleSupportMissingError(const QString &)
{
    return bool{};
}

MtpUsbReadabilityIssue HomePageState::mtpReadabilityIssueFor(const Device &, const QHash<QString, MtpUsbReadabilityIssue> *) const
{
    recordStubCall(QStringLiteral("mtpReadabilityIssueFor"));
    return MtpUsbReadabilityIssue{};
}

bool HomePageState::isReadableViaAdbOrMtp(const Device &, const QHash<QString, MtpUsbReadabilityIssue> *) const
{
    recordStubCall(QStringLiteral("isReadableViaAdbOrMtp"));
    return bool{};
}

bool HomePageState::isExactDjiRcMtp(const Device &) const
{
    recordStubCall(QStringLiteral("isExactDjiRcMtp"));
    return bool{};
}

QString HomePageState::stripGenericWindowsMtpSuffix(QString name)
{
    return name;
}

bool HomePageState::isLikelyGenericWindowsMtp(const Device &) const
{
    recordStubCall(QStringLiteral("isLikelyGenericWindowsMtp"));
    return bool{};
}

bool HomePageState::isLikelyAndroidGenericMtp(const Device &) const
{
    recordStubCall(QStringLiteral("isLikelyAndroidGenericMtp"));
    return bool{};
}

QCoro::Task<> HomePageState::refreshDjiFlyCheckState()
{
    recordStubCall(QStringLiteral("refreshDjiFlyCheckState"));
    co_return;
}

AdbPeerResolution HomePageState::resolveAdbPeerForSelectedDevice(const Device &) const
{
    recordStubCall(QStringLiteral("resolveAdbPeerForSelectedDevice"));
    return AdbPeerResolution{};
}

QCoro::Task<> HomePageState::forceStopDjiFly()
{
    recordStubCall(QStringLiteral("forceStopDjiFly"));
    co_return;
}

} // namespace quorvix
