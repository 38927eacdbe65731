/*
 * Stores the SA-MP client's settings as text values under the current user's registry key, and
 * writes paths as UTF-8 text for that client. The single-value function wraps its pair in a list
 * of one, so both ways of writing share the same key handling and error texts.
 */
#include "platform/client_registry.h"

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

std::string client_visible_path(const std::filesystem::path& path)
{
    // The path is tidied as text alone: "." and ".." are folded without looking at the disk.
    return win32::to_utf8(path.lexically_normal().native());
}

Result<void> write_client_settings(std::span<const ClientSetting> settings)
{
    HKEY key = nullptr;
    // Opens the key, or creates it when it is absent, with the right to set values and nothing
    // more.
    const LSTATUS opened = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SAMP", 0, nullptr,
        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) {
        return fail(
            "Cannot open the SA-MP client's settings (HKCU\\Software\\SAMP): " + os_error_text(opened));
    }
    for (const ClientSetting& setting : settings) {
        const std::wstring value_name = win32::to_wide(setting.name);
        const std::wstring value = win32::to_wide(setting.data);
        // The size counts the terminating NUL, as readers of REG_SZ values expect.
        const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        const LSTATUS written = RegSetValueExW(
            key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), size);
        // The first failure ends the loop; values written before it stay in the registry.
        if (written != ERROR_SUCCESS) {
            RegCloseKey(key);
            return fail(
                "Cannot write the SA-MP client's settings (HKCU\\Software\\SAMP): " + os_error_text(written));
        }
    }
    RegCloseKey(key);
    return {};
}

Result<void> write_client_registry_string(std::string_view name, std::string_view data)
{
    const ClientSetting setting{name, data};
    return write_client_settings({&setting, 1});
}

} // namespace slv::platform
