// The WebView2 loader (WebView2Loader.dll, shipped beside the program) and the runtime it finds.
// The DLL is loaded at run time rather than linked, so that a missing DLL or a missing runtime
// becomes a message for the player instead of a loader error before the program starts.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace slv {

// Where players get the runtime; Windows 11 and current Windows 10 have it already.
inline constexpr std::string_view webview2_download_page = "https://developer.microsoft.com/microsoft-edge/webview2/";

using CreateWebView2Environment = long(__stdcall*)(const wchar_t* browser_folder, const wchar_t* user_data_folder,
    ICoreWebView2EnvironmentOptions* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Loads the DLL from the program's own folder and checks that a runtime is installed. The
// failure text names what is missing and, for the runtime, where to get it.
[[nodiscard]] Result<CreateWebView2Environment> load_webview2();

// The text of an HRESULT, as the system describes it.
[[nodiscard]] std::string describe_hresult(long result);

} // namespace slv
