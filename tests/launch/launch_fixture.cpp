#include "tests/launch/launch_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace slv::test {

namespace fs = std::filesystem;

std::string genuine_samp_dll()
{
    std::string dll(2199552, '\x01');
    dll[0] = 'M';
    dll[1] = 'Z';
    return dll;
}

void install_valid_game(const fs::path& game_dir)
{
    fs::create_directories(game_dir / "CustomSAA2");
    write_file(game_dir / "samp.exe", "client");
    write_file(game_dir / "gta_sa.exe", "game");
    write_file(game_dir / "CustomSAA2" / "textures.txd", "");
    // Sets the exact size without building the content in memory; the added bytes read as zeros.
    fs::resize_file(game_dir / "CustomSAA2" / "textures.txd", 10469934);
}

void RecordingSink::emit(std::string_view event, const Json& payload)
{
    // Other events, and payloads that are not text, are dropped.
    if (event == play_status_event && payload.is_string()) {
        const std::lock_guard lock(m_mutex);
        m_statuses.push_back(payload.get<std::string>());
    }
}

std::vector<std::string> RecordingSink::statuses() const
{
    const std::lock_guard lock(m_mutex);
    return m_statuses;
}

} // namespace slv::test
