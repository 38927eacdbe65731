// slv-admin: the community maintainers' tool. Each command runs the launcher's own code path and
// prints what the launcher would make of it, so a maintainer can check a server or a package
// before players meet it:
//   population UPDATE-HOST   the player count the launcher would show, or its error text
//   extract PACKAGE FOLDER   the launcher's extraction of a game package, with its error texts
//   modloader-size FOLDER    the figure to publish in modloader.txt for an "SLV Mod" folder
//   validate FOLDER          the launcher's verdict on a game folder: "OK" or the player's message
//   validate-package PACKAGE the same verdict on a package, unpacked as the launcher unpacks it
//   diff OLD NEW             what a player with OLD downloads to reach NEW
//   keygen, sign, verify     the community's release key and signatures, in minisign's format
//   release FOLDER           the signed release's manifest of a package and client library
//   apt-repo FOLDER DEB...   the signed apt repository Debian players' systems update the launcher from
// Output is plain; the exit status is 0 on success, 1 on a failure, 2 on a usage mistake.
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "admin/apt_repository.h"
#include "admin/release_tools.h"
#include "core/deployment_settings.h"
#include "core/text.h"
#include "install/delta_plan.h"
#include "install/game_package.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "status/samp_query.h"
#include "validate/folder_policy.h"
#include "validate/folder_size.h"
#include "validate/modloader_pack.h"

namespace {

using namespace slv;

// Printed as it stands by help (to standard output) and after each usage mistake (to standard
// error), so a change to a command's options has to be made here as well as in its parsing loop.
// The raw literal ends at the first closing parenthesis directly followed by a double quote; that
// pair must not appear inside the text.
constexpr const char* usage = R"(usage: slv-admin COMMAND ARGUMENTS

