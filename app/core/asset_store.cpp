/*
 * Serves assets from plain files under a root folder and refuses keys that lead outside it.
 */
#include "core/asset_store.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvix {

std::optional<QByteArray> FolderAssetStore::load(const QString &key) const
{
    // Keys are relative and never climb out of the root.
    const QString clean = QDir::cleanPath(key);
    // Cleaning resolves inner "..": "a/../../b" becomes "../b" and is refused, while "a/../b"
    // becomes "b" and is looked up.
    if (clean.isEmpty() || QDir::isAbsolutePath(clean) || clean == QLatin1String("..")
        || clean.startsWith(QLatin1String("../")))
        return std::nullopt;
    const QString path = QDir(m_root).filePath(clean);
    // A missing path or a folder is an absent key, not an error.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read asset"), path, std::nullopt, file.errorString());
    return file.readAll();
}

} // namespace quorvix
