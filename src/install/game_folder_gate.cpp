/*
 * Lets either one install or any number of rounds hold the game folder, counted under one mutex
 * and given back by the handles' destructors.
 */
#include "install/game_folder_gate.h"

namespace slv {

GameFolderGate::Install::~Install()
{
    // Null in a handle that was moved from, so the hold ends once.
    if (m_gate != nullptr) {
        m_gate->end_install();
    }
}

GameFolderGate::Round::~Round()
{
    if (m_gate != nullptr) {
        m_gate->end_round();
    }
}

std::optional<GameFolderGate::Install> GameFolderGate::begin_install()
{
    std::unique_lock lock(m_mutex);
    if (m_installing) {
        return std::nullopt;
    }
    // Marked first, so that no new round starts while the running ones finish.
    m_installing = true;
    m_rounds_done.wait(lock, [this] { return m_rounds == 0; });
    return Install(*this);
}

std::optional<GameFolderGate::Round> GameFolderGate::begin_round()
{
    const std::lock_guard lock(m_mutex);
    if (m_installing) {
        return std::nullopt;
    }
    ++m_rounds;
    return Round(*this);
}

void GameFolderGate::end_install()
{
    const std::lock_guard lock(m_mutex);
    // Nobody needs waking: begin_install and begin_round return none during an install instead of
    // waiting for it.
    m_installing = false;
}

void GameFolderGate::end_round()
{
    bool last = false;
    {
        const std::lock_guard lock(m_mutex);
        last = --m_rounds == 0;
    }
    if (last) {
        m_rounds_done.notify_all();
    }
}

} // namespace slv