  population UPDATE-HOST [--ca FILE]
      the player count the launcher would show ("players / slots"), asking the game server that
      UPDATE-HOST's ipdanport.txt names. UPDATE-HOST is host[:port] of an update server over
      HTTPS. FILE is a CA certificate to trust beside the system's; by default the one of the
      deployment this tool was built with, if it names one (the local stack's, for a default build).
  extract PACKAGE FOLDER
      unpacks a game package (gtasa.zip) into FOLDER exactly as the launcher does.
  modloader-size FOLDER
      the number to publish in modloader.txt for FOLDER (the "SLV Mod" folder of the package).
  validate FOLDER [--modloader-size N | --update-host UPDATE-HOST [--ca FILE]]
      checks the game folder FOLDER ("Game Files") by the community's folder rules, as the
      launcher does before it starts the game, and prints "OK" or the message the player would
      get (exit status 1). The ModLoader pack is compared with N, or with the modloader.txt of
      UPDATE-HOST (by default the update server of the deployment this tool was built with).
  validate-package PACKAGE [--modloader-size N | --update-host UPDATE-HOST [--ca FILE]]
      unpacks PACKAGE as the launcher does into a temporary folder, checks it as validate does
      and deletes the folder again: a package to check before it is published.
  diff OLD.zip NEW.zip
      how many bytes a player who has OLD installed downloads to reach NEW: the package's
      directory, then only the entries that changed. A player without a complete earlier install
      downloads the whole package.
  keygen -p PUBLIC.pub -s SECRET.key
      makes the community's release key pair in minisign's format, the secret key without a
      password (as `minisign -G -W`; give it one with `minisign -C -s SECRET.key`). The base64
      line of PUBLIC.pub goes into the deployment file as release_public_key. Never overwrites.
  sign -s SECRET.key [-t COMMENT] FILE...
      writes FILE.minisig for each FILE, as `minisign -S` does. For a key with a password the
      password is read from the first line of standard input.
  verify -p PUBLIC.pub FILE [-x SIGNATURE]
      checks FILE.minisig (or SIGNATURE) against the public key, as `minisign -V` does, and
      prints the trusted comment.
  release FOLDER --update-host UPDATE-HOST (--public-key PUBLIC.pub | --release N)
  release PACKAGE.zip --samp-dll FILE --version TEXT --update-host UPDATE-HOST
          (--public-key PUBLIC.pub | --release N) [-o MANIFEST]
          [--launcher-version X.Y.Z [--launcher-windows SETUP.exe] [--launcher-debian PACKAGE.deb]
           [--lowest-launcher-version X.Y.Z]]
      writes the release manifest ("release.json") that the launcher checks the game against:
      the published version, the package's and every entry's size and SHA-256, the client
      library's, the channel and the release number N. The channel is the update server the
      release is for, UPDATE-HOST as the deployment's update_host names it: launchers of another
      update server refuse it. With --public-key, the release already at MANIFEST (with
      MANIFEST.minisig beside it) must verify with that key and be of the same channel, and the
      new one is numbered one more, or N when given, which must then be higher; a first release
      takes --release N. FOLDER is the update server's folder with version_gta.txt, gtasa.zip
      and samp.dll; the manifest is written into it. Sign it afterwards: `slv-admin sign -s
      SECRET.key FOLDER/release.json` (or `minisign -S`, whose default prehashed signature is the
      only kind the launcher takes) and publish both files beside the package.
      With --launcher-version the release also names the community's current launcher: for each
      of its files given (published beside the package under the same name), the size and
      SHA-256, and the lowest launcher version still allowed to play (every one when not
      given). Launchers below it refuse PLAY; Debian launchers below the current version say
      that their update is waiting in the system's updates.
  apt-repo FOLDER --key KEY-ID [--gnupg-home DIR] [--suite SUITE] [--component COMPONENT]
           PACKAGE.deb...
      publishes the Debian packages in the apt repository at FOLDER (made when missing), from
      which the launcher's package updates itself: copies them into FOLDER/pool/COMPONENT, indexes
      every package there in dists/SUITE/COMPONENT/binary-amd64/Packages (apt-ftparchive, of
      apt-utils) and signs dists/SUITE/Release with gpg as InRelease and Release.gpg. KEY-ID names
      the community's OpenPGP key in the GnuPG home DIR (gpg's default when not given), whose
      public key is the deployment's apt_key_file; a password comes through gpg's own agent.
      SUITE is "stable" and COMPONENT "main" unless given, as the deployment's apt_suite and
      apt_component name them. A version once published never changes: a package of the same
      name with other content is refused. Publish FOLDER at the deployment's apt_repository.
)";

// Returns the exit status itself, so a command can end with "return usage_mistake(...)" and main
// passes the 2 on. The message goes in as a %s argument rather than as the format, because it
// often quotes what the user typed and may hold percent signs.
int usage_mistake(const std::string& what)
{
    std::fprintf(stderr, "slv-admin: %s\n\n%s", what.c_str(), usage);
    return 2;
}

// Counterpart of usage_mistake for a well-formed command that could not be carried out: the reason
// alone, without the usage text, and status 1.
int failed(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

// Starts from the built-in deployment and overrides just the host and, on request, the CA file, so
// the other settings stay those the tool was built with. The args of each command leave out the
// command name: args[0] is already the host.
int population(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return usage_mistake("population needs the update server's host");
    }
    DeploymentSettings settings = builtin_deployment();
    settings.update_host = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The test for a following argument comes before the value is read. A --ca in last place
        // therefore falls through to the else branch and is reported as unexpected instead of
        // reading past the end. The other commands parse their options by the same pattern.
        if (args[i] == "--ca" && i + 1 < args.size()) {
            settings.extra_ca_file = args[++i];
        } else {
            return usage_mistake("unexpected argument '" + args[i] + "'");
        }
    }
    // A CA file named by the deployment exists only where the local stack has run.
    if (!settings.extra_ca_file.empty() && !platform::is_regular_file(settings.extra_ca_file)) {
        return failed("the CA certificate " + settings.extra_ca_file
            + " does not exist (start the local stack, or name another with --ca)");
    }
    auto counts = get_samp_server_population(settings);
    if (!counts) {
        return failed(counts.error());
    }
    // The casts give printf the exact type %u expects, whatever integer type the two counts have.
    // With 37 players and 500 slots the line reads "37 / 500".
    std::printf(
        "%u / %u\n", static_cast<unsigned>(counts->players), static_cast<unsigned>(counts->max_players));
    return 0;
}

