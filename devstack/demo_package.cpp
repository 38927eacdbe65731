/*
 * Builds a folder of made-up files, zips it and publishes the zip beside a signed manifest, a size
 * figure and a version text, all under one state folder. ensure_demo_package looks at what is on
 * disk and does the least that is needed: reuse it, sign it again, or build and publish.
 * publish_demo_package calls it first and then publishes the same tree under the next number. Both
 * rely on publish_tree, which needs a finished tree and writes the version file last. Nothing is
 * remembered between calls: the version file on disk holds the current number, and the next one is
 * worked out from it.
 */
#include "devstack/demo_package.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/release_tools.h"
#include "core/json.h"
#include "core/text.h"
#include "install/minisign.h"
#include "install/zip_writer.h"
#include "platform/files.h"
#include "validate/folder_size.h"

namespace slv::devstack {

namespace {

namespace fs = std::filesystem;

// demo_version writes this prefix and publication_of requires it. With a different prefix, version
// files already on disk would read as 0 and the numbering would start again at 1.
constexpr std::string_view version_prefix = "demo-";
// publish_tree writes this into the tree, not build_tree, so a freshly built tree lacks it until
// its first publication.
constexpr const char* version_in_tree = "demo-version.txt";
// Has to name the same folder as the pack entries in other_files, because publish_tree measures
// this folder for the published figure.
constexpr const char* pack_folder = "modloader/SLV Mod";

// Picks the generator in content_of: numbered lines for text, poorly compressible characters for
// binary, a header followed by zeros for plugin.
enum class Style { text, binary, plugin };

// The path is relative to the tree and also seeds the text and binary generators, so renaming a
// file changes its content as well.
struct DemoFile {
    const char* path;
    std::uint64_t size; // 0 for files whose content is written out below
    Style style;
};

// CustomSAA2's files add up to exactly the required total: the last one takes the remainder.
constexpr DemoFile custom_saa2_files[] = {
    {"CustomSAA2/readme.txt", 2048, Style::text},
    {"CustomSAA2/hud/radar_north.txd", 1048576, Style::binary},
    {"CustomSAA2/hud/radar_south.txd", 1048576, Style::binary},
    {"CustomSAA2/hud/hud_icons.txd", 524288, Style::binary},
    {"CustomSAA2/fonts/slv_font.txd", 786432, Style::binary},
    {"CustomSAA2/loadscreens/loadscreen1.txd", 1572864, Style::binary},
    {"CustomSAA2/loadscreens/loadscreen2.txd", 1572864, Style::binary},
    {"CustomSAA2/loadscreens/loadscreen3.txd", 1572864, Style::binary},
};
// Has no size of its own in a table: build_tree works it out, so changing a size in
// custom_saa2_files changes this file too and the total stays the same.
constexpr const char* custom_saa2_last_file = "CustomSAA2/sounds/menu_theme.dat";

// Sizes here are exact, since the generators cut or pad to them. The six files under the pack
// folder add up to 1660215 bytes, so changing one of them changes the published figure.
constexpr DemoFile other_files[] = {
    {"data/pedstats.dat", pedstats_size, Style::text},
    {"modloader/modloader.ini", 640, Style::text},
    {"modloader/SLV Mod/readme.txt", 1500, Style::text},
    {"modloader/SLV Mod/vehicles/slv_patrol.dff", 412345, Style::binary},
    {"modloader/SLV Mod/vehicles/slv_patrol.txd", 880128, Style::binary},
    {"modloader/SLV Mod/skins/slv_officer.dff", 96321, Style::binary},
    {"modloader/SLV Mod/skins/slv_officer.txd", 262144, Style::binary},
    {"modloader/SLV Mod/data/handling.cfg", 7777, Style::text},
    // CLEO scripts and ASI plugins from the community's allowlists, at their listed sizes.
    {"cleo/sun.cs", 17567, Style::plugin},
    {"cleo/MemFix.cs", 18, Style::plugin},
    {"cleo/skybox/SkyBoX.cs", 19004, Style::plugin},
    {"cleo/static_car_shadow.txt", 435, Style::text},
    {"cleo.asi", 140288, Style::plugin},
    {"scripts/NoShadows.asi", 69632, Style::plugin},
    {"scripts/discord.asi", 74752, Style::plugin},
};

constexpr std::string_view readme_text =
    "Solvane Roleplay - demo game package\r\n"
    "\r\n"
    "This package is made up for the launcher's local development stack. It holds no game\r\n"
    "files of anyone's: every file here is generated filler with the names and sizes that the\r\n"
    "community's folder rules expect, so that the launcher's install, validation and launch can be\r\n"
    "tried on one machine. samp.exe, gta_sa.exe and samp.dll are small Windows programs\r\n"
    "of our own standing in for the SA-MP client, the game and the client library.\r\n";

// The client, the game and the client library are small Windows programs of our own, built with
// the launcher (devstack/stand_ins), so that PLAY can start them through Wine.
constexpr std::pair<const char*, const char*> stand_in_programs[] = {
    {"samp_client.exe", "samp.exe"},
    {"game.exe", "gta_sa.exe"},
    {"samp_library.dll", "samp.dll"},
};

// A small deterministic generator, so the same tree comes out on every machine.
class Random {
public:
    // Folds the seed into the state one byte at a time, with the multiplication wrapping at 64
    // bits. The cast to unsigned char keeps the result the same whether plain char is signed or
    // not.
    explicit Random(std::string_view seed)
    {
        for (const char c : seed) {
            m_state = (m_state ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
        }
    }
    // A xorshift step that returns the whole new state. The shifts and their order determine the
    // output, so changing them changes the content of each text and binary file.
    std::uint64_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }

private:
    // Set before the constructor body runs, so the seed is mixed into this value. A state of zero
    // would stay zero through each step of next().
    std::uint64_t m_state = 0xCBF29CE484222325ULL;
};

// Writes a heading with the path, then numbered settings with pseudo-random values until the size
// is reached. The same path and size give the same text.
std::string made_up_text(std::string_view path, std::uint64_t size)
{
    Random random(path);
    std::string text = "# Made-up content for the Solvane Roleplay local development stack: " + std::string(path) + "\r\n";
    const std::string stem = fs::path(path).stem().string();
    for (unsigned line = 1; text.size() < size; ++line) {
        text += "slv_" + stem + "_" + std::to_string(line) + " = " + std::to_string(random.next() % 100000) + "\r\n";
    }
    // The loop adds whole lines and usually overshoots, so the last line may be cut anywhere, even
    // inside its line ending. A size below the heading's length cuts the heading.
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Filler that compresses about as well as game textures do, behind a short header that says
// what the file is.
std::string made_up_binary(std::string_view path, std::uint64_t size, std::string header)
{
    Random random(path);
    std::string data = std::move(header);
    data.reserve(static_cast<std::size_t>(size));
    // Each 64-bit number yields up to eight characters, lowest byte first. The inner loop tests
    // the size too, so the data stops at exactly the size asked for.
    while (data.size() < size) {
        std::uint64_t bits = random.next();
        for (int i = 0; i < 8 && data.size() < size; ++i, bits >>= 8) {
            // Maps a byte to one of 40 characters from '0' to 'W': 255 % 40 is 15, which gives
            // '?'. Forty symbols carry a little over five bits per byte, which leaves deflate
            // something to save.
            data.push_back(static_cast<char>('0' + (bits & 0xFF) % 40));
        }
    }
    // Changes the length only when the header alone is longer than the size, in which case the
    // header is cut.
    data.resize(static_cast<std::size_t>(size));
    return data;
}

// The resize both pads and cuts. cleo/MemFix.cs, at 18 bytes, holds just "SLV-DEMO cleo/MemF" and
// no zeros at all.
std::string made_up_zeros(std::string_view path, std::uint64_t size)
{
    std::string data
        = "SLV-DEMO " + std::string(path) + "\nMade-up content for the local development stack.\n";
    data.resize(static_cast<std::size_t>(size), '\0');
    return data;
}

std::string content_of(const DemoFile& file)
{
    switch (file.style) {
    case Style::text:
        return made_up_text(file.path, file.size);
    case Style::plugin:
        // Zeros after the header: only the name and size matter to the rules, and zeros keep
        // the package small.
        return made_up_zeros(file.path, file.size);
    // Leaves the switch for the return below it, so the function ends in a return whatever the
    // value of style.
    case Style::binary:
        break;
    }
    return made_up_binary(file.path, file.size,
                          "SLV-DEMO " + std::string(file.path) + "\nMade-up content for the local development stack.\n");
}

// Creates the parent folders first, so callers can write nested paths in any order. The content
// goes out byte for byte, and an error names the path along with the cause.
Result<void> write(const fs::path& path, std::string_view content)
{
    if (auto made = platform::create_directories(path.parent_path()); !made) {
        return fail("cannot create " + path.parent_path().string() + ": " + made.error());
    }
    if (auto written = platform::write_file_atomic(path, content); !written) {
        return fail("cannot write " + path.string() + ": " + written.error());
    }
    return {};
}

Result<void> build_tree(const fs::path& tree)
{
    // Everything is written to a sibling folder and moved into place at the end.
    // ensure_demo_package takes the mere presence of the tree folder as proof that it is complete,
    // so a half-built tree must not carry that name.
    const fs::path partial = tree.parent_path() / "tree.partial";
    // Leftovers of an interrupted run would otherwise stay in the new tree and be zipped with it.
    if (auto removed = platform::remove_tree(partial); !removed) {
        return fail("cannot remove " + partial.string() + ": " + removed.error());
    }
    std::uint64_t custom_total = 0;
    for (const auto& file : custom_saa2_files) {
        custom_total += file.size;
        if (auto r = write(partial / file.path, content_of(file)); !r) {
            return r;
        }
    }
    // The listed files add up to 8128512 bytes, so this one gets 10469934 - 8128512 = 2341422. The
    // subtraction is unsigned: the listed sizes must stay below the total, or it wraps to a huge
    // number.
    const DemoFile last{custom_saa2_last_file, custom_saa2_total_size - custom_total, Style::binary};
    if (auto r = write(partial / last.path, content_of(last)); !r) {
        return r;
    }
    for (const auto& file : other_files) {
        if (auto r = write(partial / file.path, content_of(file)); !r) {
            return r;
        }
    }
    if (auto r = write(partial / "README-DEMO.txt", readme_text); !r) {
        return r;
    }
    for (const auto& [built, name] : stand_in_programs) {
        const fs::path from = fs::path(SLV_DEVSTACK_STAND_IN_DIR) / built;
        auto program = platform::read_file(from);
        if (!program) {
            return fail("cannot read the stand-in " + from.string() + ": " + program.error());
        }
        if (auto r = write(partial / name, *program); !r) {
            return r;
        }
    }
    // The old tree goes only once the new one is complete. If the run stops between this removal
    // and the move, no tree is left, and the next ensure_demo_package builds one.
    if (auto removed = platform::remove_tree(tree); !removed) {
        return fail("cannot remove " + tree.string() + ": " + removed.error());
    }
    if (auto moved = platform::move_replace(partial, tree); !moved) {
        return fail("cannot move " + partial.string() + " to " + tree.string() + ": " + moved.error());
    }
    return {};
}

// Reads the number back out of a version text: "demo-12\n" gives 12. Zero stands for no usable
// number, as for "demo-", "demo-3a", another prefix or a number too large for unsigned.
unsigned publication_of(std::string_view version)
{
    version = trim_unicode(version);
    unsigned n = 0;
    if (!version.starts_with(version_prefix)) {
        return 0;
    }
    version.remove_prefix(version_prefix.size());
    const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), n);
    // Both tests are needed: from_chars reports overflow and missing digits through ec, but stops
    // without error at the 'a' of "3a", which only the end pointer reveals.
    return ec == std::errc() && end == version.data() + version.size() ? n : 0;
}

// The tree's files in name order, each folder's files where its name sorts, so every run zips
// the same archive.
bool list_tree(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec)
{
    std::vector<fs::path> entries;
    // The error_code forms are used so that a folder that can't be read ends in a returned error,
    // not an exception.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        return false;
    }
    // Directory iteration has no specified order, so without the sort the order of archive entries
    // could differ between runs and machines.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (fs::is_directory(entry, ec)) {
            if (!list_tree(root, entry, out, ec)) {
                return false;
            }
        } else {
            // Relative to the root, not to the folder being listed, so deeper files keep their
            // whole path, as in cleo/skybox/SkyBoX.cs. Folders are not listed themselves, so an
            // empty one leaves no trace in the archive.
            out.push_back(entry.lexically_relative(root));
        }
    }
    return true;
}

