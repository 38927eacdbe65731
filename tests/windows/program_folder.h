// Files built beside the test programs (the client stand-in, the do-nothing module) that tests
// copy under the names they need.
#pragma once

#include <filesystem>

namespace slv::test {

// `name` in the folder of the running test program.
[[nodiscard]] std::filesystem::path beside_this_program(const wchar_t* name);

} // namespace slv::test
