/*
 * Parses HTTP/1.1 requests that arrive on loopback connections, records each one, and answers
 * through a test-set responder or from the scripted queue. Bytes wait per socket in m_buffers
 * until a full header block and its Content-Length body are there. onReadable then appends the
 * request, emits requestReceived and hands the socket on. Each socket is parented to the server,
 * and its buffer entry is dropped when it disconnects.
 */
#include "support/loopback_http_server.h"

#include <QTcpSocket>

namespace quorvix::test {

QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    // Stored names are already lower-cased, so lowering the query makes the lookup
    // case-insensitive. The first match in arrival order wins, and a missing header gives an empty
    // array.
    for (const auto &[key, value] : headers) {
        if (key == name.toLower())
            return value;
    }
    return {};
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    // Port 0 lets the system pick a free port, which baseUrl reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onConnection);
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requestsTo(const QByteArray &pathPrefix) const
{
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.target.startsWith(pathPrefix))
            matching.append(request);
    }
    return matching;
}

void LoopbackHttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // The buffer entry is removed before deleteLater, so no entry stays keyed by a freed
        // socket address.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    qsizetype headerEnd;
    // A loop, because one read may carry several pipelined requests. Each pass parses the headers
    // again from the front of the buffer.
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) >= 0) {
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        request.requestLine = lines.value(0).trimmed();
        const QList<QByteArray> parts = request.requestLine.split(' ');
        request.method = parts.value(0);
        request.target = parts.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        // The body is not complete yet, so the buffer is left as is until the next readyRead. E.g.
        // headers ending at 100 with Content-Length 20 need 124 bytes.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        m_requests.append(request);
        Q_EMIT requestReceived();
        if (m_responder) {
            m_responder(socket, request);
            continue;
        }
        // Scripted answers close the connection, so bytes left after this request are not parsed.
        answerScripted(socket);
        return;
    }
}

void LoopbackHttpServer::answerScripted(QTcpSocket *socket)
{
    Response response = m_default;
    if (!m_responses.empty()) {
        response = m_responses.front();
        m_responses.pop_front();
    }
    if (response.hang)
        return;
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    // A 204 gets no Content-Type, no Content-Length and no body.
    if (response.status != 204) {
        reply += "Content-Type: " + response.contentType + "\r\nContent-Length: " +
                 QByteArray::number(response.body.size()) + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    if (response.status != 204)
        reply += response.body;
    socket->write(reply);
    socket->disconnectFromHost();
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const QByteArray &statusAndHeaders, const QByteArray &body)
{
    if (!socket)
        return;
    socket->write("HTTP/1.1 " + statusAndHeaders + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

} // namespace quorvix::test
