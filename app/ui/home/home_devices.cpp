/*
 * Refreshes the device list from the adb, MTP and iosAfc transports and keeps the selection, its
 * MTP readability and the adb-side app check in step with it. refreshDevices starts one scan per
 * configured transport and collects the results in the fixed adb, MTP, iosAfc order. It merges
 * them into a MergeState, chooses the selection from that state, and only then publishes
 * everything to the state's fields. Missions are loaded when the selection changed or became
 * readable. The matching helpers pair two entries by USB serial where both have one, and by
 * normalized names otherwise. smartConnectionRank orders routes, and devicesForCurrentMode uses
 * the pairing to hide duplicate routes in smart mode.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "services/adb/adb_package_control.h"
#include "ui/home/home_text.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <chrono>
#include <vector>

namespace quorvix {

namespace {

using IssueMap = QHash<QString, MtpUsbReadabilityIssue>;

// Plain substring test on raw MTP names; genericSuffixPattern is the form used to strip it, which
// ignores case and takes the surrounding whitespace.
const QString kGeneric = QStringLiteral("(generic)");

// One refresh's merge: published only by the commit.
struct MergeState {
    // Devices in first-seen order, at most one per key.
    QList<Device> merged;
    // Keys already appended to merged.
    QSet<QString> seenKeys;
    // Readability issue per device key, for MTP entries only; a key with no entry reads as none in
    // mtpReadabilityIssueFor.
    IssueMap issues;
};

// Identity by route and id only; names are ignored, and the same id on adb and MTP counts as two
// devices.
bool sameDevice(const Device &a, const Device &b)
{
    return a.connectionType == b.connectionType && a.id == b.id;
}

// A failed scan adds no devices, so that transport is missing from this refresh's list rather than
// keeping its previous entries.
void processScanResult(HomePageState &state, MergeState &merge, ConnectionType type,
                       const TransportScanResult &result)
{
    const QString label = connectionTypeLabel(type);
    if (result.error) {
        QString text;
        try {
            // Rethrown so that currentErrorText can read the exception that is now in flight.
            std::rethrow_exception(result.error);
        } catch (...) {
            text = currentErrorText();
        }
        state.log(QStringLiteral("%1 device scan error: %2").arg(label, text));
        // Both checks can match one error text. Both dialogs are guarded by iosSupportDialogOpen,
        // so whichever sets the flag first keeps the other from opening.
        if (type == ConnectionType::iosAfc) {
            if (HomePageState::isIosAfcAppleSupportMissingError(text))
                startDetached(state.showIosDriverMissingDialog(), QStringLiteral("iOS driver dialog"));
            if (HomePageState::isIosAfcWindowsToolsMissingError(text))
                startDetached(state.showIosToolsMissingDialog(), QStringLiteral("iOS tools dialog"));
        }
        return;
    }
    for (const Device &device : result.devices) {
        const Device normalized = state.normalizeDiscoveredDeviceLabel(device);
        const QString key = normalized.key();
        // The first key wins; a later duplicate from another scan neither replaces the entry nor
        // moves it.
        if (!merge.seenKeys.contains(key)) {
            merge.seenKeys.insert(key);
            merge.merged.append(normalized);
        }
        if (type != ConnectionType::mtp)
            continue;
        // The exact-RC test uses the normalized name, but the generic test uses the raw scan name.
        // Normalization can replace a generic name with an earlier real one, and the issue must
        // still be recorded.
        if (state.isExactDjiRcMtp(normalized))
            merge.issues.insert(key, MtpUsbReadabilityIssue::djiRcUnsupported);
        else if (device.name.contains(kGeneric))
            merge.issues.insert(key, MtpUsbReadabilityIssue::likelyNotFileTransfer);
    }
    // Counts the raw results of this transport, duplicates included.
    state.log(QStringLiteral("%1 devices found: %2.").arg(label, QString::number(result.devices.size())));
}

// Tries the previous selection first, matched by route and id or by stable identity, and falls
// back to the best-ranked entry. In smart mode a strictly better-ranked entry replaces a kept one:
// previous adb (rank 2) plus a readable MTP entry (rank 1) switches to MTP.
std::optional<Device> chooseSelection(const HomePageState &state, const std::optional<Device> &previous,
                                      const QList<Device> &merged, const IssueMap &issues, bool wasUnreadable)
{
    std::optional<Device> taken;
    if (previous) {
        const QString identity = HomePageState::deviceStableIdentity(*previous);
        for (const Device &device : merged) {
            if (sameDevice(device, *previous) || HomePageState::deviceStableIdentity(device) == identity) {
                taken = device;
                break;
            }
        }
    }
    const std::optional<Device> preferred = state.pickPreferredDevice(merged, issues);
    if (!taken)
        taken = preferred;
    if (state.smartMode && taken && preferred
        && state.smartConnectionRank(*preferred, issues) < state.smartConnectionRank(*taken, issues))
        taken = preferred;
    // wasUnreadable reflects the old issue map, while readability here uses the new issues. If
    // nothing is readable, the choice stays as it is, possibly unreadable or empty.
    if (wasUnreadable && (!taken || !state.isReadableViaAdbOrMtp(*taken, &issues))) {
        QList<Device> readable;
        for (const Device &device : merged)
            if (state.isReadableViaAdbOrMtp(device, &issues))
                readable.append(device);
        if (!readable.isEmpty()) {
            std::optional<Device> twin;
            for (const Device &candidate : readable) {
                // Readability is ignored because previous was an unreadable MTP entry, which
                // isLikelySamePhysicalDevice would always reject.
                if (previous && state.isLikelySamePhysicalDeviceIgnoringMtpReadability(*previous, candidate)) {
                    twin = candidate;
                    break;
                }
            }
            taken = twin ? twin : state.pickPreferredDevice(readable, issues);
        }
    }
    return taken;
}

bool namesMatch(const Device &a, const Device &b)
{
    const QString left = HomePageState::normalizeForDeviceMatch(a.name);
    const QString right = HomePageState::normalizeForDeviceMatch(b.name);
    // Containment in either direction. "MTP Phone 7 (generic)" and "Phone 7" both normalize to
    // "phone7" and match. An empty normalized name never matches anything.
    return !left.isEmpty() && !right.isEmpty() && (left.contains(right) || right.contains(left));
}

// One phone on two routes carries one USB serial: where both sides name theirs, it alone
// decides (names of two phones may contain one another, names of one phone may share
// nothing); the names decide only where a side has none.
bool likelySamePhone(const Device &a, const Device &b)
{
    const std::optional<QString> left = usbSerialOf(a);
    const std::optional<QString> right = usbSerialOf(b);
    // When both serials exist, a mismatch returns false even if the names match.
    if (left && right)
        return *left == *right;
    return namesMatch(a, b);
}

const QRegularExpression &genericSuffixPattern()
{
    // Function-local static, so the pattern is compiled once and shared by both stripping helpers.
    static const QRegularExpression pattern(QStringLiteral("\\s*\\(generic\\)\\s*"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

AdbPackageControl *adbPackageControl(const HomeServices &services)
{
    const auto it = services.transports.find(ConnectionType::adb);
    // Null when no adb transport is configured or it does not implement AdbPackageControl; callers
    // treat null as no package control.
    return it == services.transports.end() ? nullptr : dynamic_cast<AdbPackageControl *>(it->second);
}

} // namespace

// ---- device refresh ------------------------------------------------------------------

QCoro::Task<> HomePageState::refreshDevices(bool showLoadingIndicator)
{
    // A call made while a refresh is running returns at once; the request is dropped, not queued
    // or awaited.
    if (deviceRefreshRunning)
        co_return;
    if (services.transports.empty()) {
        log(QStringLiteral("No transport configured."));
        co_return;
    }
    // life.check() follows every await below, so no member is touched after the state has gone.
    const LifetimeToken life = lifetime.token();
    deviceRefreshRunning = true;
    if (showLoadingIndicator && mounted) {
        refreshingDevices = true;
        rebuild();
    }
    log(QStringLiteral("Refreshing connected devices..."));
    // Resets the running flag on every way out, including early exits after an await. It does so
    // only while the state is alive.
    const auto finish = qScopeGuard([this, life, showLoadingIndicator] {
        if (!life.alive())
            return;
        deviceRefreshRunning = false;
        if (showLoadingIndicator && mounted) {
            refreshingDevices = false;
            rebuild();
        }
    });

    // Computed before scanning, against the old issue map, so that chooseSelection and the
    // recovery test can see a change to readable.
    const bool wasUnreadable = selectedDevice && selectedDevice->connectionType == ConnectionType::mtp
        && mtpReadabilityIssueFor(*selectedDevice) != MtpUsbReadabilityIssue::none;

    struct Scan {
        ConnectionType type;
        QCoro::Task<TransportScanResult> task;
    };
    std::vector<Scan> scans;
    QStringList labels;
    // This order also decides which duplicate key wins in the merge and breaks ties in
    // pickPreferredDevice.
    for (const ConnectionType type : {ConnectionType::adb, ConnectionType::mtp, ConnectionType::iosAfc}) {
        const auto it = services.transports.find(type);
        if (it == services.transports.end() || !it->second)
            continue;
        // QCoro tasks start eagerly, so every scan is already in flight before the first await
        // below.
        scans.push_back(Scan{type, runScan(type, it->second)});
        labels << connectionTypeLabel(type);
    }
    if (scans.size() > 1)
        log(QStringLiteral("Priority device scans running in parallel: %1.").arg(labels.join(QStringLiteral(" -> "))));

    std::vector<TransportScanResult> results;
    // Awaited in order: a slow early scan delays the processing of later results, but not their
    // running.
    for (Scan &scan : scans) {
        TransportScanResult result = co_await scan.task;
        life.check();
        results.push_back(std::move(result));
    }
    // Must run before devices is replaced, because normalizeDiscoveredDeviceLabel reads the
    // previous list to carry names over.
    MergeState merge;
    for (size_t i = 0; i < scans.size(); ++i)
        processScanResult(*this, merge, scans[i].type, results[i]);

    const std::optional<Device> previous = selectedDevice;
    const std::optional<Device> chosen = chooseSelection(*this, previous, merge.merged, merge.issues, wasUnreadable);
    // Compared by stable identity, not by route and id, so a selection that only changed its id in
    // a way stableIdentity ignores counts as unchanged.
    const bool unchanged = chosen && previous && deviceStableIdentity(*chosen) == deviceStableIdentity(*previous);
    // A selection that was unreadable and is readable now has no missions listed yet.
    const bool recovered = wasUnreadable && chosen && isReadableViaAdbOrMtp(*chosen, &merge.issues);

    // Published together after choosing, so rebuild never sees a list and selection from different
    // refreshes.
    devices = merge.merged;
    selectedDevice = chosen;
    // The mission chosen on the device belongs to the old selection.
    if (!unchanged)
        selectedDeviceMission.reset();
    mtpIssueByDeviceKey = merge.issues;
    rebuild();

    // The signature is sorted, so only a change in the set of identities counts as activity, not a
    // new scan order.
    const QString signature = autoWatcherSignatureFromDeviceList(merge.merged);
    if (signature != lastDeviceSignature)
        markDeviceActivity();
    lastDeviceSignature = signature;

    if (services.adb)
        services.adb->setSelectedDeviceUsesAdb(chosen && chosen->connectionType == ConnectionType::adb);
    // Started after selectedDevice is set, so the check looks at the new selection.
    startDetached(refreshDjiFlyCheckState(), QStringLiteral("DJI Fly check"));
    log(QStringLiteral("Total devices found: %1.").arg(merge.merged.size()));

    // Three cases: no device clears the missions; the same readable device skips reloading; a new
    // or recovered selection reloads.
    if (!selectedDevice) {
        retireMissionLoad();
        deviceMissions.clear();
        rebuild();
    } else if (unchanged && !recovered) {
        log(QStringLiteral("Selected device unchanged. Mission refresh skipped."));
    } else {
        co_await loadMissionsForSelectedDevice();
        life.check();
    }
}

// Turns a thrown transport failure into result.error, so one failing transport does not abort the
// others. Partial devices are cleared.
QCoro::Task<TransportScanResult> HomePageState::runScan(ConnectionType type, DeviceTransport *transport)
{
    log(QStringLiteral("Starting %1 device scan...").arg(connectionTypeLabel(type)));
    TransportScanResult result;
    try {
        result.devices = co_await transport->getConnectedDevices();
    } catch (...) {
        result.devices.clear();
        result.error = std::current_exception();
    }
    co_return result;
}

// ---- text forms and labels -----------------------------------------------------------

Device HomePageState::normalizeDiscoveredDeviceLabel(Device device) const
{
    // Humanizes the name first. Then, for an MTP name with the generic marker, it reuses a
    // non-generic name that the same route and id had in the previous list or in the selection.
    // MTP id X shown as "Phone 7" earlier and now reported as generic keeps "Phone 7".
    const QString label = humanizeUsbDeviceNameWithVendor(device.name);
    if (label != device.name)
        device = device.withName(label);
    if (device.connectionType != ConnectionType::mtp || !device.name.contains(kGeneric))
        return device;
    std::optional<Device> earlier;
    // During a refresh, devices still holds the previous refresh's list.
    for (const Device &known : devices) {
        if (sameDevice(known, device)) {
            earlier = known;
            break;
        }
    }
    if (!earlier && selectedDevice && sameDevice(*selectedDevice, device))
        earlier = selectedDevice;
    if (earlier && !earlier->name.contains(kGeneric))
        return device.withName(earlier->name);
    return device;
}

QString HomePageState::humanizeUsbDeviceNameWithVendor(QString name)
{
    // A blank name comes back unchanged, untrimmed.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return name;
    const QString lower = trimmed.toLower();
    // Checked before the vendor substrings, so any name containing these two letters anywhere,
    // such as "Source", is only trimmed.
    if (lower.contains(QLatin1String("rc")))
        return trimmed;
    if (lower.contains(QLatin1String("dji")) || lower.contains(QLatin1String("katmai")))
        return QStringLiteral("DJI RC (undefined)");
    // Untouched names keep their original whitespace; only the two branches above trim.
    return name;
}

QString HomePageState::deviceStableIdentity(const Device &device)
{
    return device.stableIdentity();
}

QString HomePageState::deviceListSignature(const QList<Device> &list)
{
    QStringList identities;
    identities.reserve(list.size());
    for (const Device &device : list)
        identities << deviceStableIdentity(device);
    // Code-unit order, never the locale's.
    identities.sort(Qt::CaseSensitive);
    return identities.join(QStringLiteral("||"));
}

QString HomePageState::autoWatcherSignatureFromDeviceList(const QList<Device> &list)
{
    return deviceListSignature(list);
}

// "MTP Phone 7 (generic)" lowers to "mtp phone 7 (generic)", loses the prefix and the generic
// marker, and then every non-alphanumeric run, giving "phone7".
QString HomePageState::normalizeForDeviceMatch(QString text)
{
    static const QRegularExpression other(QStringLiteral("[^a-z0-9]+"));
    QString match = text.toLower().trimmed();
    if (match.startsWith(QLatin1String("mtp ")))
        match = match.mid(4).trimmed();
    // Removes the placeholder word of the fixed humanized label, so that it does not take part in
    // matching.
    match.replace(QLatin1String("undefined"), QLatin1String(" "));
    match.replace(genericSuffixPattern(), QStringLiteral(" "));
    match = match.trimmed();
    match.remove(other);
    return match;
}

// ---- matching, ranks and the selector's list ----------------------------------------------

bool HomePageState::isLikelySamePhysicalDevice(const Device &a, const Device &b) const
{
    // Apart from an identical route and id, an unreadable MTP entry is never paired with anything.
    if (sameDevice(a, b))
        return true;
    const auto unreadableMtp = [this](const Device &device) {
        return device.connectionType == ConnectionType::mtp
            && mtpReadabilityIssueFor(device) != MtpUsbReadabilityIssue::none;
    };
    if (unreadableMtp(a) || unreadableMtp(b))
        return false;
    return likelySamePhone(a, b);
}

bool HomePageState::isLikelySamePhysicalDeviceIgnoringMtpReadability(const Device &a, const Device &b) const
{
    return sameDevice(a, b) || likelySamePhone(a, b);
}

int HomePageState::smartConnectionRank(const Device &device, const IssueMap &issues) const
{
    // Lower is better. In smart mode: iosAfc 0, readable MTP 1, adb 2, unreadable MTP 3.
    // Otherwise: iosAfc 0, adb 1, and MTP 2 whether readable or not.
    switch (device.connectionType) {
    case ConnectionType::iosAfc:
        return 0;
    case ConnectionType::adb:
        return smartMode ? 2 : 1;
    case ConnectionType::mtp:
        break;
    }
    if (mtpReadabilityIssueFor(device, &issues) == MtpUsbReadabilityIssue::none)
        return smartMode ? 1 : 2;
    return smartMode ? 3 : 2;
}

std::optional<Device> HomePageState::pickPreferredDevice(const QList<Device> &list, const IssueMap &issues) const
{
    std::optional<Device> best;
    int bestRank = 0;
    for (const Device &device : list) {
        const int rank = smartConnectionRank(device, issues);
        // Strict less-than keeps the first of equal ranks, so list order breaks ties. An empty
        // list gives nullopt, and the initial bestRank is never compared.
        if (!best || rank < bestRank) {
            best = device;
            bestRank = rank;
        }
    }
    return best;
}

// Smart mode hides an adb entry that has a readable MTP twin. It hides an unreadable MTP entry
// that has an adb twin, and also a lone unreadable MTP entry when exactly one adb entry exists,
// even without a match. It reads the published issue map.
QList<Device> HomePageState::devicesForCurrentMode() const
{
    if (!smartMode)
        return devices;
    QList<Device> adbDevices;
    QList<Device> readableMtp;
    int unreadableMtpCount = 0;
    for (const Device &device : devices) {
        if (device.connectionType == ConnectionType::adb)
            adbDevices.append(device);
        else if (device.connectionType == ConnectionType::mtp) {
            if (mtpReadabilityIssueFor(device) == MtpUsbReadabilityIssue::none)
                readableMtp.append(device);
            else
                ++unreadableMtpCount;
        }
    }
    QList<Device> shown;
    for (const Device &device : devices) {
        if (device.connectionType == ConnectionType::adb) {
            const bool hasReadableTwin = std::any_of(readableMtp.cbegin(), readableMtp.cend(), [&](const Device &mtp) {
                return isLikelySamePhysicalDevice(device, mtp);
            });
            if (hasReadableTwin)
                continue;
        } else if (device.connectionType == ConnectionType::mtp
                   && mtpReadabilityIssueFor(device) != MtpUsbReadabilityIssue::none) {
            const bool hasAdbTwin = std::any_of(adbDevices.cbegin(), adbDevices.cend(), [&](const Device &adb) {
                // Ignores readability, because the MTP side is unreadable here and
                // isLikelySamePhysicalDevice would reject it.
                return isLikelySamePhysicalDeviceIgnoringMtpReadability(device, adb);
            });
            if (hasAdbTwin || (unreadableMtpCount == 1 && adbDevices.size() == 1))
                continue;
        }
        shown.append(device);
    }
    return shown;
}

QCoro::Task<> HomePageState::onDeviceSelected(Device device)
{
    // Reselecting the same route and id does nothing and does not reload missions.
    if (selectedDevice && sameDevice(*selectedDevice, device))
        co_return;
    const LifetimeToken life = lifetime.token();
    // Set and rebuilt before the adb flag and the app check, which both read the new selection.
    selectedDevice = device;
    rebuild();
    if (services.adb)
        services.adb->setSelectedDeviceUsesAdb(device.connectionType == ConnectionType::adb);
    startDetached(refreshDjiFlyCheckState(), QStringLiteral("DJI Fly check"));
    co_await loadMissionsForSelectedDevice();
    life.check();
}

bool HomePageState::isIosAfcWindowsToolsMissingError(const QString &errorText)
{
    return hasIosToolsMissingMarker(errorText);
}

bool HomePageState::isIosAfcAppleSupportMissingError(const QString &errorText)
{
    return hasIosAppleSupportMissingMarker(errorText);
}

// ---- readability ---------------------------------------------------------------------

MtpUsbReadabilityIssue HomePageState::mtpReadabilityIssueFor(const Device &device,
                                                             const IssueMap *mtpReadabilityByKey) const
{
    // The exact-RC label wins over any map entry. A null map means the published
    // mtpIssueByDeviceKey; refresh passes its unpublished merge.
    if (isExactDjiRcMtp(device))
        return MtpUsbReadabilityIssue::djiRcUnsupported;
    const IssueMap &issues = mtpReadabilityByKey ? *mtpReadabilityByKey : mtpIssueByDeviceKey;
    return issues.value(device.key(), MtpUsbReadabilityIssue::none);
}

bool HomePageState::isReadableViaAdbOrMtp(const Device &device, const IssueMap *mtpReadabilityByKey) const
{
    // adb is always readable, iosAfc never is, and MTP is readable only without an issue.
    switch (device.connectionType) {
    case ConnectionType::adb:
        return true;
    case ConnectionType::mtp:
        return mtpReadabilityIssueFor(device, mtpReadabilityByKey) == MtpUsbReadabilityIssue::none;
    case ConnectionType::iosAfc:
        break;
    }
    return false;
}

bool HomePageState::isExactDjiRcMtp(const Device &device) const
{
    if (device.connectionType != ConnectionType::mtp)
        return false;
    // The generic marker and an "MTP " prefix in any case are stripped. The rest must equal the
    // compared label exactly, ignoring case; a longer name that contains it does not count.
    QString label = stripGenericWindowsMtpSuffix(device.name).trimmed();
    if (label.toUpper().startsWith(QLatin1String("MTP ")))
        label = label.mid(4).trimmed();
    return label.toLower() == QLatin1String("dji rc");
}

QString HomePageState::stripGenericWindowsMtpSuffix(QString name)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    name.replace(genericSuffixPattern(), QStringLiteral(" "));
    // Also collapses every whitespace run, so "A  (generic)  B" becomes "A B".
    name.replace(blanks, QStringLiteral(" "));
    return name.trimmed();
}

bool HomePageState::isLikelyGenericWindowsMtp(const Device &device) const
{
    return device.connectionType == ConnectionType::mtp && device.name.contains(kGeneric);
}

bool HomePageState::isLikelyAndroidGenericMtp(const Device &device) const
{
    if (device.connectionType != ConnectionType::mtp)
        return false;
    // The substring tests run on the stripped, lowered name.
    const QString label = stripGenericWindowsMtpSuffix(device.name).toLower();
    return label.contains(QLatin1String("android")) || label.contains(QLatin1String("samsung_"))
        || label.contains(QLatin1String("(adb match)"));
}

// ---- DJI Fly -------------------------------------------------------------------------

QCoro::Task<> HomePageState::refreshDjiFlyCheckState()
{
    // Each call takes a new generation. Results are written only while it is still current, so an
    // older check that finishes late cannot overwrite a newer one.
    const int generation = ++djiFlyCheckGeneration;
    if (!selectedDevice) {
        // Nothing is awaited on this path, so the generation needs no check.
        if (mounted) {
            djiFlyState = DjiFlyCheckState::hidden;
            djiFlyAdbSerial.reset();
            rebuild();
        }
        co_return;
    }
    // Only a single unambiguous adb peer gives a serial to query.
    const AdbPeerResolution peer = resolveAdbPeerForSelectedDevice(*selectedDevice);
    AdbPackageControl *packages = adbPackageControl(services);
    if (!peer.found || !peer.serial || !packages) {
        if (mounted && generation == djiFlyCheckGeneration) {
            djiFlyState = DjiFlyCheckState::unknown;
            djiFlyAdbSerial.reset();
            rebuild();
        }
        co_return;
    }
    const LifetimeToken life = lifetime.token();
    const QString serial = *peer.serial;
    bool open = false;
    std::optional<QString> failure;
    try {
        open = co_await packages->isPackageOpen(serial);
    } catch (...) {
        failure = currentErrorText();
    }
    life.check();
    // A failure is logged even when the result is stale and discarded.
    if (failure)
        log(QStringLiteral("DJI Fly state check failed on %1: %2").arg(serial, *failure));
    if (!mounted || generation != djiFlyCheckGeneration)
        co_return;
    if (failure) {
        djiFlyState = DjiFlyCheckState::unknown;
        djiFlyAdbSerial.reset();
    } else {
        djiFlyState = open ? DjiFlyCheckState::open : DjiFlyCheckState::hidden;
        // The serial is kept only after a successful check; forceStopDjiFly acts only on such a
        // serial.
        djiFlyAdbSerial = serial;
    }
    rebuild();
}

AdbPeerResolution HomePageState::resolveAdbPeerForSelectedDevice(const Device &device) const
{
    static const AdbPeerResolution notFound{};
    switch (device.connectionType) {
    case ConnectionType::adb:
        return AdbPeerResolution{true, device.id};
    case ConnectionType::iosAfc:
        return notFound;
    case ConnectionType::mtp:
        break;
    }
    std::optional<QString> serial;
    int candidates = 0;
    // Counts every adb entry that is likely the same phone. Zero or several give not found, so an
    // ambiguous match never picks a serial.
    for (const Device &adb : devices) {
        if (adb.connectionType == ConnectionType::adb && likelySamePhone(device, adb)) {
            ++candidates;
            serial = adb.id;
        }
    }
    return candidates == 1 ? AdbPeerResolution{true, serial} : notFound;
}

QCoro::Task<> HomePageState::forceStopDjiFly()
{
    AdbPackageControl *packages = adbPackageControl(services);
    // Uses the serial from the last successful check rather than resolving the peer again.
    if (!djiFlyAdbSerial || !packages)
        co_return;
    const LifetimeToken life = lifetime.token();
    const QString serial = *djiFlyAdbSerial;
    std::optional<QString> failure;
    try {
        co_await packages->forceStopPackage(serial);
    } catch (...) {
        failure = currentErrorText();
    }
    life.check();
    if (!failure) {
        log(QStringLiteral("Requested DJI Fly close via ADB on %1.").arg(serial));
        if (mounted)
            snackBar().showSnackBar(homeText(services, QStringLiteral("djiFlyCloseSent")), SnackDuration::success);
    } else {
        log(QStringLiteral("DJI Fly close request failed on %1: %2").arg(serial, *failure));
        if (mounted)
            snackBar().showSnackBar(homeText(services, QStringLiteral("djiFlyCloseFailed"),
                                             {{QStringLiteral("error"), *failure}}),
                                    SnackDuration::failure);
    }
    // Waits one second through Clock before checking again, so the next state reflects the stop
    // request; the recheck runs after a failure too.
    co_await Clock::instance().sleep(std::chrono::seconds(1));
    life.check();
    co_await refreshDjiFlyCheckState();
}

} // namespace quorvix
