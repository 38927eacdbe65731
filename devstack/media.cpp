/*
 * Draws city skylines pixel by pixel and pipes them as raw frames to ffmpeg, which encodes the
 * stills and the video. ensure_media decides which files are missing, builds a skyline for each
 * scene and hands encode a callback that calls draw_scene for each frame. Randomness comes from
 * fixed seeds, so a deleted picture is drawn again with the same scene. Finished files are left
 * alone, so a run that failed halfway carries on with the rest next time.
 */
#include "devstack/media.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace slv::devstack {

namespace {

namespace fs = std::filesystem;

// Channels run from 0 to 1 and become bytes only when draw_scene stores a pixel.
struct Rgb {
    double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

struct Sky {
    Rgb top;
    Rgb horizon;
    Rgb sun;
    Rgb hills;
    Rgb city;
    Rgb windows;
    double sun_height; // 0 at the horizon, 1 at the top of the picture
    bool stars;
};

// One palette per gallery picture; the background and the video use the dusk one.
constexpr std::array<Sky, gallery_image_count> skies{{
    {{0.20, 0.26, 0.52}, {0.98, 0.66, 0.46}, {1.00, 0.93, 0.75}, {0.42, 0.33, 0.45}, {0.13, 0.11, 0.20}, {1.00, 0.85, 0.55}, 0.12, false},
    {{0.16, 0.45, 0.85}, {0.70, 0.86, 0.98}, {1.00, 1.00, 0.92}, {0.36, 0.52, 0.50}, {0.22, 0.28, 0.33}, {0.90, 0.95, 1.00}, 0.80, false},
    {{0.30, 0.12, 0.38}, {1.00, 0.48, 0.22}, {1.00, 0.80, 0.40}, {0.45, 0.18, 0.30}, {0.10, 0.05, 0.12}, {1.00, 0.75, 0.35}, 0.06, false},
    {{0.01, 0.02, 0.08}, {0.08, 0.13, 0.30}, {0.92, 0.94, 1.00}, {0.05, 0.07, 0.14}, {0.02, 0.02, 0.05}, {1.00, 0.82, 0.40}, 0.70, true},
    {{0.08, 0.00, 0.20}, {0.85, 0.10, 0.55}, {0.40, 1.00, 0.95}, {0.20, 0.02, 0.30}, {0.04, 0.00, 0.09}, {0.30, 1.00, 0.90}, 0.30, true},
    {{0.26, 0.29, 0.34}, {0.60, 0.63, 0.66}, {0.85, 0.87, 0.90}, {0.30, 0.33, 0.36}, {0.14, 0.15, 0.18}, {1.00, 0.90, 0.60}, 0.55, false},
}};

// A small deterministic generator, so every run draws the same pictures.
class Random {
public:
    // The + 1 keeps seed 0 from giving an all-zero state, from which the shifts and xors in next()
    // would return 0 for ever.
    explicit Random(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

private:
    std::uint64_t m_state;
};

struct Building {
    double left, right, top; // in picture widths / heights, top measured from the bottom
    std::uint64_t seed;
};

// Lays buildings from left to right without overlap. The first starts at -0.02 and is at least
// 0.025 wide, so it covers the picture's left edge when pan is 0.
std::vector<Building> make_skyline(std::uint64_t seed)
{
    Random random(seed);
    std::vector<Building> buildings;
    // Twice the picture's width, so the video can pan across it.
    for (double x = -0.02; x < 2.2;) {
        const double width = 0.025 + random.unit() * 0.06;
        // Multiplying two draws favours low buildings: heights run from 0.08 to 0.46 but average
        // about 0.175, so towers are rare.
        const double height = 0.08 + random.unit() * random.unit() * 0.38;
        buildings.push_back({x, x + width, height, random.next()});
        x += width + random.unit() * 0.01;
    }
    return buildings;
}

struct Frame {
    int width;
    int height;
    // Three bytes per pixel, row by row from the top. encode sends this unchanged as rgb24, so the
    // layout must stay as it is.
    std::vector<std::uint8_t> rgb;
};

// Draws the skyline under `sky`; `pan` shifts the city sideways and `time` (seconds) moves the
// sun and makes windows flicker, for the video.
Frame draw_scene(int width, int height, const Sky& sky, const std::vector<Building>& city, double pan, double time)
{
    Frame frame{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    const double aspect = static_cast<double>(width) / height;
    const double horizon = 0.70; // fraction of the height where the water begins
    const double sun_x = 0.68 * aspect;
    // y grows downwards from the top, so a higher sun has a smaller value: sun_height 0.80 gives
    // 0.22 at time 0. A growing time makes the sun sink.
    const double sun_y = horizon - 0.04 - sky.sun_height * 0.55 + time * 0.012;
    // Stars are single bright pixels (a little larger in big pictures), set in a mask up front.
    std::vector<bool> star_mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), false);
    if (sky.stars) {
        Random stars(7);
        const int size = std::max(1, height / 500);
        for (int i = 0; i < 220; ++i) {
            // Subtracting size keeps the star's right edge inside its row. In the next line, stars
            // stay in the top 0.56 of the picture (0.70 * 0.8), clear of the mask's end.
            const int sx = static_cast<int>(stars.unit() * (width - size));
            const int sy = static_cast<int>(stars.unit() * horizon * 0.8 * height);
            for (int dy = 0; dy < size; ++dy) {
                for (int dx = 0; dx < size; ++dx) {
                    star_mask[static_cast<std::size_t>(sy + dy) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(sx + dx)] = true;
                }
            }
        }
    }

