// Environment variables in tests: set or unset one for the length of a scope, and keep a proxy
// configured on the machine running the tests away from the tests' loopback traffic. Not for use
// while other threads read the environment.
#pragma once

#include <optional>
#include <string>

namespace slv::test {

class ScopedEnvironmentVariable {
public:
    // Sets `name` to `value`, or unsets it when there is no value; the old state comes back at
    // the end of the scope.
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
    ~ScopedEnvironmentVariable();

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Unsets http_proxy, https_proxy, all_proxy and no_proxy (either case) for the rest of the
// program, so requests to fixture servers go straight to 127.0.0.1.
void clear_proxy_environment();

} // namespace slv::test
