// Built for Linux only: there every table row must run, so a probe that stopped seeing links
// or case-sensitive names would otherwise thin the tables without a failure.
#include "tests/support/system_abilities.h"

#include <gtest/gtest.h>

namespace slv::test {
namespace {

TEST(SystemAbilities, LinuxOffersWhatEveryTableRowNeeds)
{
    for (const Needs needs :
        {Needs::symbolic_links, Needs::case_sensitive_names, Needs::byte_names, Needs::colon_names}) {
        EXPECT_TRUE(system_offers(needs)) << static_cast<int>(needs);
    }
}

} // namespace
} // namespace slv::test
