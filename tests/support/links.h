// Links in test folders, made the way the running system makes them, so that the rows about
// links arrange what a player's system would hold: a symbolic link on Linux; on Windows a
// junction for a folder (no privilege needed) and a symbolic link for a file. Wine 8 makes
// neither (its CreateSymbolicLinkW does nothing and it refuses to set a reparse point), but it
// shows a Linux link to a folder as a reparse point, so there a folder link is made by Linux's
// own ln. It shows a Linux link to a file as the plain file and one that leads nowhere not at
// all, so no file link can be made under Wine. What ends up made is checked: only a link that
// the system then sees as one counts.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv::test {

// A link at `link` to `target`: a link to a folder when `target` is a folder, otherwise a link
// to a file (one that leads nowhere when `target` does not exist). The folder holding `link`
// must exist. Fails, saying why, where the system cannot make such a link.
[[nodiscard]] Result<void> make_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Deletes a test's folder and everything in it. Links are deleted, never entered, so a link
// that leads out of the folder, or back into it, takes nothing else with it.
void remove_test_folder(const std::filesystem::path& folder);

// Whether this is a Windows program running under Wine.
[[nodiscard]] bool running_under_wine();

} // namespace slv::test
