#include "core/setting_file.h"

#include "core/shared_future.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace quorvix {

namespace {

std::optional<QString> readNow(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

bool writeNow(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

// The last write started per file; the next one waits for it.
QHash<QString, SharedFuture<bool>> &writeTails()
{
    static QHash<QString, SharedFuture<bool>> tails;
    return tails;
}

QCoro::Task<bool> chainedWrite(SharedFuture<bool> previous, QString path, QByteArray bytes)
{
    if (previous.isValid()) {
        auto earlier = previous.wait();
        co_await std::move(earlier);
    }
    QFuture<bool> write = QtConcurrent::run(writeNow, path, bytes);
    const bool ok = co_await write;
    co_return ok;
}

} // namespace

QCoro::Task<std::optional<QString>> readSettingText(QString path)
{
    QFuture<std::optional<QString>> read = QtConcurrent::run(readNow, path);
    std::optional<QString> text = co_await read;
    co_return text;
}

QCoro::Task<bool> writeSettingText(QString path, QString text)
{
    const QString key = QFileInfo(path).absoluteFilePath();
    auto &tails = writeTails();
    SharedFuture<bool> previous = tails.value(key);
    SharedFuture<bool> mine = SharedFuture<bool>::start(chainedWrite(previous, path, text.toUtf8()));
    tails.insert(key, mine);
    auto waiting = mine.wait();
    const bool ok = co_await std::move(waiting);
    // Forget the chain once the file is idle.
    auto current = tails.find(key);
    if (current != tails.end() && current->isDone())
        tails.erase(current);
    co_return ok;
}

} // namespace quorvix
