/*
 * Redirects wheel turns that a modal dialog would otherwise drop to a scrollable view inside a
 * non-modal pop-up that lies above it. installPopupWheelRouter puts one filter on the whole
 * application. The filter acts only on wheel events sent to a QQuickWindow that has an overlay. It
 * takes the topmost visible pop-up, and when a modal pop-up lies below it and the pointer is
 * inside it, sends a copy of the event to the innermost interactive Flickable under the pointer,
 * then consumes the original.
 */
#include "ui/dialogs/popup_wheel_router.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>

namespace quorvix {

namespace {

// Pop-ups are children of the window's overlay item, so the first content child of that type is
// taken. A window without one gives null, and the filter leaves its events alone.
QQuickItem *overlayOf(QQuickWindow *window)
{
    for (QQuickItem *child : window->contentItem()->childItems()) {
        if (child->inherits("QQuickOverlay"))
            return child;
    }
    return nullptr;
}

bool isModal(const QQuickItem *popupItem)
{
    // The pop-up item's QObject parent carries the modal property; an item without a parent counts
    // as not modal.
    return popupItem->parent() && popupItem->parent()->property("modal").toBool();
}

// The innermost interactive view under the scene point, at or below item.
QQuickItem *scrollableAt(QQuickItem *item, QPointF scenePoint)
{
    // A point outside the item prunes its whole subtree, so the search only follows the branch
    // under the pointer.
    if (!item->isVisible() || !item->contains(item->mapFromScene(scenePoint)))
        return nullptr;
    const QList<QQuickItem *> children = item->childItems();
    // Children are searched from last to first, so the one stacked on top wins. A nested view is
    // returned before the view that encloses it, because each item tests itself only after its
    // children.
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        if (QQuickItem *found = scrollableAt(*it, scenePoint))
            return found;
    }
    return item->inherits("QQuickFlickable") && item->property("interactive").toBool() ? item : nullptr;
}

class PopupWheelRouter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto *window = qobject_cast<QQuickWindow *>(watched);
        QQuickItem *overlay = window ? overlayOf(window) : nullptr;
        if (!overlay)
            return false;
        auto *wheel = static_cast<QWheelEvent *>(event);
        const QPointF scene = wheel->position();
        // The topmost pop-up, when it is not modal itself and a modal one lies below it.
        QQuickItem *top = nullptr;
        bool modalBelow = false;
        const QList<QQuickItem *> children = overlay->childItems();
        // Walks the pop-ups from the topmost down. The first visible one becomes top, each later
        // one is tested for modality, and the loop stops at the first modal one.
        for (auto it = children.crbegin(); it != children.crend() && !modalBelow; ++it) {
            if (!(*it)->isVisible() || !(*it)->inherits("QQuickPopupItem"))
                continue;
            if (!top)
                top = *it;
            else
                modalBelow = isModal(*it);
        }
        // Only the case the router handles goes further: a non-modal top pop-up above a modal one,
        // with the pointer inside it. Every other wheel event goes on to its normal delivery.
        if (!top || !modalBelow || isModal(top) || !top->contains(top->mapFromScene(scene)))
            return false;
        QQuickItem *view = scrollableAt(top, scene);
        if (!view)
            return false;
        // The copy keeps every field of the original except the position, which is mapped into the
        // view's own coordinates.
        QWheelEvent local(view->mapFromScene(scene), wheel->globalPosition(), wheel->pixelDelta(),
                          wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                          wheel->source(), wheel->pointingDevice());
        // Views derive the scroll speed from the time between wheel events.
        local.setTimestamp(wheel->timestamp());
        QCoreApplication::sendEvent(view, &local);
        // Consumed once the copy is delivered, so the original does not also reach the modal
        // dialog.
        return true;
    }
};

QPointer<PopupWheelRouter> g_router;

} // namespace

void installPopupWheelRouter()
{
    QCoreApplication *app = QCoreApplication::instance();
    // A second call while the router lives does nothing, and without an application there is
    // nothing to filter.
    if (g_router || !app)
        return;
    // Parented to the application, so it lives as long as the application; the QPointer clears
    // itself when it is destroyed.
    g_router = new PopupWheelRouter(app);
    app->installEventFilter(g_router);
}

} // namespace quorvix