Result<void> zip_tree(const fs::path& tree, const fs::path& zip_path)
{
    std::vector<fs::path> names;
    std::error_code ec;
    if (!list_tree(tree, tree, names, ec)) {
        return fail("cannot list " + tree.string() + ": " + ec.message());
    }
    auto writer = ZipWriter::create_file(zip_path);
    if (!writer) {
        return fail("cannot create " + zip_path.string() + ": " + writer.error());
    }
    // The size is given to the writer up front and the callback then fills each piece it is
    // handed, so files are streamed and not loaded whole.
    for (const auto& name : names) {
        const fs::path path = tree / name;
        std::ifstream in(path, std::ios::binary);
        const auto size = fs::file_size(path, ec);
        if (!in || ec) {
            return fail("cannot read " + path.string());
        }
        // The callback returns nothing, so a short read is remembered here and checked after the
        // call. Once false it stays false, even if later pieces read in full.
        bool read_ok = true;
        auto added = writer->add_generated(name.generic_string(), size, [&](std::span<char> piece) {
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            read_ok = read_ok && static_cast<std::size_t>(in.gcount()) == piece.size();
        });
        if (!added || !read_ok) {
            return fail("cannot add " + name.generic_string() + " to the package" + (added ? "" : ": " + added.error()));
        }
    }
    if (auto finished = writer->finish(); !finished) {
        return fail("cannot finish " + zip_path.string() + ": " + finished.error());
    }
    return {};
}

