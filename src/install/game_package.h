// Unpacking of the downloaded game package into the game folder: entries in central-directory
// order, each streamed to its file, with entry names reduced to paths that stay inside the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "install/zip_reader.h"
#include "platform/sha256.h"

namespace slv {

namespace fs = std::filesystem;

// The path an entry name stands for, relative to the game folder: cut at the first NUL, "/" and
// "\" both separate, and only ordinary names are kept (a drive or UNC prefix, the root, "." and
// ".." are dropped, not resolved). So "../../x.dll" gives "x.dll" and "C:\Windows\x.dll" gives
// "Windows/x.dll". Empty when nothing ordinary is left.
[[nodiscard]] fs::path entry_relative_path(std::string_view name);

// Unpacks `package` into `game_dir`, creating folders as needed, truncating and rewriting files
// of the same name, taking no time stamps or attributes from the archive. Stops at the first
// failure; what was written before it stays. Writes nothing outside `game_dir` and deletes
// nothing. Blocking; runs on the caller's thread.
[[nodiscard]] Result<void> extract_game_package(const fs::path& package, const fs::path& game_dir);

// For an entry (by index), an existing file that already holds its bytes, or none.
using ReusableFile = std::function<std::optional<fs::path>(std::size_t index)>;

// Judges the bytes an entry (by index) unpacked to: their count and SHA-256. A failure stops
// the unpacking with its text.
using UnpackedEntryCheck
    = std::function<Result<void>(std::size_t index, std::uint64_t size, const platform::Sha256Digest& sha256)>;

// As above, from an opened archive; entries for which `reuse` names a file take that file
// (hard-linked, else copied) instead of being read, so a folder built from an earlier install
// and the fetched entries comes out as the unpacking of the whole package would. With `check`,
// every file entry that is read is hashed as it is written and judged once complete.
[[nodiscard]] Result<void> extract_game_package(ZipArchive& archive, const fs::path& game_dir,
    const ReusableFile& reuse = {}, const UnpackedEntryCheck& check = {});

} // namespace slv
