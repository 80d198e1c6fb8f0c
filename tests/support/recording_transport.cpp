/*
 * Fakes the device transport in memory: each device id maps to a tree of paths to file or
 * directory nodes, and path aliases are resolved before each lookup. Every call first goes through
 * enter(), which logs it and then applies the test's script in a fixed order: a vanish from one
 * call on, holds that suspend until released, a one-off failure at a call index, and repeating
 * failures by op and path. Only after enter() returns does the call read or change the tree.
 */
#include "support/recording_transport.h"

#include "core/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

namespace quorvix::test {

namespace {
struct HoldAwaiter {
    HoldPoint::State *state;
    // A released hold does not suspend. Otherwise the coroutine's handle waits in the shared state
    // until release().
    bool await_ready() const noexcept { return state->released; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A slash at index 0 gives an empty parent, so for "/a/b" the chain is "/a" and then stops;
    // the root itself never becomes a node.
    return slash > 0 ? path.left(slash) : QString();
}
} // namespace

void HoldPoint::release()
{
    if (!m_state || m_state->released)
        return;
    m_state->released = true;
    // Waiters are taken out before any resumes, and each resumes later from the event loop rather
    // than inside release(), so the caller finishes first. A second call, or a call on an empty
    // HoldPoint, does nothing.
    const auto waiters = std::exchange(m_state->waiters, {});
    for (auto handle : waiters)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

void RecordingTransport::makeParents(Tree &tree, const QString &path)
{
    // Climbs until it finds an existing ancestor and stops there, since an existing node already
    // has its parents.
    for (QString parent = parentOf(path); !parent.isEmpty(); parent = parentOf(parent)) {
        auto it = tree.find(parent);
        if (it != tree.end())
            break;
        tree.insert(parent, Node{true, {}, std::nullopt});
    }
}

void RecordingTransport::addFile(const QString &deviceId, const QString &path, const QByteArray &bytes,
                                 std::optional<QDateTime> modified)
{
    Tree &tree = m_trees[deviceId];
    makeParents(tree, path);
    // insert replaces any node at that path, so re-adding overwrites the bytes and the time, and a
    // directory there becomes a file.
    tree.insert(path, Node{false, bytes, std::move(modified)});
}

void RecordingTransport::addDirectory(const QString &deviceId, const QString &path, std::optional<QDateTime> modified)
{
    Tree &tree = m_trees[deviceId];
    makeParents(tree, path);
    tree.insert(path, Node{true, {}, std::move(modified)});
}

void RecordingTransport::removePath(const QString &deviceId, const QString &path)
{
    Tree &tree = m_trees[deviceId];
    const QString real = resolve(deviceId, path);
    // The trailing slash spares siblings that share a prefix: removing "/a/b" takes "/a/b/c" but
    // not "/a/bc".
    const QString below = real + QLatin1Char('/');
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key() == real || it.key().startsWith(below))
            it = tree.erase(it);
        else
            ++it;
    }
}

void RecordingTransport::addAlias(const QString &deviceId, const QString &aliasPrefix, const QString &targetPrefix)
{
    m_aliases[deviceId].append({aliasPrefix, targetPrefix});
}

QString RecordingTransport::resolve(const QString &deviceId, const QString &path) const
{
    // The first alias added that matches wins, and matches are whole segments. With alias "/x" to
    // "/y", "/x/z" becomes "/y/z" while "/xz" stays.
    for (const auto &[alias, target] : m_aliases.value(deviceId)) {
        if (path == alias)
            return target;
        if (path.startsWith(alias + QLatin1Char('/')))
            return target + path.mid(alias.size());
    }
    return path;
}

const RecordingTransport::Node *RecordingTransport::node(const QString &deviceId, const QString &path) const
{
    const auto tree = m_trees.constFind(deviceId);
    if (tree == m_trees.constEnd())
        return nullptr;
    const auto it = tree->constFind(resolve(deviceId, path));
    return it == tree->constEnd() ? nullptr : &it.value();
}

bool RecordingTransport::hasFile(const QString &deviceId, const QString &path) const
{
    const Node *n = node(deviceId, path);
    return n && !n->directory;
}

bool RecordingTransport::hasDirectory(const QString &deviceId, const QString &path) const
{
    const Node *n = node(deviceId, path);
    return n && n->directory;
}

std::optional<QByteArray> RecordingTransport::fileBytes(const QString &deviceId, const QString &path) const
{
    const Node *n = node(deviceId, path);
    if (!n || n->directory)
        return std::nullopt;
    return n->bytes;
}

std::optional<QDateTime> RecordingTransport::modifiedTime(const QString &deviceId, const QString &path) const
{
    const Node *n = node(deviceId, path);
    return n ? n->modified : std::nullopt;
}

QStringList RecordingTransport::paths(const QString &deviceId) const
{
    return m_trees.value(deviceId).keys();
}

HoldPoint RecordingTransport::holdOn(const QString &op, const QString &path)
{
    auto state = std::make_shared<HoldPoint::State>();
    state->op = op;
    state->path = path;
    m_holds.push_back(state);
    return HoldPoint(state);
}

HoldPoint RecordingTransport::holdAtCall(int index)
{
    auto state = std::make_shared<HoldPoint::State>();
    state->index = index;
    m_holds.push_back(state);
    return HoldPoint(state);
}

QStringList RecordingTransport::callLines() const
{
    QStringList out;
    for (const auto &call : m_calls)
        out << call.line();
    return out;
}

QStringList RecordingTransport::callLines(const QString &op) const
{
    QStringList out;
    for (const auto &call : m_calls)
        if (call.op == op)
            out << call.line();
    return out;
}

bool RecordingTransport::pathMatches(const QString &pattern, const QString &path)
{
    if (pattern.isEmpty())
        return true;
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.chopped(1));
    return pattern == path;
}

