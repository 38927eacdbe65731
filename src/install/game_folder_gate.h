// Keeps the game folder's writer and its watchers apart within one launcher: at most one install
// at a time, and no watch round while an install changes the folder (a half-built or half-swapped
// folder would read as a broken one). An install waits for the rounds already running to finish.
// Any thread: command workers begin installs, the watch threads begin rounds; one mutex, held
// only to read or change the counts (a waiting install releases it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace slv {

class GameFolderGate {
public:
    // Held while an install may change the game folder; ends it when destroyed.
    class Install {
    public:
        Install(Install&& other) noexcept
            : m_gate(std::exchange(other.m_gate, nullptr))
        {
        }
        Install(const Install&) = delete;
        Install& operator=(const Install&) = delete;
        Install& operator=(Install&&) = delete;
        ~Install();

    private:
        friend class GameFolderGate;
        explicit Install(GameFolderGate& gate)
            : m_gate(&gate)
        {
        }

        GameFolderGate* m_gate;
    };

    // Held while a watch reads the game folder; ends the round when destroyed.
    class Round {
    public:
        Round(Round&& other) noexcept
            : m_gate(std::exchange(other.m_gate, nullptr))
        {
        }
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;
        Round& operator=(Round&&) = delete;
        ~Round();

    private:
        friend class GameFolderGate;
        explicit Round(GameFolderGate& gate)
            : m_gate(&gate)
        {
        }

        GameFolderGate* m_gate;
    };

    // The folder for one install, once the rounds already running have finished; none while
    // another install holds it.
    [[nodiscard]] std::optional<Install> begin_install();
    // A round of a watch; none while an install holds the folder (the round is skipped).
    [[nodiscard]] std::optional<Round> begin_round();

private:
    void end_install();
    void end_round();

    std::mutex m_mutex;
    std::condition_variable m_rounds_done;
    bool m_installing = false; // guarded by m_mutex
    std::size_t m_rounds = 0; // guarded by m_mutex
};

} // namespace slv
