#pragma once

namespace quorvix {

// Qt 6.4 drops a wheel turn over a pop-up that opened above a modal dialog (a drop-down's
// list in the settings): the dialog blocks every wheel event outside its own item. Once
// installed (for the whole application, idempotent), a wheel turn over the topmost open
// pop-up goes to the scrollable view under the pointer in that pop-up.
void installPopupWheelRouter();

} // namespace quorvix
