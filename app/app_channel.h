#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvix {

// The answer to a call on the app channel.
struct MethodReply {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    std::optional<QVariant> value; // success only; absent: success without a value
    QString errorCode;
    QString errorMessage;
    QVariant errorDetails;

    static MethodReply success(std::optional<QVariant> value = std::nullopt);
    static MethodReply error(QString code, QString message, QVariant details = {});
    static MethodReply notImplemented();

    bool operator==(const MethodReply &) const = default;
};

// The channel "quorvix/app" between the window host and the application library. Both
// live in one process, so a call is a direct, awaitable invocation of the other side's
// handler; a side without a handler answers "not implemented".
class AppChannel : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<MethodReply>(QString method, QVariant argument)>;

    explicit AppChannel(QObject *parent = nullptr);

    static constexpr const char *kName = "quorvix/app";
    QString name() const { return QString::fromLatin1(kName); }

    void setHostHandler(Handler handler) { m_hostHandler = std::move(handler); }
    void setAppHandler(Handler handler) { m_appHandler = std::move(handler); }

    // A call that the application library sends to the window host.
    QCoro::Task<MethodReply> callHost(QString method, QVariant argument = {});
    // A call that the window host sends to the application library.
    QCoro::Task<MethodReply> callApp(QString method, QVariant argument = {});

private:
    static QCoro::Task<MethodReply> dispatch(Handler handler, QString method, QVariant argument);

    Handler m_hostHandler;
    Handler m_appHandler;
};

} // namespace quorvix