void RecordingTransport::applyDamage(const RecordedCall &call, Damage damage)
{
    if (damage == Damage::none)
        return;
    // Damage runs before the call does its own work, and the call then throws. So for pushFile it
    // hits the file already on the device, which is removed or cut to its first half with its old
    // time kept. A missing file is left alone.
    if (call.op == QLatin1String("pushFile")) {
        const std::optional<QByteArray> old = fileBytes(call.deviceId, call.path);
        if (!old)
            return;
        if (damage == Damage::remove)
            removePath(call.deviceId, call.path);
        else
            addFile(call.deviceId, resolve(call.deviceId, call.path), old->left(old->size() / 2),
                    modifiedTime(call.deviceId, call.path));
    } else if (call.op == QLatin1String("pullFile")) {
        // For pullFile it hits the local file: it is deleted or cut to half its size. A file that
        // cannot be opened is left alone.
        if (damage == Damage::remove) {
            QFile::remove(call.localPath);
            return;
        }
        QFile file(call.localPath);
        if (!file.open(QIODevice::ReadWrite))
            return;
        file.resize(file.size() / 2);
    }
}

QCoro::Task<> RecordingTransport::enter(QString op, QString deviceId, QString path, QString localPath)
{
    const int index = int(m_calls.size());
    // Logged first, so held and failing calls still appear in callLines at their index.
    m_calls.append(RecordedCall{op, deviceId, path, localPath});
    // From the vanish index on, every call throws the same error. Only the call at that index is
    // damaged: truncated under the in-place write model, removed otherwise.
    if (m_vanish && index >= m_vanish->index) {
        if (index == m_vanish->index)
            applyDamage(m_calls.last(), m_writeModel == WriteModel::inPlace ? Damage::truncate : Damage::remove);
        std::rethrow_exception(m_vanish->error);
    }
    // The size is read on each pass, and each hold is kept alive by its own shared_ptr, because
    // holds may be added while this call is suspended. A call waits on each matching hold in turn.
    for (std::size_t i = 0; i < m_holds.size(); ++i) {
        std::shared_ptr<HoldPoint::State> hold = m_holds[i];
        // An index hold matches just that call. Otherwise the op must be equal or "*", and the
        // path must match the pattern.
        const bool matches = hold->index ? *hold->index == index
                                         : (hold->op == op || hold->op == QLatin1String("*")) && pathMatches(hold->path, path);
        if (hold->released || !matches)
            continue;
        ++hold->waiting;
        HoldAwaiter awaiter{hold.get()};
        co_await awaiter;
        --hold->waiting;
    }
    // Checked after the holds, so a call that is both held and set to fail waits for release and
    // then fails.
    if (m_failAt && index == m_failAt->index) {
        applyDamage(m_calls[index], m_failAt->damage);
        std::rethrow_exception(m_failAt->error);
    }
    for (auto &failure : m_failures) {
        if (failure.times == 0 || !(failure.op == op || failure.op == QLatin1String("*"))
            || !pathMatches(failure.path, path))
            continue;
        // times counts the failures left: 2 fails twice, then the entry is skipped at 0. A
        // negative value is never decremented, so it fails every match. The first matching entry
        // throws.
        if (failure.times > 0)
            --failure.times;
        std::rethrow_exception(failure.error);
    }
}

QCoro::Task<QList<Device>> RecordingTransport::getConnectedDevices()
{
    co_await enter(QStringLiteral("getConnectedDevices"), {}, {});
    // A copy: co_return of a member would move the list out.
    QList<Device> devices = m_devices;
    co_return devices;
}