// "1,234,567", as a maintainer would write the figure by hand.
std::string grouped_digits(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, counting it, are a multiple of three.
        // For 1660215 that happens at i = 1 (six left) and i = 4 (three left), giving 1,660,215.
        // The i > 0 test keeps "123456" from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// Zips the tree as it is, writes the client library and the ModLoader figure beside it and, last,
// the version text.
Result<void> publish_tree(const PackageFiles& files, const std::string& version, const std::string& channel)
{
    // Has to come before zipping, so that the package contains the version it is published as.
    if (auto r = write(files.tree_dir / version_in_tree, version + "\r\n"); !r) {
        return r;
    }
    if (auto made = platform::create_directories(files.package_zip.parent_path()); !made) {
        return fail("cannot create " + files.package_zip.parent_path().string() + ": " + made.error());
    }
    // Zipped under another name in the same folder and then moved, so a failure while zipping
    // leaves the previous package in place.
    const fs::path partial = files.package_zip.parent_path() / "gtasa.zip.partial";
    if (auto zipped = zip_tree(files.tree_dir, partial); !zipped) {
        return zipped;
    }
    if (auto moved = platform::move_replace(partial, files.package_zip); !moved) {
        return fail("cannot write " + files.package_zip.string() + ": " + moved.error());
    }
    // Taken from the tree and not from the build folder, so the library published on its own is
    // the one that went into the zip.
    auto library = platform::read_file(files.tree_dir / "samp.dll");
    if (!library) {
        return fail("cannot read the demo samp.dll: " + library.error());
    }
    if (auto r = write(files.samp_dll, *library); !r) {
        return r;
    }
    // The figure is what the launcher will compute on the unpacked folder, by the same code.
    auto pack_size = folder_total_size(files.tree_dir / pack_folder);
    if (!pack_size) {
        return fail("cannot measure the demo ModLoader pack: " + pack_size.error());
    }
    const std::string figure = "# SLV Mod pack size\n# Total of modloader/SLV Mod in the demo package\n"
        + grouped_digits(*pack_size) + " bytes\n";
    if (auto r = write(files.modloader_file, figure); !r) {
        return r;
    }
    // Comes after the zip and the library are in place, because the manifest is made from those
    // published files. The release number is the one inside the version text, so the two can't
    // drift apart.
    if (auto r = sign_release(files, version, publication_of(version), channel); !r) {
        return r;
    }
    return write(files.version_file, version + "\n");
}

// The stack's signing key, made on first start; the local deployment reads its public half.
Result<MinisignSecretKey> release_key(const PackageFiles& files)
{
    // If either half is missing, both are made anew, since a new half would not match the old one.
    // Releases signed with the earlier pair then fail release_signed and are signed again.
    if (!platform::is_regular_file(files.secret_key) || !platform::is_regular_file(files.public_key)) {
        auto pair = make_minisign_key_pair();
        if (!pair) {
            return fail(pair.error());
        }
        // Calls the platform function directly because write() has no way to limit who may read
        // the file. If the run stops before the public key is written, the next call replaces both
        // halves.
        if (auto r = platform::write_file_atomic(files.secret_key, pair->secret_key, platform::FileReaders::owner_only);
            !r) {
            return fail("cannot write " + files.secret_key.string() + ": " + r.error());
        }
        if (auto r = write(files.public_key, pair->public_key); !r) {
            return fail(r.error());
        }
    }
    // Read back from disk even when just made, so new and existing keys take the same path through
    // the parser.
    auto text = platform::read_file(files.secret_key);
    if (!text) {
        return fail("cannot read " + files.secret_key.string() + ": " + text.error());
    }
    return parse_minisign_secret_key(*text);
}

// Whether the published release is signed by the stack's current key for `channel` (a state
// folder from before signing, whose key was deleted or whose port changed, is signed again).
bool release_signed(const PackageFiles& files, const std::string& channel)
{
    const auto key_text = platform::read_file(files.public_key);
    const auto manifest = platform::read_file(files.release_manifest);
    const auto signature = platform::read_file(files.release_signature);
    // A missing or unreadable file counts as not signed, which makes ensure_demo_package sign
    // again instead of failing.
    if (!key_text || !manifest || !signature) {
        return false;
    }
    const auto key = parse_minisign_public_key(*key_text);
    if (!key) {
        return false;
    }
    const auto release = verify_release(*key, *manifest, *signature);
    return release && release->manifest.channel == channel;
}

// The launcher section of the recorded launcher, described from its published files.
Result<LauncherRelease> recorded_launcher(const PackageFiles& files)
{
    auto text = platform::read_file(files.launcher_record);
    if (!text) {
        return fail("cannot read " + files.launcher_record.string() + ": " + text.error());
    }
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so is caught by the check below.
    const Json record = Json::parse(*text, nullptr, false);
    if (!record.is_object()) {
        return fail(files.launcher_record.string() + " is not a launcher record");
    }
    // The record stores bare file names, which are resolved against the published folder. A
    // missing key reads as an empty name and is passed on as no file for that system.
    const fs::path published = files.release_manifest.parent_path();
    const auto file = [&](const char* key) -> std::optional<fs::path> {
        const std::string name = record.value(key, std::string());
        return name.empty() ? std::nullopt : std::optional<fs::path>(published / name);
    };
    return describe_launcher(
        record.value("version", std::string()), record.value("lowest_version", std::string()), file("windows"), file("debian"));
}

} // namespace