int extract(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        return usage_mistake("extract needs PACKAGE and FOLDER");
    }
    if (auto done = extract_game_package(args[0], args[1]); !done) {
        return failed(done.error());
    }
    // Reached after a complete extraction only; the error path has already returned the launcher's
    // text on standard error, so standard output carries nothing but success.
    std::printf("extracted %s into %s\n", args[0].c_str(), args[1].c_str());
    return 0;
}

int modloader_size(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return usage_mistake("modloader-size needs FOLDER");
    }
    // The launcher counts a missing pack as 0; for a maintainer that is a typing mistake.
    if (!platform::is_directory(args[0])) {
        return failed(args[0] + " is not a folder");
    }
    auto total = folder_total_size(args[0]);
    if (!total) {
        return failed(total.error());
    }
    // Prints the bare number and a newline, because the line is meant to be published as it is.
    // The cast matches %llu on platforms where the 64-bit type is unsigned long.
    std::printf("%llu\n", static_cast<unsigned long long>(*total));
    return 0;
}

// Where the ModLoader figure comes from for validate and validate-package.
struct FigureSource {
    // Set by --modloader-size alone. When present it decides the comparison and judge_folder does
    // not look at the settings; zero is a valid figure, which is why this is an optional and not a
    // number with a special value.
    std::optional<std::uint64_t> figure;
    // Prefilled from the built-in deployment, so validate works without any option. It also means
    // that a non-empty update_host does not show that the user gave one.
    DeploymentSettings settings = builtin_deployment();
};

// Reads the options after the folder or package; a usage text when they are wrong.
std::optional<std::string> read_figure_options(const std::vector<std::string>& args, FigureSource& source)
{
    // Remembers that --update-host was typed, since the prefilled settings cannot tell. The
    // conflict with --modloader-size is judged after the loop, which makes the order of the two
    // options irrelevant.
    bool host_given = false;
    // Starts at 1 because args[0] is the folder or package. Both callers have already refused an
    // empty list.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--modloader-size" && has_value) {
            const std::string& text = args[++i];
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // Both conditions are needed. from_chars stops quietly at the first character that is
            // no digit, so "12x" yields 12 without an error and is caught by the end pointer.
            // Empty text, "-5" and a number too large for 64 bits are caught by the error code.
            if (ec != std::errc() || end != text.data() + text.size()) {
                return "--modloader-size needs a whole number of bytes, not '" + text + "'";
            }
            source.figure = n;
        } else if (args[i] == "--update-host" && has_value) {
            source.settings.update_host = args[++i];
            host_given = true;
        } else if (args[i] == "--ca" && has_value) {
            source.settings.extra_ca_file = args[++i];
        } else {
            return "unexpected argument '" + args[i] + "'";
        }
    }
    // A fixed figure and a server to fetch one from contradict each other, so neither silently
    // wins.
    if (source.figure && host_given) {
        return "give either --modloader-size or --update-host, not both";
    }
    return std::nullopt;
}

// Shared last step of validate and validate_package. The verdict is this command's result and not
// a failure of the tool, so the player's message goes to standard output, like "OK", and the exit
// status tells the two apart.
int judge_folder(const std::string& folder, const FigureSource& source)
{
    // Chooses the origin of the expected ModLoader size. With a figure, the cache is built around
    // a function that returns it; the lambda holds its own copy, so it does not depend on source.
    // Without one, the cache is built from the deployment settings.
    ModLoaderSizeCache cache = source.figure
        ? ModLoaderSizeCache([n = *source.figure]() -> Result<std::uint64_t> { return n; })
        : ModLoaderSizeCache(source.settings);
    if (auto verdict = validate_game_folder(folder, cache); !verdict) {
        std::printf("%s\n", verdict.error().c_str());
        return 1;
    }
    std::printf("OK\n");
    return 0;
}

