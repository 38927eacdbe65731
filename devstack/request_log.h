// The stack's log: one plain line per request (or lifecycle step) on standard output, flushed at
// once so a terminal or a test reading the pipe sees it as it happens. Called from every server
// thread; one mutex keeps lines whole.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace slv::devstack {

class RequestLog {
public:
    void line(std::string_view text)
    {
        const std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

} // namespace slv::devstack
