/*
 * Downloads the installer into the support folder and returns its path only once the verifier
 * accepts its signature. fetch streams a QNetworkReply into a .part file and turns the reply's
 * finished signal into a coroutine resume through FetchState and FinishedAwaiter. It also restarts
 * a stall timer on every batch of data. downloadInstaller reuses a target of at least
 * kMinimumInstallerBytes; otherwise it fetches, checks the size and renames the .part file into
 * place. A target that fails the signature check is deleted, so the next run downloads again.
 */
#include "windows/apple_support/apple_support_downloader.h"

#include "core/clock.h"
#include "services/device_transport.h"
#include "services/net/http_exchange.h"
#include "windows/apple_support/apple_support_signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <coroutine>

namespace quorvix {

namespace {

const QString kStage = QStringLiteral("download");

// Shared by the finished connection and the awaiter. done may turn true before the coroutine
// suspends, in which case await_ready lets it run on without suspending.
struct FetchState {
    bool done = false;
    std::coroutine_handle<> waiter;
    void finish()
    {
        if (done)
            return;
        done = true;
        // Taking the handle out means it is resumed at most once. The queued call resumes the
        // coroutine from the event loop, not inside the reply's signal emission.
        if (auto handle = std::exchange(waiter, nullptr))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct FinishedAwaiter {
    std::shared_ptr<FetchState> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
};

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

} // namespace

QString downloadPercentMessage(qint64 received, qint64 announced)
{
    // Example: 3 of 8 bytes gives 37.5%. More bytes than announced still shows 100.0%. Callers in
    // this file pass announced of at least 1.
    const double percent = std::clamp(double(received) / double(announced) * 100.0, 0.0, 100.0);
    return QStringLiteral("Downloading Apple components... %1%").arg(percent, 0, 'f', 1);
}

QString AppleSupportDownloader::targetPath(const QUrl &installerUri) const
{
    // The last path segment names the file, so a path ending in Setup.exe gives Setup.exe. A path
    // ending in a slash gives an empty segment and the default name.
    QString name = installerUri.path().section(QLatin1Char('/'), -1);
    if (name.isEmpty())
        name = QStringLiteral("AppleDesktopInstaller.exe");
    return QDir(m_context.appleSupportFolder()).filePath(name);
}

QCoro::Task<> AppleSupportDownloader::fetch(QUrl uri, QString partPath, AppleSupportProgressCallback progress)
{
    QFile file(partPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write the installer"), partPath, std::nullopt, file.errorString());

    QNetworkRequest request(uri);
    // Redirects are followed, except ones leading from HTTPS to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The shared client keeps no cookie from one exchange for the next.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    auto state = std::make_shared<FetchState>();
    qint64 received = 0;
    qint64 announced = 0;
    bool writeFailed = false;
    // The program's one network client: a client made per download would wait for its HTTP
    // thread when destroyed, holding the window for as long as a server keeps sending.
    QNetworkReply *reply = serviceNetwork().get(request);
    // However the coroutine ends, even by exception or destruction, the reply is disconnected
    // first. This matters because drain holds references into this frame and must not run after
    // it. The reply is then aborted and deleted from the event loop.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> ownedReply(reply, [](QNetworkReply *r) {
        r->disconnect();
        r->abort();
        r->deleteLater();
    });

    // A transfer that receives nothing for the stall time-out is given up.
    const auto stallTimeout = m_context.downloadStallTimeout;
    // Held by shared pointer and captured by value because the timer callback may run after this
    // frame is gone. The QPointer guard likewise turns a callback for a deleted reply into
    // nothing.
    auto stalled = std::make_shared<bool>(false);
    TimerHandle stallTimer;
    const QPointer<QNetworkReply> guard(reply);
    // Each call cancels the previous timer and starts a new one, so the deadline counts from the
    // last readyRead.
    auto armStallTimer = [&stallTimer, stallTimeout, stalled, guard] {
        stallTimer.cancel();
        stallTimer = Clock::instance().startTimer(stallTimeout, [stalled, guard] {
            if (!guard || guard->isFinished())
                return;
            *stalled = true;
            guard->abort();
        });
    };
    armStallTimer();
    // Runs on every readyRead and once more after finish. Body bytes of a non-2xx answer are read
    // and dropped. A short write sets writeFailed and aborts, which ends the reply through
    // finished.
    auto drain = [&] {
        armStallTimer();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An aborted reply is closed and has nothing more to give.
        const QByteArray piece = reply->isOpen() ? reply->readAll() : QByteArray();
        if (piece.isEmpty() || !isSuccess(status) || writeFailed)
            return;
        if (file.write(piece) != piece.size()) {
            writeFailed = true;
            reply->abort();
            return;
        }
        received += piece.size();
        // A missing Content-Length reads as 0, which leaves announced below 1 and suppresses both
        // the percentages and the final length check.
        announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced >= 1 && progress)
            progress(AppleSupportProgress{kStage, downloadPercentMessage(received, announced)});
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    QObject::connect(reply, &QNetworkReply::finished, reply, [state] { state->finish(); });

