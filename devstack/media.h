// The page's media for the local stack: six gallery images, a background photograph and a short
// promotional video, all drawn by this program (a made-up city skyline under changing skies) and
// encoded with ffmpeg on first start, so the page looks complete without any outside content.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv::devstack {

struct MediaFiles {
    std::filesystem::path background; // media/background.jpg
    std::filesystem::path video;      // media/webvideo.mp4
    std::filesystem::path gallery_dir; // media/gallery/1.png ... 6.png

    [[nodiscard]] static MediaFiles in(const std::filesystem::path& state_dir);
};

inline constexpr int gallery_image_count = 6;

enum class MediaOutcome { reused, created };

// Makes whatever media file is missing. Fails with a clear text when ffmpeg is not installed.
[[nodiscard]] Result<MediaOutcome> ensure_media(const std::filesystem::path& state_dir);

} // namespace slv::devstack
