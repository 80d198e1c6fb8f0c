#pragma once

#include <QString>
#include <QCoro/QCoroTask>

namespace quorvix {

// The ADB transport's app calls on one serial (DJI Fly, "dji.go.v5"), apart from the file
// interface so that the home screen reaches them through the transport map and tests can
// stand in for them.
class AdbPackageControl {
public:
    virtual ~AdbPackageControl() = default;
    virtual QCoro::Task<bool> isPackageOpen(QString serial) = 0;
    virtual QCoro::Task<> forceStopPackage(QString serial) = 0;
};

} // namespace quorvix
