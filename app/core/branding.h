#pragma once

#include <QString>

namespace quorvix {

// Who makes the program and what it is called. The organisation and application names
// name the per-user application support folder ("<data>/com.tellomar/quorvix").
inline constexpr const char *kOrganizationName = "com.tellomar";
inline constexpr const char *kApplicationName = "quorvix";
inline constexpr const char *kProductTitle = "Quorvix";

inline constexpr const char *kCompanyName = "Tellomar";
inline constexpr const char *kWebsiteUrl = "https://tellomar.example/";
inline constexpr const char *kWebsiteHost = "tellomar.example";
inline constexpr const char *kCopyright = "\u00a9 2026 Tellomar. All rights reserved.";

// Set once in the top CMakeLists.txt.
inline constexpr const char *kAppVersion = QUORVIX_VERSION;
inline constexpr const char *kBuildNumber = QUORVIX_BUILD_NUMBER;

// "<version>+<build>", e.g. "1.7.1+260511".
inline QString versionWithBuild()
{
    return QStringLiteral("%1+%2").arg(QLatin1String(kAppVersion), QLatin1String(kBuildNumber));
}

} // namespace quorvix