int validate(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return usage_mistake("validate needs FOLDER");
    }
    FigureSource source;
    // The sense is the reverse of the Result checks elsewhere: a value here is the text of a
    // mistake, and an empty optional means the options were read.
    if (auto mistake = read_figure_options(args, source)) {
        return usage_mistake(*mistake);
    }
    // The launcher would report a missing folder as a missing CustomSAA2; for a maintainer it
    // is a typing mistake.
    if (!platform::is_directory(args[0])) {
        return failed(args[0] + " is not a folder");
    }
    return judge_folder(args[0], source);
}

// Combines extract and validate over a throwaway folder. The arguments are checked in full before
// that folder is made, so a usage mistake leaves nothing behind on disk.
int validate_package(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return usage_mistake("validate-package needs PACKAGE");
    }
    FigureSource source;
    if (auto mistake = read_figure_options(args, source)) {
        return usage_mistake(*mistake);
    }
    // A uniquely named folder per run keeps two checks running at once from unpacking into each
    // other.
    auto work = platform::make_unique_folder(platform::temp_dir(), "slv-admin-");
    if (!work) {
        return failed("cannot make a temporary folder: " + work.error());
    }
    const std::filesystem::path game_dir = *work / "Game Files";
    // Starts as failure so that a failed extraction needs no return of its own: both branches go
    // on to the removal below. An early return added between here and there would leave the
    // unpacked package in the temporary folder.
    int status = 1;
    if (auto done = extract_game_package(args[0], game_dir); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
    } else {
        status = judge_folder(game_dir.string(), source);
    }
    (void)platform::remove_tree(*work);
    return status;
}

// Compares two local archives and downloads nothing. The installed state is represented by the OLD
// package, and update_cost works out what would have to be fetched from the differences between
// the two.
int diff(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        return usage_mistake("diff needs OLD.zip and NEW.zip");
    }
    // The errors of both archives are prefixed with the file name, since the reason alone would
    // not say which of the two could not be opened.
    auto installed = ZipArchive::open(fs::path(args[0]));
    if (!installed) {
        return failed(args[0] + ": " + installed.error());
    }
    auto published = ZipArchive::open(fs::path(args[1]));
    if (!published) {
        return failed(args[1] + ": " + published.error());
    }
    std::error_code ec;
    // The overload with an error code reports a failure through ec instead of throwing; nothing in
    // this tool catches exceptions.
    const std::uint64_t size = fs::file_size(args[1], ec);
    if (ec) {
        return failed(args[1] + ": " + ec.message());
    }
    const UpdateCost cost = update_cost(*installed, *published, size);
    // The share is measured against the whole NEW package: 250 bytes to fetch of a 1000-byte
    // package prints 25.0. The test for zero avoids a division by zero.
    const double share = size == 0 ? 0.0 : 100.0 * static_cast<double>(cost.total()) / static_cast<double>(size);
    std::printf("download: %llu bytes (%.1f %% of the %llu-byte package)\n", static_cast<unsigned long long>(cost.total()),
        share, static_cast<unsigned long long>(size));
    std::printf("directory: %llu bytes\n", static_cast<unsigned long long>(cost.directory_bytes));
    std::printf("entries: %llu bytes for %zu of %zu entries\n", static_cast<unsigned long long>(cost.entry_bytes),
        cost.fetched_entries, cost.entries);
    return 0;
}

// Writes a new file, never replacing one: a key pair overwritten by mistake cannot be got back.
Result<void> write_new_file(const fs::path& path, const std::string& content, platform::FileReaders readers)
{
    // Asked before the write, because the atomic write that follows takes no instruction to spare
    // an existing file. Replacing a secret key would make it impossible to sign for launchers that
    // trust the old public key.
    if (platform::path_exists(path)) {
        return fail(path.string() + " already exists");
    }
    return platform::write_file_atomic(path, content, readers);
}

