/*
 * Changes process environment variables through one helper that either sets or unsets, so a scoped
 * change and its undoing take the same path.
 */
#include "tests/support/environment.h"

#include <cstdlib>

namespace slv::test {

namespace {

void put(const std::string& name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name))
{
    if (const char* old = std::getenv(m_name.c_str())) {
        // Copied before put changes the variable, which can invalidate getenv's pointer; left
        // empty, it makes the destructor unset.
        m_old = old;
    }
    put(m_name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    put(m_name, m_old);
}

void clear_proxy_environment()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

} // namespace slv::test