// The order is copy, check, record. A launcher refused by the check leaves the earlier record in
// force, though its files are already copied. Nothing is signed here, so a release already
// published keeps its manifest until the next signing.
Result<void> set_stack_launcher(const fs::path& state_dir, const StackLauncher& launcher)
{
    const PackageFiles files = PackageFiles::in(state_dir);
    const fs::path published = files.release_manifest.parent_path();
    Json record{{"version", launcher.version}, {"lowest_version", launcher.lowest_version}};
    // The pairs hold pointers so that the paths are not copied into the list. A system without a
    // file gets no key in the record.
    for (const auto& [key, source] : {std::pair{"windows", &launcher.windows_installer},
             std::pair{"debian", &launcher.debian_package}}) {
        if (source->empty()) {
            continue;
        }
        auto bytes = platform::read_file(*source);
        if (!bytes) {
            return fail("cannot read " + source->string() + ": " + bytes.error());
        }
        if (auto r = write(published / source->filename(), *bytes); !r) {
            return r;
        }
        record[key] = source->filename().string();
    }
    // Checked now, as the next signing would: a version that is none, or no file, is refused here.
    const auto published_copy = [&](const fs::path& source) {
        return source.empty() ? std::nullopt : std::optional<fs::path>(published / source.filename());
    };
    if (auto described = describe_launcher(launcher.version, launcher.lowest_version,
            published_copy(launcher.windows_installer), published_copy(launcher.debian_package));
        !described) {
        return fail(described.error());
    }
    // From here on the record exists, and sign_release adds a launcher section whenever it does.
    return write(files.launcher_record, record.dump(2) + "\n");
}

