#pragma once

#include <QString>

namespace quorvix {

// The running program's version and build number, as its metadata gives them.
struct AppVersionParts {
    QString version;
    QString build;
};

class AppVersionSource {
public:
    virtual ~AppVersionSource() = default;
    // Throws when the metadata cannot be read.
    virtual AppVersionParts read() = 0;
};

} // namespace quorvix
