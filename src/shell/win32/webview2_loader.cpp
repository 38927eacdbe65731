/*
 * Finds the WebView2 entry point at run time and turns failures into readable text. load_webview2
 * loads the DLL, looks up two exports, uses one to probe for an installed runtime and returns the
 * other for the caller to create an environment with. describe_hresult formats result codes
 * separately.
 */
#include "shell/win32/webview2_loader.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <filesystem>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace slv {

namespace {

using GetVersion = long(__stdcall*)(const wchar_t* browser_folder, wchar_t** version);

const std::string runtime_missing_message = "The Microsoft Edge WebView2 Runtime, which shows the launcher's page, is "
                                            "not installed on this computer. Windows 11 includes it; on Windows 10, "
                                            "get the Evergreen Runtime from "
    + std::string(webview2_download_page) + " and start the launcher again.";

} // namespace

std::string describe_hresult(long result)
{
    // The code is printed as unsigned hex, so -2147467259 becomes 0x80004005. With no system text
    // the result is "error 0x80004005"; otherwise the code follows the text in parentheses.
    std::string text = platform::os_error_text(static_cast<int>(result));
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

Result<CreateWebView2Environment> load_webview2()
{
    // Only the copy beside the program: the DLL search order would also try the working folder.
    const auto self = platform::executable_path();
    const std::filesystem::path dll
        = (self ? self->parent_path() : std::filesystem::path()) / L"WebView2Loader.dll";
    // With a full path, this flag makes Windows look for the DLL's own dependencies in the DLL's
    // folder. The module is never freed, because the returned function pointer is valid only while
    // it stays loaded.
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return fail("WebView2Loader.dll is missing beside the launcher (" + platform::last_os_error_text()
            + "). Install the launcher again.");
    }
    auto version_of = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateWebView2Environment>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (version_of == nullptr || create == nullptr) {
        return fail(std::string("WebView2Loader.dll beside the launcher is damaged. Install the launcher again."));
    }
    wchar_t* version = nullptr;
    // A null folder asks for the installed runtime. The version string is allocated for the
    // caller, and only its presence matters, so it is freed at once.
    const long found = version_of(nullptr, &version);
    if (version != nullptr) {
        CoTaskMemFree(version);
    }
    // The pointer is only compared with null here, never read after the free.
    if (FAILED(found) || version == nullptr) {
        return fail(runtime_missing_message);
    }
    return create;
}

} // namespace slv
