// The SA-MP client's settings in the current user's registry key "Software\SAMP". On Linux the
// client runs under Wine, so the key lives in the Wine prefix Wine itself uses ($WINEPREFIX, else
// its default) and is written through Wine's own registry tool, which keeps a running wineserver
// consistent.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace slv::platform {

// One string value (REG_SZ) of the client's key.
struct ClientSetting {
    std::string_view name;
    std::string_view data;
};

// Creates the key if needed and sets each value, replacing a value of any type, in one go (on
// Linux one run of Wine's registry tool, which costs a fraction of a second even with Wine
// running). Blocking; keeps nothing open. Fails with a text that says what failed.
[[nodiscard]] Result<void> write_client_settings(std::span<const ClientSetting> settings);

// The same for one value.
[[nodiscard]] Result<void> write_client_registry_string(std::string_view name, std::string_view data);

// The path as the Windows client sees it: itself on Windows; on Linux the Wine drive path
// ("Z:\home\...\gta_sa.exe").
[[nodiscard]] std::string client_visible_path(const std::filesystem::path& path);

} // namespace slv::platform