// Generates the pair in memory and then writes two files. Both paths must be known before anything
// is generated, and neither has a default, so the maintainer decides where the secret key lies.
int keygen(const std::vector<std::string>& args)
{
    std::string public_file;
    std::string secret_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-p" && i + 1 < args.size()) {
            public_file = args[++i];
        } else if (args[i] == "-s" && i + 1 < args.size()) {
            secret_file = args[++i];
        } else {
            return usage_mistake("keygen: unexpected argument '" + args[i] + "'");
        }
    }
    if (public_file.empty() || secret_file.empty()) {
        return usage_mistake("keygen needs -p PUBLIC.pub and -s SECRET.key");
    }
    auto pair = make_minisign_key_pair();
    if (!pair) {
        return failed(pair.error());
    }
    // The secret key goes first and readable by its owner alone. If this write is refused, for
    // example because the file exists, the command ends before a public key without its secret
    // half is written.
    if (auto ok = write_new_file(secret_file, pair->secret_key, platform::FileReaders::owner_only); !ok) {
        return failed(ok.error());
    }
    if (auto ok = write_new_file(public_file, pair->public_key, platform::FileReaders::everyone); !ok) {
        return failed(ok.error());
    }
    // The public key text starts with a comment line, so the part after the first line break is
    // the base64 line to paste into the deployment file; trimming takes off its own line break.
    // Without any line break, npos + 1 wraps round to 0 and the whole text is printed. The
    // temporary string lives until printf has returned.
    std::printf("public key (release_public_key): %s\n",
        std::string(trim_unicode(pair->public_key.substr(pair->public_key.find('\n') + 1))).c_str());
    return 0;
}

// Reads and unlocks the key once, then signs the files one after the other. An error stops the
// loop with status 1, and signatures already written for earlier files stay in place.
int sign(const std::vector<std::string>& args)
{
    std::string secret_file;
    std::optional<std::string> comment;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-s" && i + 1 < args.size()) {
            secret_file = args[++i];
        } else if (args[i] == "-t" && i + 1 < args.size()) {
            // Kept as an optional so that a comment given as empty text differs from no comment at
            // all; only the latter gets the default built below.
            comment = args[++i];
        } else if (args[i].starts_with("-")) {
            return usage_mistake("sign: unexpected argument '" + args[i] + "'");
        } else {
            files.push_back(args[i]);
        }
    }
    if (secret_file.empty() || files.empty()) {
        return usage_mistake("sign needs -s SECRET.key and at least one FILE");
    }
    auto key_text = platform::read_file(secret_file);
    if (!key_text) {
        return failed(secret_file + ": " + key_text.error());
    }
    // Asks whether the key is encrypted before parsing it, so that standard input is read only
    // when a password is needed. A script with an unprotected key is not left waiting for input.
    auto encrypted = minisign_secret_key_encrypted(*key_text);
    if (!encrypted) {
        return failed(secret_file + ": " + encrypted.error());
    }
    std::string password;
    if (*encrypted) {
        // The prompt goes to standard error, which keeps standard output to the "signed" lines. At
        // the end of input getline leaves the password empty, and the parse below then decides.
        std::fputs("slv-admin: password for the secret key (read from standard input): ", stderr);
        std::getline(std::cin, password);
        std::fputs("\n", stderr);
    }
    auto key = parse_minisign_secret_key(*key_text, password);
    if (!key) {
        return failed(secret_file + ": " + key.error());
    }
    for (const std::string& file : files) {
        auto content = platform::read_file(file);
        if (!content) {
            return failed(file + ": " + content.error());
        }
        // minisign's own default comment, so both tools' signatures read alike.
        const std::string trusted = comment.value_or("timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:"
            + fs::path(file).filename().string() + "\thashed");
        // The signature format is made of lines, so a line break inside the comment would shift
        // what follows it. The test covers the default too, since a file name can itself contain a
        // line break.
        if (trusted.find_first_of("\r\n") != std::string::npos) {
            return usage_mistake("sign: the trusted comment must be one line");
        }
        if (auto ok = platform::write_file_atomic(file + ".minisig", minisign_sign(*key, *content, trusted)); !ok) {
            return failed(file + ".minisig: " + ok.error());
        }
        std::printf("signed %s: %s.minisig\n", file.c_str(), file.c_str());
    }
    return 0;
}

