/*
 * Puts a shell script named wine in a folder and reads back the logs it leaves there. The
 * constructor writes the script, then sets the variables through which a launched process finds it
 * and learns where to log. The script runs in other processes, so the two readers get its results
 * from files in that folder: registry.log grows with each registry call, and client.log holds the
 * latest client start.
 */
#include "tests/support/wine_stand_in.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/temp_folder.h"

namespace slv::test {

namespace fs = std::filesystem;

WineStandIn::WineStandIn(const fs::path& folder)
    : m_folder(folder)
{
    fs::create_directories(folder);
    // The client branch writes client.tmp and then renames it within the same folder, so
    // client.log does not appear until it is complete; client_record relies on that.
    write_file(folder / "wine", R"(#!/bin/sh
if [ "$1" = reg ] && [ "$2" = import ]; then
  file=$(printf '%s' "$3" | sed -e 's/^[A-Za-z]://' -e 's#\\#/#g')
  { echo '[reg][import]'; iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r' | grep -v '^$'; } >> "$SLV_FAKE_WINE_LOG/registry.log"
  exit "${SLV_FAKE_WINE_REG_STATUS:-0}"
fi
if [ "$1" = reg ]; then
  for a in "$@"; do printf '[%s]' "$a"; done >> "$SLV_FAKE_WINE_LOG/registry.log"
  echo >> "$SLV_FAKE_WINE_LOG/registry.log"
  exit "${SLV_FAKE_WINE_REG_STATUS:-0}"
fi
if [ "$1" = wineboot ] || [ "$1" = cmd.exe ]; then
  exit 0
fi
{ printf '%s\n' "$PWD"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$SLV_FAKE_WINE_LOG/client.tmp"
mv "$SLV_FAKE_WINE_LOG/client.tmp" "$SLV_FAKE_WINE_LOG/client.log"
)");
    fs::permissions(folder / "wine", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script itself calls sed, iconv and mv, so the rest of PATH must stay reachable behind
    // the folder.
    m_path = std::make_unique<ScopedEnvironmentVariable>(
        "PATH", folder.string() + ":" + (path ? path : "/usr/bin:/bin"));
    m_log = std::make_unique<ScopedEnvironmentVariable>("SLV_FAKE_WINE_LOG", folder.string());
}

std::vector<std::string> WineStandIn::registry_writes() const
{
    std::vector<std::string> lines;
    // Without a registry call there is no file; the first getline then fails and the result is
    // empty.
    std::ifstream in(m_folder / "registry.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::vector<std::string>> WineStandIn::client_record() const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(m_folder / "client.log")) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> lines;
    std::ifstream in(m_folder / "client.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace slv::test
