// The community's ModLoader pack check: the expected size published in modloader.txt, fetched
// once per launcher run and kept, compared with the size of the local "SLV Mod" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/deployment_settings.h"
#include "core/result.h"

namespace slv {

// Reads modloader.txt's body: the first line that is neither blank nor a "#" comment, reduced to
// its ASCII digits, as an unsigned 64-bit number.
[[nodiscard]] Result<std::uint64_t> parse_modloader_size(std::string_view body);

// The first fetch's outcome, number or failure, kept for the life of the process. Created once by
// the process entry and passed to every validation. Any thread: one lock, held across the first
// fetch so that callers arriving during it wait for its outcome; never held with another lock.
class ModLoaderSizeCache {
public:
    using Fetch = std::function<Result<std::uint64_t>()>;

    // Fetches /PC-Update1.5/modloader.txt from the deployment's update server (30 s limit).
    // `settings` must outlive the cache.
    explicit ModLoaderSizeCache(const DeploymentSettings& settings);
    // Any source of the figure, for tools and tests.
    explicit ModLoaderSizeCache(Fetch fetch);

    ModLoaderSizeCache(const ModLoaderSizeCache&) = delete;
    ModLoaderSizeCache& operator=(const ModLoaderSizeCache&) = delete;

    // The stored outcome, fetching it first if nothing is stored yet.
    [[nodiscard]] Result<std::uint64_t> expected_size();

private:
    Fetch m_fetch;
    std::mutex m_mutex;
    std::optional<Result<std::uint64_t>> m_outcome;
};

[[nodiscard]] Result<std::uint64_t> modloader_expected_size(ModLoaderSizeCache& cache);

// Compares the total size of `pack_folder` ("modloader/SLV Mod") with the published figure.
[[nodiscard]] Result<void> verify_modloader_pack(
    const std::filesystem::path& pack_folder, ModLoaderSizeCache& cache);

} // namespace slv
