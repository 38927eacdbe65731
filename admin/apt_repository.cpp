#include "admin/apt_repository.h"

#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "platform/tool_run.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

// The launcher is built for amd64 alone; packages of architecture "all" are listed beside it.
constexpr std::string_view architecture = "amd64";

// Suite and component names become folder names and Release fields.
bool is_archive_name(std::string_view name)
{
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-' || c == '+';
    };
    return !name.empty() && name.front() != '.' && name.front() != '-'
        && std::all_of(name.begin(), name.end(), allowed);
}

// The Debian package each tool comes with, for the message when it is missing.
std::string_view debian_package_of(std::string_view tool)
{
    if (tool == "apt-ftparchive") {
        return "apt-utils";
    }
    if (tool == "dpkg-deb") {
        return "dpkg";
    }
    return tool;
}

// The last line a tool wrote to standard error, without its "name: " or "E: " prefix: where
// Debian's tools put the reason of a failure.
std::string last_complaint(const std::string& errors, std::string_view tool)
{
    std::string_view text = errors;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    const std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    for (const std::string& prefix : {std::string(tool) + ": ", std::string("E: "), std::string("error: ")}) {
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
        }
    }
    // gpg says "FILE: clear-sign failed: REASON"; the reason is what the maintainer can act on.
    constexpr std::string_view gpg_reason = " failed: ";
    if (const std::size_t at = line.rfind(gpg_reason); tool == "gpg" && at != std::string_view::npos) {
        line.remove_prefix(at + gpg_reason.size());
    }
    return std::string(line);
}

Result<platform::ToolRun> run(
    const std::vector<std::string>& argv, const std::optional<fs::path>& working_dir = {})
{
    platform::ToolOptions options;
    options.working_dir = working_dir;
    auto ran = platform::run_tool(argv, options);
    if (!ran) {
        return fail(argv[0] + " could not run (" + ran.error() + "); it comes with Debian's "
            + std::string(debian_package_of(argv[0])) + " package");
    }
    return ran;
}

// apt-ftparchive reports a package it cannot read with "E:" lines and still exits with 0.
Result<std::string> run_apt_ftparchive(const std::vector<std::string>& args, const fs::path& working_dir)
{
    std::vector<std::string> argv{"apt-ftparchive"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv, working_dir);
    if (!ran) {
        return fail(ran.error());
    }
    if (ran->exit_status != 0 || ran->errors.starts_with("E: ")
        || ran->errors.find("\nE: ") != std::string::npos) {
        return fail("apt-ftparchive failed: " + last_complaint(ran->errors, "apt-ftparchive"));
    }
    return std::move(ran->output);
}

// A package's architecture, read by dpkg-deb; a file that is not a Debian package fails here,
// before it reaches the pool.
Result<void> check_package(const fs::path& package)
{
    if (!package.string().ends_with(".deb")) {
        return fail(package.string() + " is not a .deb file");
    }
    if (!platform::is_regular_file(package)) {
        return fail(package.string() + ": no such package file");
    }
    auto ran = run({"dpkg-deb", "--field", package.string(), "Architecture"});
    if (!ran) {
        return fail(ran.error());
    }
    if (ran->exit_status != 0) {
        return fail(
            package.string() + " is not a Debian package (" + last_complaint(ran->errors, "dpkg-deb") + ")");
    }
    std::string arch = ran->output;
    while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) {
        arch.pop_back();
    }
    if (arch != architecture && arch != "all") {
        return fail(package.string() + " is a package for " + arch + ", and the repository is for "
            + std::string(architecture));
    }
    return {};
}

Result<void> add_to_pool(const fs::path& package, const fs::path& pool, const fs::path& root)
{
    const fs::path target = pool / package.filename();
    auto content = platform::read_file(package);
    if (!content) {
        return fail(package.string() + ": " + content.error());
    }
    if (platform::path_exists(target)) {
        auto published = platform::read_file(target);
        if (!published) {
            return fail(target.string() + ": " + published.error());
        }
        if (*published != *content) {
            return fail(fs::relative(target, root).string() + " is already published with other content; a "
                + "published version never changes, so build the package with a higher version");
        }
        return {};
    }
    if (auto ok = platform::write_file_atomic(target, *content); !ok) {
        return fail(target.string() + ": " + ok.error());
    }
    return {};
}

Result<void> sign_release(const fs::path& folder, const AptSigningKey& key)
{
    std::vector<std::string> gpg{"gpg"};
    if (key.gnupg_home) {
        gpg.insert(gpg.end(), {"--homedir", key.gnupg_home->string()});
    }
    // apt refuses SHA-1 signatures; the digest is named rather than left to gpg's preferences.
    gpg.insert(gpg.end(), {"--batch", "--yes", "--local-user", key.key_id, "--digest-algo", "SHA512"});
    const std::string release = (folder / "Release").string();
    for (const auto& [how, output] :
        {std::pair{"--clearsign", "InRelease"}, std::pair{"--detach-sign", "Release.gpg"}}) {
        std::vector<std::string> argv = gpg;
        argv.insert(argv.end(), {"--armor", how, "--output", (folder / output).string(), release});
        auto ran = run(argv);
        if (!ran) {
            return fail(ran.error());
        }
        if (ran->exit_status != 0) {
            return fail(
                "gpg cannot sign with the key " + key.key_id + ": " + last_complaint(ran->errors, "gpg"));
        }
    }
    return {};
}

