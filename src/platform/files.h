// File operations whose failures carry the system's own error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace slv::platform {

namespace fs = std::filesystem;

// True when the path's attributes can be read, whatever its kind (a dangling link counts).
[[nodiscard]] bool path_exists(const fs::path& path);
[[nodiscard]] bool is_regular_file(const fs::path& path);
[[nodiscard]] bool is_directory(const fs::path& path);

// What the path itself is, never following it: a link is any symbolic link, and on Windows also
// a junction or any other reparse point (which the C++ library's mingw build cannot tell from a
// folder).
enum class OwnKind { missing, file, folder, link, other };
[[nodiscard]] OwnKind own_kind(const fs::path& path);

// Reads a whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// Who may read a file written by write_file_atomic: everyone (an ordinary file of the user), or
// its owner alone from the moment it exists (a private key).
enum class FileReaders { everyone, owner_only };

// Replaces `path` with `content` atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so readers see the old or the new content, never
// a mix, and a failure leaves the old file as it was.
[[nodiscard]] Result<void> write_file_atomic(const fs::path& path, std::string_view content,
                                             FileReaders readers = FileReaders::everyone);

// Deletes the temporary files ("<name>.tmp-<suffix>" beside `path`) of writes of `path` that the
// process ended before their rename, which would otherwise pile up one per crash. Only for a
// caller that knows no other write of `path` is under way. Quiet.
void remove_atomic_write_leftovers(const fs::path& path);

// Renames `from` to `to`, replacing a file at `to`.
[[nodiscard]] Result<void> move_replace(const fs::path& from, const fs::path& to);

// Deletes a file, or a folder with everything below it. A link (a junction, a folder link) is
// removed itself and never entered, so nothing outside `path` goes. What can be deleted is, and
// the first failure is reported. A missing path is success.
[[nodiscard]] Result<void> remove_tree(const fs::path& path);

// Deletes one file. A missing file is success.
[[nodiscard]] Result<void> delete_file(const fs::path& path);

[[nodiscard]] Result<void> create_directories(const fs::path& path);

// Makes the file's written content durable: it reaches the disk before this returns.
[[nodiscard]] Result<void> flush_file_to_disk(const fs::path& path);

// Creates a new, empty folder in `parent` whose name starts with `prefix` and is not yet taken,
// readable by its owner only.
[[nodiscard]] Result<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix);

} // namespace slv::platform
