/*
 * Maps each snack-bar duration kind to its display time in milliseconds.
 */
#include "ui/dialogs/snack_bar.h"

namespace quorvix {

int snackDurationMs(SnackDuration duration)
{
    switch (duration) {
    case SnackDuration::success:
        return 2000;
    case SnackDuration::failure:
        return 3000;
    case SnackDuration::standard:
        break;
    }
    // Reached by standard and by any value outside the enum.
    return 4000;
}

} // namespace quorvix
