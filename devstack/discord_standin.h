// A stand-in for the Discord API's message endpoint: checks the "Bot " token and the channel,
// records each posted message in the state folder (discord-messages.jsonl, one JSON object per
// line) and lists them back on GET, so alerts can be seen locally.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

namespace slv::devstack {

struct DiscordRules {
    std::string api_path;   // for example /api/v10
    std::string bot_token;  // Authorization must be "Bot " + this
    std::string channel_id; // the only channel that exists
    std::filesystem::path record_file;
};

void add_discord_routes(httplib::Server& server, const DiscordRules& rules);

} // namespace slv::devstack
