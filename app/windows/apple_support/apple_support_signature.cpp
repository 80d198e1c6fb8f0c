/*
 * Supplies the installer signature verifier for the platform, chosen at compile time by
 * platformSignatureVerifier. On Windows, verify runs the Authenticode check on a thread-pool
 * worker and awaits the result. It then judges that result: a nonzero status, a missing signer, or
 * a signer name that differs from the expected one each refuse the file with a reason. On other
 * systems the verifier refuses every file without looking at it.
 */
#include "windows/apple_support/apple_support_signature.h"

#ifdef Q_OS_WIN
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <string>

#include "windows/apple_support/authenticode_win.h"
#endif

namespace quorvix {

namespace {

#ifdef Q_OS_WIN
SignatureCheck judgeSignature(const AuthenticodeResult &result)
{
    // The status is printed as eight zero-padded hex digits; the default status of -1 becomes
    // ffffffff after the quint32 cast.
    if (result.status != 0)
        return {false, QStringLiteral("the Authenticode signature is not valid (0x%1)")
                           .arg(quint32(result.status), 8, 16, QLatin1Char('0'))};
    // This runs before the name comparison so that a signature with no readable signer gets its
    // own reason instead of a name mismatch with an empty name.
    if (result.signer.empty())
        return {false, QStringLiteral("the signature has no signer certificate")};
    // The signer's name must be Apple's exactly, not merely contain it.
    if (result.signer != L"Apple Inc.")
        return {false, QStringLiteral("the file is signed by \"%1\", not by Apple").arg(QString::fromStdWString(result.signer))};
    return {true, {}};
}

class WindowsSignatureVerifier final : public InstallerSignatureVerifier {
public:
    QCoro::Task<SignatureCheck> verify(QString path) override
    {
        // The trust check may fetch revocation lists; keep it off the event loop.
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        // The lambda captures the converted wide string by value, so the worker never touches the
        // QString argument.
        QFuture<SignatureCheck> future = QtConcurrent::run([native] { return judgeSignature(checkAuthenticodeSignature(native)); });
        // The coroutine suspends here until the worker finishes and resumes with its
        // SignatureCheck.
        SignatureCheck check = co_await future;
        co_return check;
    }
};
#else
class FailClosedSignatureVerifier final : public InstallerSignatureVerifier {
public:
    QCoro::Task<SignatureCheck> verify(QString) override
    {
        co_return SignatureCheck{false, QStringLiteral("Authenticode signatures cannot be verified on this system")};
    }
};
#endif

} // namespace

std::shared_ptr<InstallerSignatureVerifier> platformSignatureVerifier()
{
#ifdef Q_OS_WIN
    return std::make_shared<WindowsSignatureVerifier>();
#else
    return std::make_shared<FailClosedSignatureVerifier>();
#endif
}

} // namespace quorvix
