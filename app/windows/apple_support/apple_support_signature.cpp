#include "windows/apple_support/apple_support_signature.h"

#ifdef Q_OS_WIN
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <string>

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#endif

namespace quorvix {

namespace {

#ifdef Q_OS_WIN
const wchar_t kAppleSigner[] = L"Apple Inc.";

// The system's trust check of the file's embedded signature (with revocation of the whole
// chain), then the signer's simple display name, compared exactly.
SignatureCheck verifyOnWindows(const std::wstring &path)
{
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    SignatureCheck check;
    if (status != ERROR_SUCCESS) {
        check.reason = QStringLiteral("the Authenticode signature is not valid (0x%1)")
                           .arg(quint32(status), 8, 16, QLatin1Char('0'));
    } else {
        CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR *signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT *cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (!cert || !cert->pCert) {
            check.reason = QStringLiteral("the signature has no signer certificate");
        } else {
            wchar_t name[512] = {};
            CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, DWORD(std::size(name)));
            if (std::wstring(name) == kAppleSigner)
                check.trusted = true;
            else
                check.reason = QStringLiteral("the file is signed by \"%1\", not by Apple").arg(QString::fromWCharArray(name));
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return check;
}

class WindowsSignatureVerifier final : public InstallerSignatureVerifier {
public:
    QCoro::Task<SignatureCheck> verify(QString path) override
    {
        // The trust check may fetch revocation lists; keep it off the event loop.
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        QFuture<SignatureCheck> future = QtConcurrent::run([native] { return verifyOnWindows(native); });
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
