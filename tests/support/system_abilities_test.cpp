// The exact set of abilities each system the tests run on reports, so that a probe that stopped
// seeing one (or a helper that stopped making links) cannot thin the tables without a failure.
// Built for Linux and for Windows, where it runs under Wine.
#include "tests/support/system_abilities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/links.h"

namespace slv::test {
namespace {

std::set<std::string> named(const std::set<Needs>& needs)
{
    std::set<std::string> names;
    for (const Needs n : needs) {
        names.insert(describe(n));
    }
    return names;
}

std::set<Needs> offered_here()
{
    std::set<Needs> offered;
    for (const Needs n : every_need) {
        if (system_offers(n)) {
            offered.insert(n);
        }
    }
    return offered;
}

TEST(SystemAbilities, TheSystemOffersExactlyWhatItIsKnownToOffer)
{
#ifdef _WIN32
    if (!running_under_wine()) {
        // Windows itself: junctions need no privilege, and its names never differ in case only,
        // hold raw bytes or a colon. A link to a file depends on the account and Developer Mode.
        EXPECT_TRUE(system_offers(Needs::folder_links));
        for (const Needs n : {Needs::case_sensitive_names, Needs::byte_names, Needs::colon_names}) {
            EXPECT_FALSE(system_offers(n)) << describe(n);
        }
        return;
    }
    // Wine 8 shows Linux's links to folders as reparse points, and nothing else of these.
    const std::set<Needs> expected = {Needs::nothing, Needs::folder_links};
#else
    // Linux: every table row runs.
    const std::set<Needs> expected(std::begin(every_need), std::end(every_need));
#endif
    EXPECT_EQ(named(offered_here()), named(expected));
}

} // namespace
} // namespace slv::test
