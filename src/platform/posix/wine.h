// What the Linux platform files share about Wine, which runs the Windows client: the prefix it
// uses, and making that prefix before the first Windows program needs it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/spawn.h"

namespace slv::platform::posix {

// The prefix Wine itself uses: $WINEPREFIX, else ~/.wine (empty when neither can be told).
[[nodiscard]] std::filesystem::path wine_prefix();

// Environment changes for Wine's helper runs: no diagnostics.
[[nodiscard]] std::vector<std::string> quiet_wine_environment();

// Makes the prefix when it does not exist yet, without a window, and returns once it is there
// (or the attempt ended; the next Wine run then reports what is wrong). Any thread: one creation
// at a time, and callers wait for one under way, so no Windows program starts into a prefix
// that is still being made. `priority` is Wine's while it makes the prefix: background when the
// launcher makes it ahead of PLAY, while the player may be typing in the page.
void ensure_wine_prefix(SpawnPriority priority);

} // namespace slv::platform::posix
