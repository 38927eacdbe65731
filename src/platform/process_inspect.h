// A look inside another process, for the anti-cheat watch: who traces it, and which files it has
// mapped (its loaded modules). Reads only; any thread, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace slv::platform {

// The id of the process tracing `pid` (a debugger or tracer attached to it), or none when it is
// not traced or cannot be read (gone, or another user's).
[[nodiscard]] std::optional<std::uint32_t> tracer_of(std::uint32_t pid);

// Whether `pid` runs Wine's server as the system installed it, judged by the file it executes
// (any program can take the name "wineserver"). False when that cannot be read, and on Windows.
[[nodiscard]] bool runs_system_wine_server(std::uint32_t pid);

// The full paths of the files mapped into `pid` (programs and libraries, on Linux every mapped
// file), each once, in address order. Empty when the process cannot be read.
[[nodiscard]] std::vector<std::string> mapped_module_paths(std::uint32_t pid);

} // namespace slv::platform