// Reads the three inputs, parses key and signature, and checks them together. Each stage returns
// on its first error, prefixed with the file at fault.
int verify(const std::vector<std::string>& args)
{
    std::string public_file;
    std::string file;
    std::string signature_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-p" && i + 1 < args.size()) {
            public_file = args[++i];
        } else if (args[i] == "-x" && i + 1 < args.size()) {
            // A second file name is refused through the test on file, since one call checks one
            // file. The signature has its own option and is not taken by position.
            signature_file = args[++i];
        } else if (args[i].starts_with("-") || !file.empty()) {
            return usage_mistake("verify: unexpected argument '" + args[i] + "'");
        } else {
            file = args[i];
        }
    }
    if (public_file.empty() || file.empty()) {
        return usage_mistake("verify needs -p PUBLIC.pub and a FILE");
    }
    if (signature_file.empty()) {
        signature_file = file + ".minisig";
    }
    // All three files are read before any error is looked at. If several are missing, the message
    // below names the first in the order public key, file, signature.
    auto key_text = platform::read_file(public_file);
    auto content = platform::read_file(file);
    auto signature_text = platform::read_file(signature_file);
    if (!key_text || !content || !signature_text) {
        return failed(!key_text ? public_file + ": " + key_text.error()
                : !content      ? file + ": " + content.error()
                                : signature_file + ": " + signature_text.error());
    }
    auto key = parse_minisign_public_key(*key_text);
    if (!key) {
        return failed(public_file + ": " + key.error());
    }
    auto signature = parse_minisign_signature(*signature_text);
    if (!signature) {
        return failed(signature_file + ": " + signature.error());
    }
    if (auto ok = verify_minisign(*key, *content, *signature); !ok) {
        return failed(file + ": " + ok.error());
    }
    // The trusted comment is covered by the signature and may be relied on only once verification
    // has succeeded, so it must not be printed any earlier.
    std::printf("Signature and comment signature verified\nTrusted comment: %s\n", signature->trusted_comment.c_str());
    return 0;
}

