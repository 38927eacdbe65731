// What the anti-cheat tests share: the alerts as the alert channel would receive them, and the
// real process control confined to the test program's own children.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "guard/anticheat.h"
#include "process/forbidden_tools.h"
#include "process/process_control.h"
#include "tests/support/dummy_process.h"

namespace slv::test {

// Alerts as the alert channel would receive them; any thread may send.
class AlertRecorder {
public:
    CheatAlert alert()
    {
        return [this](std::string_view ucp, std::string_view hwid, std::string_view reason) {
            const std::lock_guard lock(m_mutex);
            m_alerts.push_back(std::string(ucp) + "|" + std::string(hwid) + "|" + std::string(reason));
        };
    }
    std::vector<std::string> alerts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_alerts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_alerts;
};

// The real process control, confined to this test program's own children.
inline AnticheatResponse own_children_response(std::ostream& diagnostics)
{
    AnticheatResponse response;
    response.end_game = [&diagnostics] { kill_game_processes(test::own_children_snapshot, diagnostics); };
    response.end_cheat_tools = [] { kill_cheat_tools(test::own_children_snapshot); };
    response.diagnostics = &diagnostics;
    return response;
}

} // namespace slv::test
