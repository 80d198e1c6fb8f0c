/*
 * Sends one HTTP request through its own QNetworkAccessManager and waits for the answer, bounded
 * by address checks, a total timer, a per-phase timer and a body size cap. A shared Bounds holds
 * the reply and both timers, and every limit that trips calls its abort. The phase timer is
 * rearmed as the reply moves on: opening, then response, then body. A status counts only when
 * nothing aborted and no transport error came.
 */
#include "services/http_exchange.h"

#include "core/clock.h"
#include "services/service_address.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QCoro/QCoroSignal>

#include <memory>

namespace quorvix {

namespace {

// Shared by the connected lambdas and the timers. The QPointer makes abort skip a reply that is
// already gone, and aborted survives for the final check.
struct Bounds {
    QPointer<QNetworkReply> reply;
    TimerHandle total;
    TimerHandle phase;
    bool aborted = false;

    void abort()
    {
        aborted = true;
        if (reply && reply->isRunning())
            reply->abort();
    }
    // Cancelling first keeps a single phase limit live at a time, and an absent limit leaves the
    // phase unbounded. The weak pointer keeps the timer from holding Bounds alive.
    void armPhase(std::optional<std::chrono::milliseconds> limit, const std::shared_ptr<Bounds> &self)
    {
        phase.cancel();
        if (!limit)
            return;
        std::weak_ptr<Bounds> weak = self;
        phase = Clock::instance().startTimer(*limit, [weak] {
            if (auto bounds = weak.lock())
                bounds->abort();
        });
    }
};

} // namespace

QCoro::Task<HttpResult> httpExchange(HttpRequestSpec request)
{
    HttpResult result;
    // A refused address returns the default result without sending anything.
    if (!isAllowedServiceAddress(request.url))
        co_return result;
    auto *manager = new QNetworkAccessManager();
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // Each hop is vetted below; without following, a redirect is just an answer.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                        : QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager->sendCustomRequest(networkRequest, request.verb, request.body);

    auto bounds = std::make_shared<Bounds>();
    bounds->reply = reply;
    const HttpLimits limits = request.limits;
    if (request.followRedirects) {
        // Under UserVerifiedRedirectPolicy each hop waits for redirectAllowed, so every next
        // address passes the same check as the first; a refused one aborts.
        QObject::connect(reply, &QNetworkReply::redirected, reply, [bounds, reply](const QUrl &next) {
            if (isAllowedServiceAddress(next))
                Q_EMIT reply->redirectAllowed();
            else
                bounds->abort();
        });
    }
    if (request.discardBody) {
        // Qt stops reading the socket while this much is unread, so the drain below keeps
        // the memory of an endless answer small.
        reply->setReadBufferSize(64 * 1024);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    }
    if (limits.total) {
        std::weak_ptr<Bounds> weak = bounds;
        bounds->total = Clock::instance().startTimer(*limits.total, [weak] {
            if (auto locked = weak.lock())
                locked->abort();
        });
    }
    // For example, with opening 5 s, response 30 s and no body limit, a slow body is bounded only
    // by total.
    bounds->armPhase(limits.opening, bounds);
    QObject::connect(reply, &QNetworkReply::requestSent, reply,
                     [bounds, limits] { bounds->armPhase(limits.response, bounds); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [bounds, limits] { bounds->armPhase(limits.body, bounds); });
    // A negative cap means no cap; with a cap of 1000, a progress report of 1001 received bytes
    // aborts.
    if (limits.maxBodyBytes >= 0) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [bounds, limits](qint64 received, qint64) {
            if (received > limits.maxBodyBytes)
                bounds->abort();
        });
    }

    // A reply that finished already would never emit finished again, so awaiting it would never
    // resume.
    if (reply->isRunning()) {
        auto finishing = qCoro(reply, &QNetworkReply::finished);
        co_await std::move(finishing);
    }
    bounds->total.cancel();
    bounds->phase.cancel();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A limit may abort after headers arrived, so a valid status alone does not count.
    const bool answered = status.isValid() && !bounds->aborted;
    const QNetworkReply::NetworkError error = reply->error();
    // An HTTP error status still is a complete answer; a transport failure is not.
    const bool transportFailed =
        (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
        (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure);
    if (answered && !transportFailed) {
        result.status = status.toInt();
        if (!request.discardBody)
            result.body = reply->readAll();
        // With discardBody the body stays empty and counts as complete.
        result.complete = limits.maxBodyBytes < 0 || result.body.size() <= limits.maxBodyBytes;
    }
    // Disconnecting keeps the lambdas from running during teardown.
    reply->disconnect();
    // Deleted from the event loop: this may run inside the reply's own signal.
    reply->deleteLater();
    manager->deleteLater();
    co_return result;
}

} // namespace quorvix