QCoro::Task<QStringList> RecordingTransport::listDirectories(Device device, QString remoteDir)
{
    co_await enter(QStringLiteral("listDirectories"), device.id, remoteDir);
    QStringList names;
    const QString real = resolve(device.id, remoteDir);
    // Keys are ordered, so starting at lowerBound(prefix) and stopping at the first key outside it
    // visits just the entries below. For "/a" with directory "/a/b", "/a/b/c" and "/a/f.kmz", the
    // result is "b".
    const Tree tree = m_trees.value(device.id);
    const QString prefix = real + QLatin1Char('/');
    for (auto it = tree.lowerBound(prefix); it != tree.constEnd() && it.key().startsWith(prefix); ++it) {
        const QString rest = it.key().mid(prefix.size());
        if (it->directory && !rest.contains(QLatin1Char('/')))
            names << rest;
    }
    co_return names;
}

QCoro::Task<bool> RecordingTransport::fileExists(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("fileExists"), device.id, remotePath);
    co_return hasFile(device.id, remotePath);
}

QCoro::Task<bool> RecordingTransport::directoryExists(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("directoryExists"), device.id, remotePath);
    co_return hasDirectory(device.id, remotePath);
}

QCoro::Task<> RecordingTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    co_await enter(QStringLiteral("pullFile"), device.id, remotePath, localPath);
    // A missing path or a directory throws FileSystemError. Local parent folders are created, and
    // an existing local file is overwritten.
    const auto bytes = fileBytes(device.id, remotePath);
    if (!bytes)
        throw FileSystemError(QStringLiteral("Remote file not found"), remotePath);
    QDir().mkpath(QFileInfo(localPath).absolutePath());
    QFile out(localPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(*bytes) != bytes->size())
        throw FileSystemError(QStringLiteral("Cannot write local file"), localPath);
}

QCoro::Task<> RecordingTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    co_await enter(QStringLiteral("pushFile"), device.id, remotePath, localPath);
    // Unless writes are in place, the old file and anything under its path are removed before the
    // local file is read. So a missing local file leaves the remote path empty.
    if (m_writeModel != WriteModel::inPlace)
        removePath(device.id, remotePath);
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Local file not found"), localPath);
    addFile(device.id, resolve(device.id, remotePath), in.readAll(), Clock::instance().now());
}

QCoro::Task<std::optional<QByteArray>> RecordingTransport::readFileBytes(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("readFileBytes"), device.id, remotePath);
    auto bytes = fileBytes(device.id, remotePath);
    // A missing file gives an empty optional, unless m_missingReadThrows is set; then it throws a
    // ProcessError with exit code 1.
    if (!bytes && m_missingReadThrows)
        throw ProcessError(QStringLiteral("afcclient"), {QStringLiteral("get")},
                           QStringLiteral("ERROR: %1: No such file or directory").arg(remotePath), 1);
    co_return bytes;
}

QCoro::Task<> RecordingTransport::deleteFile(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("deleteFile"), device.id, remotePath);
    // Only files are deleted. A directory or a missing path is left as is, without error.
    if (hasFile(device.id, remotePath))
        m_trees[device.id].remove(resolve(device.id, remotePath));
}

QCoro::Task<> RecordingTransport::createDirectory(Device device, QString remoteDir)
{
    co_await enter(QStringLiteral("createDirectory"), device.id, remoteDir);
    // An existing directory makes this a no-op. A new one gets its parents through addDirectory.
    if (hasFile(device.id, remoteDir))
        throw FileSystemError(QStringLiteral("A file is in the way"), remoteDir);
    if (!hasDirectory(device.id, remoteDir))
        addDirectory(device.id, resolve(device.id, remoteDir), Clock::instance().now());
}

QCoro::Task<std::optional<QDateTime>> RecordingTransport::getLastModified(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("getLastModified"), device.id, remotePath);
    co_return modifiedTime(device.id, remotePath);
}

QCoro::Task<> RecordingTransport::setFileModifiedNow(Device device, QString remotePath)
{
    co_await enter(QStringLiteral("setFileModifiedNow"), device.id, remotePath);
    const QString real = resolve(device.id, remotePath);
    auto tree = m_trees.find(device.id);
    // Unknown devices and paths are ignored, and a directory's time can be set too.
    if (tree == m_trees.end())
        co_return;
    auto it = tree->find(real);
    if (it != tree->end())
        it->modified = Clock::instance().now();
}

QCoro::Task<MissionScanRows> RecordingTransport::scanWindowsDjiMissions(Device device, QStringList candidateRoots)
{
    // The roots are joined with '|' into the recorded path, so hold and failure patterns can match
    // on them.
    co_await enter(QStringLiteral("scanWindowsDjiMissions"), device.id, candidateRoots.join(QLatin1Char('|')));
    co_return m_wpdScan ? m_wpdScan(device, candidateRoots) : MissionScanRows{};
}

QCoro::Task<MissionScanRows> RecordingTransport::scanDjiFlyMissions(Device device)
{
    co_await enter(QStringLiteral("scanDjiFlyMissions"), device.id, {});
    co_return m_iosScan ? m_iosScan(device, {}) : MissionScanRows{};
}

} // namespace quorvix::test
