/*
 * Tells whether an account other than the current user and a few system ones is granted a right to
 * change a folder. The folder's access list is read and walked entry by entry, and the first allow
 * entry that carries a changing right for an unlisted account settles the answer as true. Deny
 * entries are passed over, so this asks what is granted, not what access results. False also comes
 * back when the list or the current user can't be read.
 */
#include "platform/folder_access.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace slv::platform {

namespace {

// One of these bits in an entry is enough. Read and execute, 0x1200A9, holds none of them and is
// passed over; modify, 0x1301BF, holds FILE_WRITE_DATA and counts.
constexpr DWORD changes_files = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD
    | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

std::unique_ptr<void, LocalFreer> sid_of(const wchar_t* text)
{
    PSID sid = nullptr;
    // A failed conversion leaves the pointer null, which the loop in others_can_write tests before
    // it compares.
    ConvertStringSidToSidW(text, &sid);
    return std::unique_ptr<void, LocalFreer>(sid);
}

// The current user's SID, in a buffer of its own.
std::unique_ptr<BYTE[]> current_user()
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
        return nullptr;
    }
    DWORD size = 0;
    // Asked without a buffer, this call fails but stores the needed size, since a SID varies in
    // length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<BYTE[]>(size);
    const BOOL read = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    return read != FALSE ? std::move(buffer) : nullptr;
}

} // namespace

bool others_can_write(const std::filesystem::path& folder)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
            nullptr, &descriptor)
        != ERROR_SUCCESS) {
        return false;
    }
    // The list points into this descriptor, so it must stay held until the loop ends.
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    if (dacl == nullptr) {
        return true; // no list at all: everyone may do everything
    }
    const auto user = current_user();
    if (!user) {
        return false;
    }
    // Points into the user buffer, which has to outlive it.
    const PSID self = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
    // Those who may write anywhere anyway, and the placeholder for whoever creates a file.
    const auto system = sid_of(L"S-1-5-18");
    const auto administrators = sid_of(L"S-1-5-32-544");
    const auto creator_owner = sid_of(L"S-1-3-0");
    const auto trusted_installer = sid_of(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (GetAce(dacl, i, &raw) == FALSE) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        if ((ace->Mask & changes_files) == 0) {
            continue;
        }
        // The SID lies inside the entry itself, beginning at this field.
        const PSID who = const_cast<DWORD*>(&ace->SidStart);
        bool trusted = EqualSid(who, self) != FALSE;
        for (const auto* known : {&system, &administrators, &creator_owner, &trusted_installer}) {
            trusted = trusted || (*known && EqualSid(who, known->get()) != FALSE);
        }
        if (!trusted) {
            return true;
        }
    }
    return false;
}

} // namespace slv::platform