std::string stack_release_channel(std::uint16_t update_port)
{
    return release_channel("127.0.0.1:" + std::to_string(update_port));
}

// The package and the library must already be published, as the manifest is described from them.
// It can run on its own to renew a signature without zipping again.
Result<void> sign_release(
    const PackageFiles& files, const std::string& version, std::uint64_t release, const std::string& channel)
{
    auto key = release_key(files);
    if (!key) {
        return fail(key.error());
    }
    auto manifest = describe_release(files.package_zip, files.samp_dll, version, release, channel);
    if (!manifest) {
        return fail(manifest.error());
    }
    // Without a record the manifest simply has no launcher section. A record that exists but can't
    // be used fails the signing, so the launcher is not dropped silently.
    if (platform::is_regular_file(files.launcher_record)) {
        auto launcher = recorded_launcher(files);
        if (!launcher) {
            return fail(launcher.error());
        }
        manifest->launcher = std::move(*launcher);
    }
    // The text is kept because the signature must cover exactly the bytes written. If the run
    // stops between the two writes, the old signature does not match the new manifest and the next
    // start signs again.
    const std::string text = release_manifest_text(*manifest);
    if (auto r = write(files.release_manifest, text); !r) {
        return r;
    }
    return write(files.release_signature,
        minisign_sign(*key, text, "devstack release " + std::to_string(release) + "\tfile:release.json\thashed"));
}

