#pragma once

#include <QString>

namespace quorvix {

enum class SnackDuration { success, failure, standard };

// 2 s for a success, 3 s for a failure, 4 s otherwise.
int snackDurationMs(SnackDuration duration);

// Where the home screen's short messages go. Shown one at a time, in order.
class SnackBar {
public:
    virtual ~SnackBar() = default;
    virtual void showSnackBar(QString text, SnackDuration duration = SnackDuration::standard) = 0;
};

} // namespace quorvix
