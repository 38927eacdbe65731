#include "platform/process_hardening.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace slv::platform {

void harden_process()
{
    // No error report with a memory dump when the launcher crashes.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Other processes of the same user may still wait for the launcher, query its name and end
    // it, but no longer read or write its memory or inject a thread (SYNCHRONIZE,
    // PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_TERMINATE only, for the user and SYSTEM).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;0x00101001;;;OW)(A;;0x00101001;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present) {
        (void)SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(descriptor);
}

} // namespace slv::platform
