#include "platform/machine_id.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace slv::platform {

MachineGuidRead read_machine_guid()
{
    // The 64-bit view: a 32-bit launcher on 64-bit Windows would otherwise read the
    // redirected key, which holds no MachineGuid.
    HKEY key = nullptr;
    if (RegOpenKeyExW(
            HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key)
        != ERROR_SUCCESS) {
        return {MachineGuidRead::Status::cannot_open, {}};
    }
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size);
    std::wstring value;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 && size <= 4096) {
        value.resize(size / sizeof(wchar_t) + 1);
        status = RegQueryValueExW(
            key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
        value.resize(status == ERROR_SUCCESS ? size / sizeof(wchar_t) : 0);
    } else {
        value.clear();
    }
    RegCloseKey(key);
    // The stored text may or may not count its terminator.
    while (!value.empty() && value.back() == L'\0') {
        value.pop_back();
    }
    if (value.empty()) {
        return {MachineGuidRead::Status::missing, {}};
    }
    return {MachineGuidRead::Status::ok, win32::to_utf8(value)};
}

} // namespace slv::platform
