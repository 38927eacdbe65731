// Windows command lines: a program receives one string and splits it itself, normally with the
// rules of CommandLineToArgvW and the C runtime. Arguments are quoted here so that those rules
// give each one back unchanged. Private to platform/win32 and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace slv::platform::win32 {

// One argument, quoted when it is empty or holds a space, tab, newline or quote.
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);

// The program, then each argument, quoted and separated by spaces.
[[nodiscard]] std::wstring build_command_line(
    std::wstring_view program, const std::vector<std::wstring>& args);

} // namespace slv::platform::win32
