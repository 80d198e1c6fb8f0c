#include "services/net/http_exchange.h"

#include "core/clock.h"
#include "services/net/service_address.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QCoro/QCoroSignal>

#include <memory>

namespace quorvix {

namespace {

// The most the reply holds before it is read: Qt's HTTP thread then waits, and the rest of
// an answer stays with the connection.
constexpr qint64 kReadBufferBytes = 64 * 1024;

struct Bounds {
    QPointer<QNetworkReply> reply;
    TimerHandle total;
    TimerHandle phase;
    QByteArray body;
    qint64 received = 0;
    bool aborted = false;

    void abort()
    {
        aborted = true;
        if (reply && reply->isRunning())
            reply->abort();
    }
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
    // Takes what arrived, keeping it unless it is dropped; past the cap the exchange ends.
    void take(bool keep, qint64 maxBodyBytes)
    {
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        if (maxBodyBytes >= 0 && received > maxBodyBytes) {
            abort();
            return;
        }
        if (keep)
            body += chunk;
    }
};

} // namespace

QNetworkAccessManager &serviceNetwork()
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

QCoro::Task<HttpResult> httpExchange(HttpRequestSpec request)
{
    HttpResult result;
    if (!isAllowedServiceAddress(request.url))
        co_return result;
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // Each hop is vetted below; without following, a redirect is just an answer.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                        : QNetworkRequest::ManualRedirectPolicy);
    // The client lives on, but no exchange hands its cookies to the next.
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QNetworkReply *reply = serviceNetwork().sendCustomRequest(networkRequest, request.verb, request.body);
    reply->setReadBufferSize(kReadBufferBytes);
    // A request with a body is started from the event loop, and only a started one passes the
    // size on to Qt's HTTP thread; this runs right after that start.
    QMetaObject::invokeMethod(reply, [reply] { reply->setReadBufferSize(kReadBufferBytes); }, Qt::QueuedConnection);

    auto bounds = std::make_shared<Bounds>();
    bounds->reply = reply;
    const HttpLimits limits = request.limits;
    const bool keep = !request.discardBody;
    if (request.followRedirects) {
        QObject::connect(reply, &QNetworkReply::redirected, reply, [bounds, reply](const QUrl &next) {
            if (isAllowedServiceAddress(next))
                Q_EMIT reply->redirectAllowed();
            else
                bounds->abort();
        });
    }
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [bounds, keep, limits] { bounds->take(keep, limits.maxBodyBytes); });
    if (limits.total) {
        std::weak_ptr<Bounds> weak = bounds;
        bounds->total = Clock::instance().startTimer(*limits.total, [weak] {
            if (auto locked = weak.lock())
                locked->abort();
        });
    }
    bounds->armPhase(limits.opening, bounds);
    QObject::connect(reply, &QNetworkReply::requestSent, reply,
                     [bounds, limits] { bounds->armPhase(limits.response, bounds); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [bounds, limits] { bounds->armPhase(limits.body, bounds); });

    if (reply->isRunning()) {
        auto finishing = qCoro(reply, &QNetworkReply::finished);
        co_await std::move(finishing);
    }
    bounds->total.cancel();
    bounds->phase.cancel();
    if (!bounds->aborted)
        bounds->take(keep, limits.maxBodyBytes);

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool answered = status.isValid() && !bounds->aborted;
    const QNetworkReply::NetworkError error = reply->error();
    // An HTTP error status still is a complete answer; a transport failure is not.
    const bool transportFailed =
        (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
        (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure);
    if (answered && !transportFailed) {
        result.status = status.toInt();
        result.body = std::move(bounds->body);
        result.complete = true;
    }
    reply->disconnect();
    // Deleted from the event loop: this may run inside the reply's own signal.
    reply->deleteLater();
    co_return result;
}

} // namespace quorvix
