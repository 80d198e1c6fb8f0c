#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvix {

// Read-only files shipped with the application, looked up by key
// ("asset/native_tools/windows/afcclient.exe").
class AssetStore {
public:
    virtual ~AssetStore() = default;
    // The bytes of the asset; absent when the store has no such key. A key that exists
    // but cannot be read throws FileSystemError.
    virtual std::optional<QByteArray> load(const QString &key) const = 0;
};

// Assets as plain files below a root folder (the executable's folder in a deployment).
class FolderAssetStore final : public AssetStore {
public:
    explicit FolderAssetStore(QString root) : m_root(std::move(root)) {}
    std::optional<QByteArray> load(const QString &key) const override;
    const QString &root() const { return m_root; }

private:
    QString m_root;
};

} // namespace quorvix