// Writes the suite's index and signed Release into `staging`, laid out as dists/SUITE.
Result<std::size_t> write_index(const fs::path& root, const fs::path& staging,
    const AptRepositoryLayout& layout, const AptSigningKey& key)
{
    const fs::path binary = fs::path(layout.component) / ("binary-" + std::string(architecture));
    if (auto ok = platform::create_directories(staging / binary); !ok) {
        return fail((staging / binary).string() + ": " + ok.error());
    }
    // Run from the repository's root, so each Filename is the path below the repository's address.
    auto packages = run_apt_ftparchive({"packages", (fs::path("pool") / layout.component).string()}, root);
    if (!packages) {
        return fail(packages.error());
    }
    const fs::path packages_file = staging / binary / "Packages";
    if (auto ok = platform::write_file_atomic(packages_file, *packages); !ok) {
        return fail(packages_file.string() + ": " + ok.error());
    }
    // -n leaves the time stamp out, so the same index compresses to the same bytes.
    auto compressed = run({"gzip", "-9", "-n", "-c", packages_file.string()});
    if (!compressed || compressed->exit_status != 0) {
        return fail(
            !compressed ? compressed.error() : "gzip failed: " + last_complaint(compressed->errors, "gzip"));
    }
    if (auto ok = platform::write_file_atomic(fs::path(packages_file).concat(".gz"), compressed->output);
        !ok) {
        return fail(packages_file.string() + ".gz: " + ok.error());
    }
    const std::string field = "APT::FTPArchive::Release::";
    auto release
        = run_apt_ftparchive({"-o", field + "Suite=" + layout.suite, "-o", field + "Codename=" + layout.suite,
                                 "-o", field + "Components=" + layout.component, "-o",
                                 field + "Architectures=" + std::string(architecture), "release", "."},
            staging);
    if (!release) {
        return fail(release.error());
    }
    if (auto ok = platform::write_file_atomic(staging / "Release", *release); !ok) {
        return fail((staging / "Release").string() + ": " + ok.error());
    }
    if (auto ok = sign_release(staging, key); !ok) {
        return fail(ok.error());
    }
    std::size_t count = 0;
    for (std::size_t at = 0; (at = packages->find("Package: ", at)) != std::string::npos; ++at) {
        if (at == 0 || (*packages)[at - 1] == '\n') {
            ++count;
        }
    }
    return count;
}

} // namespace

Result<AptPublication> publish_apt_repository(const fs::path& root, const std::vector<fs::path>& packages,
    const AptRepositoryLayout& layout, const AptSigningKey& key)
{
    if (!is_archive_name(layout.suite) || !is_archive_name(layout.component)) {
        return fail("a suite or component name is letters, digits and . _ - + only");
    }
    if (packages.empty()) {
        return fail("no package to publish");
    }
    for (const fs::path& package : packages) {
        if (auto ok = check_package(package); !ok) {
            return fail(ok.error());
        }
    }
    const fs::path pool = root / "pool" / layout.component;
    const fs::path dists = root / "dists";
    for (const fs::path& folder : {pool, dists}) {
        if (auto ok = platform::create_directories(folder); !ok) {
            return fail(folder.string() + ": " + ok.error());
        }
    }
    for (const fs::path& package : packages) {
        if (auto ok = add_to_pool(package, pool, root); !ok) {
            return fail(ok.error());
        }
    }
    auto staging = platform::make_unique_folder(dists, ".new-" + layout.suite + "-");
    if (!staging) {
        return fail(dists.string() + ": " + staging.error());
    }
    auto count = write_index(root, *staging, layout, key);
    if (!count) {
        (void)platform::remove_tree(*staging);
        return fail(count.error());
    }
    // The index first and InRelease, which apt fetches first, last, so that a signed Release is
    // never published before the index it names. A client that comes in between may find the old
    // Release beside the new index; apt then refuses that index and takes it at its next update.
    const fs::path published = dists / layout.suite;
    const fs::path binary = fs::path(layout.component) / ("binary-" + std::string(architecture));
    if (auto ok = platform::create_directories(published / binary); !ok) {
        (void)platform::remove_tree(*staging);
        return fail((published / binary).string() + ": " + ok.error());
    }
    for (const fs::path& file : {binary / "Packages.gz", binary / "Packages", fs::path("Release"),
             fs::path("Release.gpg"), fs::path("InRelease")}) {
        if (auto ok = platform::move_replace(*staging / file, published / file); !ok) {
            (void)platform::remove_tree(*staging);
            return fail((published / file).string() + ": " + ok.error());
        }
    }
    (void)platform::remove_tree(*staging);
    return AptPublication{*count, published};
}

} // namespace slv
