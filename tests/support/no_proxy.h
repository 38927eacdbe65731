// Included by the files of a test program whose requests go to fixture servers on 127.0.0.1: a
// proxy set on the machine is cleared once, before the program's first test.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace slv::test {

class ClearProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { clear_proxy_environment(); }
};

inline const ::testing::Environment* const proxy_cleared
    = ::testing::AddGlobalTestEnvironment(new ClearProxyEnvironment);

} // namespace slv::test