    const auto sky_colour = [&](double x, double y, bool star) {
        // The exponent holds the top colour longer: halfway down to the horizon, the blend is
        // about 0.33 and not 0.5. The clamp covers rippled reflections that land just below the
        // horizon.
        Rgb c = mix(sky.top, sky.horizon, std::pow(std::clamp(y / horizon, 0.0, 1.0), 1.6));
        const double d = std::hypot(x - sun_x, y - sun_y);
        const double glow = std::exp(-d * 5.0) * 0.55;
        c = mix(c, sky.sun, std::clamp(glow, 0.0, 1.0));
        // x and y are both measured in picture heights, so the disc is round whatever the
        // picture's shape.
        if (d < 0.055) {
            c = sky.sun;
        }
        if (star) {
            c = mix(c, {1, 1, 1}, 0.85);
        }
        return c;
    };

    // Which building stands in each column of pixels, worked out once per picture.
    std::vector<const Building*> column_building(static_cast<std::size_t>(width), nullptr);
    for (int px = 0; px < width; ++px) {
        // Turns the pixel into picture widths, the unit buildings use. Columns that fall in a gap
        // keep nullptr and show the hills and sky.
        const double cx = static_cast<double>(px) / width + pan;
        for (const auto& b : city) {
            if (cx >= b.left && cx < b.right) {
                column_building[static_cast<std::size_t>(px)] = &b;
                break;
            }
        }
    }

    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            const double x = static_cast<double>(px) / height; // square units across the picture
            double y = static_cast<double>(py) / height;
            bool water = false;
            if (y > horizon) {
                // The water mirrors what stands above the horizon, with a ripple.
                water = true;
                // Reflects y about the horizon: 0.80 reads the scene at 0.60, give or take the
                // ripple. The code below then draws water and land alike.
                y = 2 * horizon - y + 0.004 * std::sin(py * 0.9 + time * 6);
            }
            const std::size_t at = (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)) * 3;
            // at counts bytes, so dividing by 3 gives the pixel's place in the mask. Stars are
            // left out of the water because the mask is indexed by the real row, not the mirrored
            // one.
            Rgb c = sky_colour(x, y, !water && star_mask[at / 3]);
            // The ridge stays between 0.575 and 0.685, always above the horizon at 0.70, so hills
            // separate sky from water in every column.
            const double hill = horizon - 0.07 - 0.035 * std::sin(x * 3.1 + 1.3) - 0.02 * std::sin(x * 8.3 + 0.4);
            if (y > hill) {
                c = mix(sky.hills, sky.horizon, 0.15);
            }
            const double cx = x / aspect + pan;
            // Tested after the hills so that buildings stand in front of them.
            if (const Building* building = column_building[static_cast<std::size_t>(px)];
                building != nullptr && y >= horizon - building->top) {
                const Building& b = *building;
                c = sky.city;
                // Windows: a grid inside the building; some lit, chosen by the building's seed.
                const double wx = (cx - b.left) * aspect * height / 7.0;
                // A window cell is 7 pixels wide and 9 high at any picture size. A pixel 20
                // columns into a building has wx of about 2.86, which is column 2.
                const double wy = (horizon - y) * height / 9.0;
                const auto col = static_cast<std::uint64_t>(wx);
                const auto row = static_cast<std::uint64_t>(wy);
                // The glass fills the right 65% and upper 60% of a cell. The last two tests leave
                // a plain wall along both sides of the building.
                const bool in_window = wx - std::floor(wx) > 0.35 && wy - std::floor(wy) > 0.4 && wx > 1 &&
                                       (b.right - cx) * aspect * height > 5;
                const std::uint64_t flicker = static_cast<std::uint64_t>(time * 1.5);
                // Seeding by building and cell gives every pixel of a window the same answer, and
                // the same one in each frame. Only every fifth row mixes in flicker, which steps
                // each two thirds of a second.
                Random lamp(b.seed ^ (col * 131 + row * 977 + (row % 5 == 0 ? flicker : 0)));
                if (in_window && lamp.unit() < 0.38) {
                    c = sky.windows;
                }
            }
            if (water) {
                c = mix(c, sky.top, 0.35);
            }
            // Adding 0.5 rounds to the nearest byte, and the clamp keeps the largest value at
            // 255.5, which truncates to 255 and cannot wrap.
            frame.rgb[at] = static_cast<std::uint8_t>(std::clamp(c.r, 0.0, 1.0) * 255.0 + 0.5);
            frame.rgb[at + 1] = static_cast<std::uint8_t>(std::clamp(c.g, 0.0, 1.0) * 255.0 + 0.5);
            frame.rgb[at + 2] = static_cast<std::uint8_t>(std::clamp(c.b, 0.0, 1.0) * 255.0 + 0.5);
        }
    }
    return frame;
}

