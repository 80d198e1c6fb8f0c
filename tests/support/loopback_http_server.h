#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <deque>
#include <functional>

class QTcpSocket;

namespace quorvix::test {

// A small HTTP/1.1 server on 127.0.0.1 that stands for the maker's services and the tile
// server. It records every request and answers with the next scripted response (default:
// 200 "{}", one request per connection); a response marked hang reads the request and
// never answers. With a responder set, the responder answers instead and the connection
// stays open for further requests (keep-alive, as a browser-like client expects).
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray requestLine;
        QByteArray method;
        QByteArray target;
        // Header names lower-cased, in arrival order.
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray &name) const;
    };
    struct Response {
        int status = 200;
        QByteArray body = "{}";
        QByteArray contentType = "application/json";
        bool hang = false;
    };

    using Responder = std::function<void(QTcpSocket *socket, const Request &request)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);

    // "http://127.0.0.1:<port>".
    QString baseUrl() const;
    void queue(Response response) { m_responses.push_back(std::move(response)); }
    void queue(int status, QByteArray body) { queue(Response{status, std::move(body)}); }
    // Answers every later request with this one (after the queued ones).
    void setDefault(Response response) { m_default = std::move(response); }
    void setResponder(Responder responder) { m_responder = std::move(responder); }
    // Writes one answer (status "307 Moved" plus any header lines joined by CRLF) with its
    // body and closes the connection: for responders, which may also answer later.
    static void answer(QTcpSocket *socket, const QByteArray &statusAndHeaders, const QByteArray &body = {});

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requestsTo(const QByteArray &pathPrefix) const;

Q_SIGNALS:
    void requestReceived();

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void answerScripted(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    std::deque<Response> m_responses;
    Response m_default;
    Responder m_responder;
    QList<Request> m_requests;
};

} // namespace quorvix::test