// The values are matched to the fields of PackageFiles by position, and they are all paths, so a
// swapped pair would still compile. Keep both in the same order. The keys and the launcher record
// lie outside the published folder.
PackageFiles PackageFiles::in(const fs::path& state_dir)
{
    const fs::path package = state_dir / "package";
    const fs::path published = package / "published";
    return {package / "tree", published / "version_gta.txt", published / "gtasa.zip", published / "samp.dll",
            published / "modloader.txt", published / "release.json", published / "release.json.minisig",
            state_dir / "release.pub", state_dir / "release.key", package / "launcher.json"};
}

// The inverse of publication_of for numbers above zero: 7 becomes "demo-7" and reads back as 7.
std::string demo_version(unsigned publication)
{
    return std::string(version_prefix) + std::to_string(publication);
}

// True when the tree carries the stand-in programs of this build. A state folder made by an older
// build holds older programs, which the launcher would install and start.
bool stand_ins_current(const fs::path& tree)
{
    for (const auto& [built, name] : stand_in_programs) {
        const auto expected = platform::read_file(fs::path(SLV_DEVSTACK_STAND_IN_DIR) / built);
        const auto present = platform::read_file(tree / name);
        // An unreadable file on either side counts as out of date. If it is the build's own copy
        // that is missing, the rebuild this triggers fails with an error naming it.
        if (!expected || !present || *expected != *present) {
            return false;
        }
    }
    return true;
}

