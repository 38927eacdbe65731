// The update server's routes: the files under /PC-Update1.5/ that the launcher fetches, and the
// page's media and web fonts, so the page looks complete offline.
#pragma once

#include <cstdint>
#include <filesystem>

#include <httplib.h>

#include "core/result.h"

namespace slv::devstack {

struct UpdateContent {
    std::filesystem::path state_dir;        // demo package, media and an apt repository (apt/) below it
    std::filesystem::path node_modules_dir; // the two font packages
    std::uint16_t query_port = 0;           // the game server that ipdanport.txt points at
    std::uint16_t package_rate_kib = 0;     // 0: full speed
    std::uint16_t address_delay_seconds = 0;
};

// Fails when the font packages are missing from node_modules.
[[nodiscard]] Result<void> check_font_packages(const std::filesystem::path& node_modules_dir);

void add_update_routes(httplib::Server& server, const UpdateContent& content);

} // namespace slv::devstack
