/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into readable UTF-8 text. The
 * error functions lead to one formatter, which asks the system for a wide message, converts it and
 * trims it; error codes of other categories keep their own message.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace win32 {

std::wstring to_wide(std::string_view utf8)
{
    // The API treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // The first call measures and the second one fills. As the length is given, no terminator is
    // counted: "é" is 2 bytes in and 1 unit out. A failed measurement gives an empty string.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
    }
    return wide;
}

std::string to_utf8(std::wstring_view wide)
{
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
    }
    return utf8;
}

} // namespace win32

std::string os_error_text(int code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which LocalFree releases below. Ignoring inserts matters
    // because some texts contain placeholders such as %1, for which there are no arguments here.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = win32::to_utf8(std::wstring_view(buffer, length));
    }
    LocalFree(buffer);
    // The system's texts end with a line break, which the player's message does not want.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        // The cast shows the code unsigned, so -1 without a system text becomes "System error
        // 4294967295".
        text = "System error " + std::to_string(static_cast<DWORD>(code));
    }
    return text;
}

std::string last_os_error_text()
{
    // Call this directly after the failing call; another API call in between may replace the
    // thread's error code.
    return os_error_text(static_cast<int>(GetLastError()));
}

std::string os_error_text(const std::error_code& ec)
{
    // std::filesystem on mingw reports Windows errors in the system category.
    if (ec.category() == std::system_category()) {
        return os_error_text(ec.value());
    }
    // Values of other categories are not Windows codes: 17 is "file exists" in errno but "not same
    // device" in Windows.
    return ec.message();
}

} // namespace slv::platform
