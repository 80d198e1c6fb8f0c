#pragma once

#include "app_channel.h"

namespace quorvix {

class AboutPresenter;

// The window host's side of the app channel: "showAboutPanel" (exactly) shows the About
// dialog and answers success without a value once it is closed; any other method is not
// implemented. The argument is ignored.
QCoro::Task<MethodReply> handleAppChannelCall(AboutPresenter *presenter, QString method, QVariant argument);

// Installs that handler on the channel; the presenter must outlive the channel's use.
void installHostHandler(AppChannel &channel, AboutPresenter *presenter);

} // namespace quorvix