bool ffmpeg_available()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry be tried as well. An empty entry gives plain "ffmpeg",
    // looked up in the current directory, as a shell does.
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "ffmpeg";
        if (platform::is_regular_file(candidate)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string quoted(const fs::path& path)
{
    std::string out = "'";
    for (const char c : path.string()) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
        // and opens them again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Feeds raw RGB frames to ffmpeg, which writes `output` through a temporary name, so a stopped
// run never leaves a half-written file that a later start would take as done.
Result<void> encode(const fs::path& output, int width, int height, const std::string& output_options,
                    int frame_count, const std::function<Frame(int)>& frame_at)
{
    // The mark goes in front because ffmpeg picks the format from the extension, which must
    // survive. Staying in the same directory lets the finished file be renamed into place.
    const fs::path partial = output.parent_path() / ("partial-" + output.filename().string());
    const std::string command = "ffmpeg -y -loglevel error -f rawvideo -pix_fmt rgb24 -s " +
                                std::to_string(width) + "x" + std::to_string(height) +
                                " -r 25 -i - " + output_options + " " + quoted(partial);
    // popen starts a shell, so a command that cannot run still gives a pipe here and shows up only
    // in the status from pclose.
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return fail("cannot start ffmpeg");
    }
    bool written = true;
    for (int i = 0; i < frame_count && written; ++i) {
        // Frames are drawn one at a time, so a video needs memory for one picture, not for all of
        // them.
        const Frame frame = frame_at(i);
        written = std::fwrite(frame.rgb.data(), 1, frame.rgb.size(), pipe) == frame.rgb.size();
    }
    // Waits for ffmpeg to finish writing, so the move below must come after it.
    const int status = ::pclose(pipe);
    if (!written || status != 0) {
        std::error_code ec;
        fs::remove(partial, ec);
        return fail("ffmpeg could not write " + output.string());
    }
    if (auto moved = platform::move_replace(partial, output); !moved) {
        return fail("cannot write " + output.string() + ": " + moved.error());
    }
    return {};
}

} // namespace

