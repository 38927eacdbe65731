#include "platform/win32/command_line.h"

namespace slv::platform::win32 {

std::wstring quote_argument(std::wstring_view argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    // Backslashes are literal except before a quote: then each one is doubled, and a run that
    // ends the argument is doubled as well, since the closing quote follows it.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args)
{
    // The program's name is read up to the next quote, without backslash rules, and a path holds
    // no quote; it is quoted as a whole.
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    for (const auto& argument : args) {
        line += L' ';
        line += quote_argument(argument);
    }
    return line;
}

} // namespace slv::platform::win32
