#include "platform/launcher_instance.h"

#include <windows.h>

namespace slv::platform {

InstanceClaim claim_launcher_instance(const std::filesystem::path&)
{
    // Held until the process ends; the installer waits on this name before it replaces or
    // removes the program.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\SolvaneRoleplayLauncher");
    if (mutex == nullptr) {
        return GetLastError() == ERROR_ACCESS_DENIED ? InstanceClaim::another_running : InstanceClaim::unknown;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? InstanceClaim::another_running : InstanceClaim::first;
}

} // namespace slv::platform
