#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace quorvix {

// Bounds of one HTTP exchange, each on Clock::instance(). opening: until the request
// has been written (connecting included); response: from then until the response
// headers; body: from then until the end. A bound that is hit aborts the exchange.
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

// One request on a client of its own, which is closed right afterwards (dropping its
// connections). The address and every redirect hop must meet isAllowedServiceAddress();
// any other is refused before it is contacted. Never throws; every failure (a refused
// address included) is a result that is not complete.
QCoro::Task<HttpResult> httpExchange(HttpRequestSpec request);

} // namespace quorvix
