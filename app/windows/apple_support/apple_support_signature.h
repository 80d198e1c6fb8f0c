#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <memory>

namespace quorvix {

struct SignatureCheck {
    bool trusted = false;
    // Why the file is not trusted (empty when it is).
    QString reason;
};

// Checks that a file carries a valid Authenticode signature issued to Apple.
class InstallerSignatureVerifier {
public:
    virtual ~InstallerSignatureVerifier() = default;
    virtual QCoro::Task<SignatureCheck> verify(QString path) = 0;
};

// Windows: the system's trust check plus the signer's name. Elsewhere nothing can be
// verified, so every file is refused.
std::shared_ptr<InstallerSignatureVerifier> platformSignatureVerifier();

} // namespace quorvix