// Works in stages: options, then defaults from the folder, then the release number, then the
// description of package and launcher, and the manifest last. Nothing is written here before that
// final step, so a failure on the way leaves the manifest that is already published as it was.
int release(const std::vector<std::string>& args)
{
    std::string source;
    std::string library;
    // Optional rather than plain text, so that an empty --version still counts as given and is not
    // replaced from version_gta.txt.
    std::optional<std::string> version;
    // Holds the number asked for with --release until next_release_number has settled it; from
    // then on it holds the number that is published.
    std::optional<std::uint64_t> number;
    std::string output;
    std::string update_host;
    std::string public_key_file;
    std::string launcher_version;
    std::string lowest_launcher_version;
    std::optional<fs::path> launcher_windows;
    std::optional<fs::path> launcher_debian;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--launcher-version" && i + 1 < args.size()) {
            launcher_version = args[++i];
        } else if (args[i] == "--lowest-launcher-version" && i + 1 < args.size()) {
            lowest_launcher_version = args[++i];
        } else if (args[i] == "--launcher-windows" && i + 1 < args.size()) {
            launcher_windows = args[++i];
        } else if (args[i] == "--launcher-debian" && i + 1 < args.size()) {
            launcher_debian = args[++i];
        } else if (args[i] == "--update-host" && i + 1 < args.size()) {
            update_host = args[++i];
        } else if (args[i] == "--public-key" && i + 1 < args.size()) {
            public_key_file = args[++i];
        } else if (args[i] == "--samp-dll" && i + 1 < args.size()) {
            library = args[++i];
        } else if (args[i] == "--version" && i + 1 < args.size()) {
            version = args[++i];
        } else if (args[i] == "-o" && i + 1 < args.size()) {
            output = args[++i];
        } else if (args[i] == "--release" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // Accepts digits alone, to the end of the text: "7a", "-1" and a value beyond 64 bits
            // are usage mistakes. A number cut short without notice would end up in a signed
            // manifest.
            if (ec != std::errc() || end != text.data() + text.size()) {
                return usage_mistake("release: --release takes a whole number");
            }
            number = n;
        } else if (args[i].starts_with("-") || !source.empty()) {
            return usage_mistake("release: unexpected argument '" + args[i] + "'");
        } else {
            source = args[i];
        }
    }
    if (source.empty()) {
        return usage_mistake("release needs the update server's FOLDER or a PACKAGE.zip");
    }
    if (update_host.empty()) {
        return usage_mistake("release needs --update-host UPDATE-HOST, the update server it is for");
    }
    // One of the two is needed to number the release: a key to verify the earlier manifest and
    // count on from it, or a number for a first release. Giving both is allowed.
    if (public_key_file.empty() && !number) {
        return usage_mistake("release needs --public-key PUBLIC.pub or --release N");
    }
    fs::path package = source;
    // A folder supplies whatever the options left out. Values given explicitly win, so --samp-dll,
    // --version and -o also work together with a folder.
    if (platform::is_directory(source)) {
        package = fs::path(source) / "gtasa.zip";
        if (library.empty()) {
            library = (fs::path(source) / "samp.dll").string();
        }
        if (!version) {
            auto text = platform::read_file(fs::path(source) / "version_gta.txt");
            if (!text) {
                return failed(source + "/version_gta.txt: " + text.error());
            }
            version = *text;
        }
        if (output.empty()) {
            output = (fs::path(source) / "release.json").string();
        }
    } else if (library.empty() || !version) {
        // Any source that is not an existing folder is treated as a package, so a mistyped folder
        // name without these options ends here as well.
        return usage_mistake("release of a PACKAGE.zip needs --samp-dll FILE and --version TEXT");
    }
    // Applies to a package given without -o, as the folder case has filled the path in already.
    // For out/gtasa.zip the manifest becomes out/release.json; for a bare gtasa.zip the parent is
    // empty and it lands in the current folder.
    if (output.empty()) {
        output = (package.parent_path() / "release.json").string();
    }
    // Stays empty when only --release was given, and next_release_number then gets no key to
    // verify an earlier manifest with.
    std::optional<MinisignPublicKey> key;
    if (!public_key_file.empty()) {
        auto key_text = platform::read_file(public_key_file);
        if (!key_text) {
            return failed(public_key_file + ": " + key_text.error());
        }
        auto parsed = parse_minisign_public_key(*key_text);
        if (!parsed) {
            return failed(public_key_file + ": " + parsed.error());
        }
        key = *parsed;
    }
    // Worked out once and used for both the check against the earlier release and the new
    // manifest, so the two cannot name different channels.
    const std::string channel = release_channel(update_host);
    auto next = next_release_number(output, key, number, channel);
    if (!next) {
        return failed(next.error());
    }
    // Replaces the requested number with the settled one, which the manifest and the closing
    // message both use.
    number = *next;
    // True when any launcher option was given, even just the lowest version or one of the files. A
    // lone --launcher-debian therefore leads to the message below instead of being dropped from
    // the manifest without notice.
    const bool names_launcher = !launcher_version.empty() || !lowest_launcher_version.empty() || launcher_windows
        || launcher_debian;
    if (names_launcher && launcher_version.empty()) {
        return usage_mistake("release: the launcher's files need --launcher-version X.Y.Z");
    }
    auto manifest = describe_release(package, library, *version, *number, channel);
    if (!manifest) {
        return failed(manifest.error());
    }
    if (names_launcher) {
        // Without a lowest version, every launcher may still play.
        auto launcher = describe_launcher(launcher_version,
            lowest_launcher_version.empty() ? std::string("0") : lowest_launcher_version, launcher_windows,
            launcher_debian);
        if (!launcher) {
            return failed(launcher.error());
        }
        // Done only when launcher options were given; otherwise the manifest keeps what
        // describe_release put there.
        manifest->launcher = std::move(*launcher);
    }
    // The manifest leaves this command unsigned. Any signature beside an earlier manifest was made
    // over the earlier text, so signing has to follow before the files are published.
    if (auto ok = platform::write_file_atomic(output, release_manifest_text(*manifest)); !ok) {
        return failed(output + ": " + ok.error());
    }
    std::printf("release %llu of version \"%s\" for %s: %s (%zu entries)\n",
        static_cast<unsigned long long>(*number), manifest->version.c_str(), channel.c_str(), output.c_str(),
        manifest->entries.size());
    return 0;
}