MediaFiles MediaFiles::in(const fs::path& state_dir)
{
    const fs::path media = state_dir / "media";
    return {media / "background.jpg", media / "webvideo.mp4", media / "gallery"};
}

Result<MediaOutcome> ensure_media(const fs::path& state_dir)
{
    const MediaFiles files = MediaFiles::in(state_dir);
    std::vector<fs::path> gallery;
    for (int i = 1; i <= gallery_image_count; ++i) {
        gallery.push_back(files.gallery_dir / (std::to_string(i) + ".png"));
    }
    // Checked before looking for ffmpeg, so a state folder with all its media works on a machine
    // without it.
    bool complete = platform::is_regular_file(files.background) && platform::is_regular_file(files.video);
    for (const auto& image : gallery) {
        complete = complete && platform::is_regular_file(image);
    }
    if (complete) {
        return MediaOutcome::reused;
    }
    if (!ffmpeg_available()) {
        return fail("ffmpeg is not installed; it encodes the stack's images and video "
                    "(scripts/install-deps.sh installs it)");
    }
    // The background and the video sit beside the gallery folder, so this also provides the
    // directory they are written to.
    if (auto made = platform::create_directories(files.gallery_dir); !made) {
        return fail("cannot create " + files.gallery_dir.string() + ": " + made.error());
    }

    const Sky& dusk = skies[2];
    // One skyline serves both the background and the video, so they show the same city.
    const auto city = make_skyline(2024);
    const std::string still = "-frames:v 1";
    if (!platform::is_regular_file(files.background)) {
        auto r = encode(files.background, 1920, 1080, still + " -q:v 3", 1,
                        [&](int) { return draw_scene(1920, 1080, dusk, city, 0.35, 0); });
        if (!r) {
            return fail(r.error());
        }
    }
    for (std::size_t i = 0; i < gallery.size(); ++i) {
        if (platform::is_regular_file(gallery[i])) {
            continue;
        }
        const auto skyline = make_skyline(100 + i);
        // The pan reaches 1.0 for the sixth picture, which then shows widths 1.0 to 2.0 of the
        // skyline, still inside the 2.2 that make_skyline fills.
        auto r = encode(gallery[i], 960, 540, still, 1,
                        [&](int) { return draw_scene(960, 540, skies[i], skyline, 0.2 * static_cast<double>(i), 0); });
        if (!r) {
            return fail(r.error());
        }
    }
    if (!platform::is_regular_file(files.video)) {
        // Must equal the -r 25 in encode, or the scene's seconds would no longer match playback.
        // The 100 frames run from t = 0 to 3.96.
        constexpr int fps = 25;
        constexpr int seconds = 4;
        // yuv420p needs an even width and height, which 640 by 360 satisfies. faststart puts the
        // index at the front of the file, so a browser can begin playing before the download ends.
        auto r = encode(files.video, 640, 360,
                        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -movflags +faststart -an", fps * seconds,
                        [&](int i) {
                            const double t = static_cast<double>(i) / fps;
                            return draw_scene(640, 360, dusk, city, 0.1 + t * 0.04, t);
                        });
        if (!r) {
            return fail(r.error());
        }
    }
    return MediaOutcome::created;
}

} // namespace slv::devstack
