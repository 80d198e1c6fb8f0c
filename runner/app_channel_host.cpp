/*
 * Answers host channel calls: only "showAboutPanel" is handled, by showing the About dialog and
 * replying success once it closes. Every other method replies not implemented, and the argument is
 * ignored.
 */
#include "app_channel_host.h"

#include "about_dialog.h"

namespace quorvix {

QCoro::Task<MethodReply> handleAppChannelCall(AboutPresenter *presenter, QString method, QVariant argument)
{
    Q_UNUSED(argument);
    if (method != QLatin1String("showAboutPanel"))
        co_return MethodReply::notImplemented();
    auto shown = showAboutDialog(presenter, aboutTexts());
    co_await std::move(shown);
    co_return MethodReply::success();
}

void installHostHandler(AppChannel &channel, AboutPresenter *presenter)
{
    channel.setHostHandler([presenter](QString method, QVariant argument) {
        return handleAppChannelCall(presenter, std::move(method), std::move(argument));
    });
}

} // namespace quorvix
