#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace quorvix {

// Bounds of one HTTP exchange, each on Clock::instance(). opening: until the request
// has been written (connecting included); response: from then until the response
// headers; body: from then until the end. A bound that is hit aborts the exchange.
// Qt gathers the response headers in its HTTP thread, one byte at a time and without a
// limit, and shows nothing of them before their end; so headers are bounded by time only
// (response, or total).
struct HttpLimits {
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> opening;
    std::optional<std::chrono::milliseconds> response;
    std::optional<std::chrono::milliseconds> body;
    // A longer body aborts the exchange; negative: no cap.
    qint64 maxBodyBytes = -1;
};

struct HttpRequestSpec {
    QByteArray verb = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    HttpLimits limits;
    // Redirects are followed only when set, and then only to hops that meet the same
    // address rule as the request.
    bool followRedirects = false;
    // The response body is read and dropped as it arrives (HttpResult::body stays empty).
    bool discardBody = false;
};

struct HttpResult {
    // A response arrived in full within the bounds (whatever its status).
    bool complete = false;
    int status = 0;
    QByteArray body;
};

// One request on serviceNetwork(). The address and every redirect hop must meet
// isAllowedServiceAddress(); any other is refused before it is contacted. The body is read
// as it comes, so neither the reply nor the connection holds more than a little of it; an
// exchange that ends early aborts its reply, which drops its connection. Never throws;
// every failure (a refused address included) is a result that is not complete.
QCoro::Task<HttpResult> httpExchange(HttpRequestSpec request);

// The one network client of the service exchanges, made on first use (UI thread only) and
// owned by the application object. It is never made per exchange: destroying a client
// waits for its HTTP thread, which may be busy with what a server keeps sending.
QNetworkAccessManager &serviceNetwork();

} // namespace quorvix
