#pragma once

// What afcrelay builds from its arguments: the client's command line (Windows) and
// the bytes typed into the client's console. Templates so that the Windows build
// (wide text) and the native tests share them.

#include <string>

namespace quorvix::afc {

// Standard Windows command-line quoting: backslashes are doubled before a quotation
// mark and at the end of a quoted value, so a value that ends in a backslash stays
// one argument. A value without blank, tab or quotation mark is used as it is (an
// empty value therefore contributes nothing).
template<typename String>
String quoteArgument(const String &value)
{
    using Char = typename String::value_type;
    if (value.find_first_of(String{Char(' '), Char('\t'), Char('"')}) == String::npos)
        return value;
    String out(1, Char('"'));
    std::size_t backslashes = 0;
    for (const Char c : value) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == Char('"')) {
            out.append(backslashes * 2 + 1, Char('\\'));
        } else {
            out.append(backslashes, Char('\\'));
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, Char('\\'));
    out.push_back(Char('"'));
    return out;
}

template<typename String>
String buildCommandLine(const String &clientPath, const String &udid, const String &appId)
{
    using Char = typename String::value_type;
    auto literal = [](const char *text) {
        String s;
        for (; *text; ++text)
            s.push_back(Char(*text));
        return s;
    };
    return quoteArgument(clientPath) + literal(" --udid ") + quoteArgument(udid) + literal(" --documents ")
        + quoteArgument(appId);
}

// The commands file exactly as stored, then the exit command on a line of its own.
inline std::string buildConsoleInput(const std::string &commands)
{
    return commands + "\r\nexit\r\n";
}

} // namespace quorvix::afc