Result<PackageOutcome> ensure_demo_package(const fs::path& state_dir, const std::string& channel)
{
    const PackageFiles files = PackageFiles::in(state_dir);
    // Only an existing tree can be stale; a missing one is handled further down.
    const bool stale = platform::is_directory(files.tree_dir) && !stand_ins_current(files.tree_dir);
    if (stale) {
        if (auto built = build_tree(files.tree_dir); !built) {
            return fail(built.error());
        }
    }
    // Looked up after the rebuild above, so a stale tree that was just replaced counts as ready
    // and is not built twice.
    const bool tree_ready = platform::is_directory(files.tree_dir);
    bool published = tree_ready && !stale;
    // The manifest and its signature are left out of this list on purpose: when only they are
    // missing, signing again below is enough and the zip stays as it is.
    for (const auto& path : {files.version_file, files.package_zip, files.samp_dll, files.modloader_file}) {
        published = published && platform::is_regular_file(path);
    }
    if (published && !release_signed(files, channel)) {
        auto version = platform::read_file(files.version_file);
        if (!version) {
            return fail("cannot read " + files.version_file.string() + ": " + version.error());
        }
        // Keeps the version and its number, so launchers see the same release under a fresh
        // signature. The outcome is still reused.
        if (auto r = sign_release(files, std::string(trim_unicode(*version)), publication_of(*version), channel);
            !r) {
            return fail(r.error());
        }
    }
    if (published) {
        return PackageOutcome::reused;
    }
    if (!tree_ready) {
        if (auto built = build_tree(files.tree_dir); !built) {
            return fail(built.error());
        }
    }
    // Applies when the version file is missing or holds no usable number. Otherwise "demo-4" stays
    // 4 when only published files or the tree were missing, and becomes 5 when the tree was stale.
    unsigned publication = 1;
    if (auto current = platform::read_file(files.version_file); current && publication_of(*current) > 0) {
        // New programs make a new version, so launchers that installed the old ones update.
        publication = publication_of(*current) + (stale ? 1U : 0U);
    }
    if (auto r = publish_tree(files, demo_version(publication), channel); !r) {
        return fail(r.error());
    }
    return PackageOutcome::created;
}

Result<std::string> publish_demo_package(const fs::path& state_dir, const std::string& channel)
{
    const PackageFiles files = PackageFiles::in(state_dir);
    // Guarantees a tree to zip. On an empty state folder this already publishes demo-1, so the
    // call as a whole ends at demo-2.
    if (auto ensured = ensure_demo_package(state_dir, channel); !ensured) {
        return fail(ensured.error());
    }
    unsigned current = 0;
    if (auto text = platform::read_file(files.version_file); text) {
        current = publication_of(*text);
    }
    // Read after the step above, which may itself have raised the number. An unreadable version
    // file leaves current at 0 and gives demo-1.
    std::string version = demo_version(current + 1);
    if (auto r = publish_tree(files, version, channel); !r) {
        return fail(r.error());
    }
    return version;
}

} // namespace slv::devstack
