/*
 * Checks that masked built-in text is restored, with invalid UTF-8 giving an empty string, and
 * that the build's settings are filled in.
 */
#include "core/deployment_settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace slv {
namespace {

std::vector<std::uint8_t> mask(std::string_view clear)
{
    // XOR undoes itself, so applying the byte here yields what unmask_builtin turns back.
    std::vector<std::uint8_t> out;
    for (const char c : clear) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ builtin_mask_byte));
    }
    return out;
}

TEST(UnmaskBuiltin, XorsWithTheMaskByteAndRequiresUtf8)
{
    EXPECT_EQ(unmask_builtin(mask("https://service.example/register")), "https://service.example/register");
    EXPECT_EQ(unmask_builtin(mask("\u00C9t\u00E9")), "\u00C9t\u00E9");
    EXPECT_EQ(unmask_builtin(mask("")), "");
    // 0xFF cannot occur in UTF-8; the whole text is dropped, not just that byte.
    EXPECT_EQ(unmask_builtin(mask("bad\xFF")), "");
}

TEST(BuiltinDeployment, CarriesTheBuildsSettings)
{
    // The test build uses the local stack's deployment, which sets every value.
    const DeploymentSettings s = builtin_deployment();
    EXPECT_FALSE(s.update_host.empty());
    EXPECT_FALSE(s.launcher_key.empty());
    EXPECT_EQ(s.client_argument.size(), 11U);
    // Searching backwards from position 0 can match only there, making this a prefix test.
    EXPECT_EQ(s.page.website_url.rfind("https://", 0), 0U);
}

} // namespace
} // namespace slv
