// The HWID: the machine's own identity (MachineGuid on Windows, the machine id on Linux) with
// all white space and hyphens removed, letter case kept. Read afresh on every use.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace slv {

inline constexpr std::string_view hwid_cannot_open_message = "HWID: cannot open MachineGuid.";
inline constexpr std::string_view hwid_missing_message = "HWID: MachineGuid missing.";
// What the alerts carry when the machine identity cannot be read.
inline constexpr std::string_view unknown_hwid = "UNKNOWN";

// The value as stored, trimmed, with every White_Space character and "-" removed.
[[nodiscard]] std::string derive_hwid(std::string_view stored);

// Any thread; reads only.
[[nodiscard]] Result<std::string> read_machine_hwid();

} // namespace slv
