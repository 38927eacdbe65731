#include "tests/windows/program_folder.h"

#include <string>

#include <windows.h>

namespace slv::test {

std::filesystem::path beside_this_program(const wchar_t* name)
{
    std::wstring own(MAX_PATH, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return std::filesystem::path(own).parent_path() / name;
}

} // namespace slv::test
