#pragma once

#include <QJSEngine>

namespace quorvix {

// A C++ object that QML reaches as a singleton of the module "Quorvix" although C++ makes
// it (before the root QML loads) and keeps it. The class declares
//     QML_ELEMENT
//     QML_SINGLETON
//     static Foo *create(QQmlEngine *, QJSEngine *engine) { return qmlInstance(s_instance, engine); }
// and sets s_instance when it is made; QML then uses `Foo.property` after `import Quorvix`.
template<class T>
T *qmlInstance(T *instance, QJSEngine *engine)
{
    Q_ASSERT_X(instance, "qmlInstance", "the object is made before the root QML loads");
    if (instance && engine)
        QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

} // namespace quorvix
