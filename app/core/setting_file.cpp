#include "core/setting_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvix {

namespace {

#ifdef Q_OS_UNIX
// Opened without blocking (a FIFO would wait for a writer), then judged by what was opened,
// so the path cannot change between the check and the read.
std::optional<QByteArray> readRegularFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QByteArray bytes(kSettingFileLimit + 1, Qt::Uninitialized);
        qsizetype filled = 0;
        bool failed = false;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            filled += got;
        }
        if (!failed && filled <= kSettingFileLimit) {
            bytes.truncate(filled);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}
#else
std::optional<QByteArray> readRegularFile(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(kSettingFileLimit + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kSettingFileLimit)
        return std::nullopt;
    return bytes;
}
#endif

QString writeNow(const QString &path, const QByteArray &bytes)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(parent));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size())
        return file.errorString();
    if (!file.commit())
        return file.errorString();
    return {};
}

// One thread: the writes run in the order they were asked for, and the exit can wait for
// them without the event loop.
QThreadPool &writerPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

} // namespace

std::optional<QByteArray> readSettingFile(const QString &path)
{
    return readRegularFile(path);
}

QCoro::Task<std::optional<QString>> readSettingText(QString path)
{
    QFuture<std::optional<QString>> read = QtConcurrent::run([path]() -> std::optional<QString> {
        const std::optional<QByteArray> bytes = readSettingFile(path);
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(*bytes);
    });
    std::optional<QString> text = co_await read;
    co_return text;
}

QCoro::Task<QString> writeSettingText(QString path, QString text)
{
    // Queued before the first suspension, so the order of the calls is the order of the writes.
    QFuture<QString> written = QtConcurrent::run(&writerPool(), writeNow, path, text.toUtf8());
    QString error = co_await written;
    co_return error;
}

bool flushSettingWrites(std::chrono::milliseconds limit)
{
    return writerPool().waitForDone(int(limit.count()));
}

} // namespace quorvix