// Gathers the layout, the key and the packages, and leaves the rest to publish_apt_repository.
// Suite and component keep the defaults of AptRepositoryLayout unless an option replaces them.
int apt_repo(const std::vector<std::string>& args)
{
    std::string root;
    AptRepositoryLayout layout;
    AptSigningKey key;
    std::vector<fs::path> packages;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--key" && has_value) {
            key.key_id = args[++i];
        } else if (args[i] == "--gnupg-home" && has_value) {
            key.gnupg_home = fs::path(args[++i]);
        } else if (args[i] == "--suite" && has_value) {
            layout.suite = args[++i];
        } else if (args[i] == "--component" && has_value) {
            layout.component = args[++i];
        } else if (args[i].starts_with("-")) {
            // Has to stand before the two positional branches, or a misspelt option would be taken
            // for the repository folder or a package.
            return usage_mistake("apt-repo: unexpected argument '" + args[i] + "'");
        } else if (root.empty()) {
            // The first plain argument is the repository and the later ones are packages. Options
            // may stand between them, as they do not count towards the position.
            root = args[i];
        } else {
            packages.emplace_back(args[i]);
        }
    }
    if (root.empty() || packages.empty()) {
        return usage_mistake("apt-repo needs the repository's FOLDER and at least one PACKAGE.deb");
    }
    if (key.key_id.empty()) {
        return usage_mistake("apt-repo needs --key KEY-ID, the OpenPGP key that signs the repository");
    }
    // Checks all the packages before it copies any into the pool, then builds and signs the index
    // in a staging folder and moves the files into place. A failure while indexing or signing
    // leaves the copied packages in the pool; running the command again works, since a pool file
    // with identical content is accepted.
    auto published = publish_apt_repository(root, packages, layout, key);
    if (!published) {
        return failed(published.error());
    }
    // The count is of packages in the new index, which covers the component's whole pool and not
    // just this call's arguments: adding one new package to a pool of three reports 4.
    std::printf("published %zu package(s) in %s, signed by %s\n", published->packages,
        published->release_folder.string().c_str(), key.key_id.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before argv is used below: with at least two entries argv[1] exists, and the range
    // from argv + 2 is valid, though empty for a command without arguments.
    if (argc < 2) {
        return usage_mistake("no command given");
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Names are compared exactly, and the function's return value becomes the exit status. A new
    // command needs a branch here and an entry in the usage text.
    if (command == "population") {
        return population(args);
    }
    if (command == "extract") {
        return extract(args);
    }
    if (command == "modloader-size") {
        return modloader_size(args);
    }
    if (command == "validate") {
        return validate(args);
    }
    if (command == "validate-package") {
        return validate_package(args);
    }
    if (command == "diff") {
        return diff(args);
    }
    if (command == "keygen") {
        return keygen(args);
    }
    if (command == "sign") {
        return sign(args);
    }
    if (command == "verify") {
        return verify(args);
    }
    if (command == "release") {
        return release(args);
    }
    if (command == "apt-repo") {
        return apt_repo(args);
    }
    // Help that was asked for is a success: it goes to standard output with status 0, so it can be
    // piped, while the same text after a mistake goes to standard error with status 2.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    return usage_mistake("unknown command '" + command + "'");
}