    FinishedAwaiter finished{state};
    co_await finished;
    stallTimer.cancel();

    // Picks up bytes that arrived together with finished. Because drain re-arms the stall timer,
    // it is cancelled a second time.
    drain();
    stallTimer.cancel();
    reply->disconnect();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorString = reply->errorString();
    file.close();

    // A status of 0 means no HTTP answer came and falls through to the network error. A stall or a
    // write failure also leaves an abort error on the reply, so both are tested before it.
    // Example: announced 1000 and received 600 passes every earlier check and is rejected as cut
    // short.
    if (status != 0 && !isSuccess(status))
        throw GenericError(QStringLiteral("Apple installer download failed: HTTP %1").arg(status));
    if (writeFailed)
        throw FileSystemError(QStringLiteral("Cannot write the installer"), partPath, std::nullopt, file.errorString());
    if (*stalled)
        throw GenericError(QStringLiteral("Apple installer download failed: nothing received for %1 s")
                               .arg(std::chrono::duration_cast<std::chrono::seconds>(stallTimeout).count()));
    if (error != QNetworkReply::NoError)
        throw GenericError(QStringLiteral("Apple installer download failed: %1").arg(errorString));
    if (announced >= 1 && received != announced)
        throw GenericError(QStringLiteral("Apple installer download was cut short (%1 of %2 bytes); refusing to use it.")
                               .arg(QString::number(received), QString::number(announced)));
}

QCoro::Task<QString> AppleSupportDownloader::downloadInstaller(QUrl installerUri, AppleSupportProgressCallback progress)
{
    const QString folder = m_context.appleSupportFolder();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create the download folder"), folder);
    const QString target = targetPath(installerUri);

    // Only a finished download is ever renamed to the target, so a file there is whole.
    if (QFileInfo(target).isFile() && QFileInfo(target).size() >= kMinimumInstallerBytes) {
        m_logger->info(kStage, QStringLiteral("Reusing existing installer: ") + target);
        if (progress)
            progress(AppleSupportProgress{kStage, QStringLiteral("Installer already downloaded; reusing cached file.")});
    } else {
        m_logger->info(kStage, QStringLiteral("Downloading Apple installer from ") + installerUri.toString());
        if (progress)
            progress(AppleSupportProgress{kStage, QStringLiteral("Downloading Apple components...")});
        const QString part = target + QStringLiteral(".part");
        // The failure is held so the .part file can be removed before it is rethrown.
        std::exception_ptr failure;
        try {
            co_await fetch(installerUri, part, progress);
        } catch (...) {
            failure = std::current_exception();
        }
        const qint64 size = QFileInfo(part).size();
        if (failure || size < kMinimumInstallerBytes)
            QFile::remove(part);
        if (failure)
            std::rethrow_exception(failure);
        if (size < kMinimumInstallerBytes)
            throw GenericError(QStringLiteral("Downloaded file is smaller than expected; refusing to use it."));
        // QFile::rename does not replace an existing file, so an undersized target is removed
        // first.
        QFile::remove(target);
        if (!QFile::rename(part, target))
            throw FileSystemError(QStringLiteral("Cannot move the installer into place"), target);
        m_logger->info(kStage, QStringLiteral("Downloaded installer: %1 (%2 bytes)").arg(target, QString::number(size)));
    }

    // Without a verifier the check stays untrusted, so every installer, cached or new, is refused
    // and deleted.
    SignatureCheck check{false, QStringLiteral("no signature verifier")};
    if (m_context.verifier)
        check = co_await m_context.verifier->verify(target);
    if (!check.trusted) {
        QFile::remove(target);
        throw GenericError(QStringLiteral("Apple installer signature check failed: %1").arg(check.reason));
    }
    co_return target;
}

} // namespace quorvix
