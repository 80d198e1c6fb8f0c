/*
 * Builds the three kinds of reply and routes each call to the handler of the side it addresses,
 * callHost to the host handler and callApp to the app handler, through one shared coroutine.
 */
#include "app_channel.h"

namespace quorvix {

MethodReply MethodReply::success(std::optional<QVariant> value)
{
    MethodReply reply;
    reply.kind = Kind::success;
    reply.value = std::move(value);
    return reply;
}

MethodReply MethodReply::error(QString code, QString message, QVariant details)
{
    MethodReply reply;
    reply.kind = Kind::error;
    reply.errorCode = std::move(code);
    reply.errorMessage = std::move(message);
    reply.errorDetails = std::move(details);
    return reply;
}

MethodReply MethodReply::notImplemented()
{
    // The default members already make a notImplemented reply with no value and empty error
    // fields, so it compares equal to any other such reply.
    return MethodReply{};
}

AppChannel::AppChannel(QObject *parent) : QObject(parent)
{
    setObjectName(name());
}

QCoro::Task<MethodReply> AppChannel::dispatch(Handler handler, QString method, QVariant argument)
{
    // A side that has not set a handler is answered at once, without invoking anything.
    if (!handler)
        co_return MethodReply::notImplemented();
    // The handler is a copy: the channel may get a new one while this call waits.
    auto pending = handler(std::move(method), std::move(argument));
    MethodReply reply = co_await std::move(pending);
    co_return reply;
}

QCoro::Task<MethodReply> AppChannel::callHost(QString method, QVariant argument)
{
    // The by-value parameter copies the member handler when the call is made, before the coroutine
    // first suspends.
    return dispatch(m_hostHandler, std::move(method), std::move(argument));
}

QCoro::Task<MethodReply> AppChannel::callApp(QString method, QVariant argument)
{
    return dispatch(m_appHandler, std::move(method), std::move(argument));
}

} // namespace quorvix
