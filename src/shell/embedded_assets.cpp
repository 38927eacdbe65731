/*
 * Looks up a compiled-in page file by exact, case-sensitive path and inflates a fresh copy for
 * each call.
 */
#include "shell/embedded_assets.h"

#include <zlib.h>

namespace slv {

std::optional<PageFile> find_page_file(std::span<const EmbeddedAsset> assets, std::string_view path)
{
    for (const EmbeddedAsset& asset : assets) {
        if (asset.path != path) {
            continue;
        }
        std::string content(asset.size, '\0');
        auto size = static_cast<uLongf>(asset.size);
        // A stream longer than the recorded size makes uncompress fail; a shorter one succeeds, so
        // the size is compared too.
        if (uncompress(reinterpret_cast<Bytef*>(content.data()), &size, asset.compressed.data(),
                static_cast<uLong>(asset.compressed.size()))
                != Z_OK
            || size != asset.size) {
            return std::nullopt;
        }
        return PageFile{std::move(content), asset.content_type};
    }
    return std::nullopt;
}

} // namespace slv
