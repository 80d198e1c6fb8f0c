#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

namespace quorvix {

// One command-line argument as UTF-8 text. From UTF-16 (Windows): an unpaired surrogate
// gives the empty text. From the bytes of argv (elsewhere): anything that is not strict
// UTF-8 gives the empty text.
QString argumentToUtf8(std::u16string_view argument);
QString argumentToUtf8(QByteArrayView argument);

// The entry arguments: every argument but the program path, converted as above.
QStringList collectEntryArguments(int argc, char **argv);

// What the executable's version block holds (on Windows its resource; here the same
// values, for the program's metadata).
struct VersionBlock {
    QString companyName;
    QString fileDescription;
    QString fileVersion;
    QString internalName;
    QString originalFilename;
    QString productName;
    QString productVersion;
    QString legalCopyright;
    // major, minor, patch, build modulo 65536.
    std::array<quint16, 4> numericVersion{};
};

VersionBlock versionBlock();

} // namespace quorvix
