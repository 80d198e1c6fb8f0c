/*
 * Turns command-line arguments into QString text and fills the executable's version metadata from
 * the branding constants. An argument that fails the encoding check becomes the empty text rather
 * than an error, so callers get one entry per argument either way.
 */
#include "host_platform.h"

#include "core/branding.h"
#include "core/process_runner.h"

#include <QVersionNumber>

namespace quorvix {

QString argumentToUtf8(std::u16string_view argument)
{
    // Each high surrogate must be directly followed by a low one, which the loop then skips; a
    // lone low surrogate fails too. So {0xD83D, 0xDE00} passes, while {0xD83D} or {0xDE00} returns
    // empty.
    for (size_t i = 0; i < argument.size(); ++i) {
        const char16_t unit = argument[i];
        if (QChar::isHighSurrogate(unit)) {
            if (i + 1 >= argument.size() || !QChar::isLowSurrogate(argument[i + 1]))
                return {};
            ++i;
        } else if (QChar::isLowSurrogate(unit)) {
            return {};
        }
    }
    // The units are already checked UTF-16, so they are taken over as QChars unchanged.
    return QString(reinterpret_cast<const QChar *>(argument.data()), qsizetype(argument.size()));
}

QString argumentToUtf8(QByteArrayView argument)
{
    return decodeUtf8Strict(argument.toByteArray()).value_or(QString());
}

QStringList collectEntryArguments(int argc, char **argv)
{
    QStringList arguments;
    // Starts at 1 to leave out argv[0], the program path.
    for (int i = 1; i < argc; ++i)
        arguments << argumentToUtf8(QByteArrayView(argv[i]));
    return arguments;
}

VersionBlock versionBlock()
{
    const QString version = versionWithBuild();
    const QString name = QString::fromLatin1(kApplicationName);
    VersionBlock block;
    block.companyName = QString::fromLatin1(kOrganizationName);
    block.fileDescription = name;
    block.fileVersion = version;
    block.internalName = name;
    block.originalFilename = name + QStringLiteral(".exe");
    block.productName = name;
    block.productVersion = version;
    block.legalCopyright = QString::fromUtf8(kCopyright);
    // A segment missing from kAppVersion reads as 0.
    const QVersionNumber number = QVersionNumber::fromString(QLatin1String(kAppVersion));
    block.numericVersion = {quint16(number.majorVersion()), quint16(number.minorVersion()),
                            quint16(number.microVersion()),
                            quint16(QByteArray(kBuildNumber).toULongLong() % 65536)};
    return block;
}

} // namespace quorvix
