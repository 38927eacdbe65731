// Page files compiled into the program (compressed by the build's asset step) and the lookup
// that serves them. Any thread may call these; the tables are constant.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace slv {

struct EmbeddedAsset {
    std::string_view path; // relative to the page folder, with forward slashes
    std::string_view content_type;
    std::span<const unsigned char> compressed; // zlib stream
    std::size_t size; // size once inflated
};

struct PageFile {
    std::string content;
    std::string_view content_type;
};

// The launcher's own page (everything under ui/), with the deployment's addresses filled in.
[[nodiscard]] std::span<const EmbeddedAsset> launcher_page_assets();

// Finds `path` (no leading slash) in `assets` and inflates it; std::nullopt when there is no such
// file or its data is damaged.
[[nodiscard]] std::optional<PageFile> find_page_file(
    std::span<const EmbeddedAsset> assets, std::string_view path);

} // namespace slv
