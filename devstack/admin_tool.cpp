// slv-admin: the community maintainers' tool. Each command runs the launcher's own code path and
// prints what the launcher would make of it, so a maintainer can check a server or a package
// before players meet it:
//   population UPDATE-HOST   the player count the launcher would show, or its error text
//   extract PACKAGE FOLDER   the launcher's extraction of a game package, with its error texts
//   modloader-size FOLDER    the figure to publish in modloader.txt for an "SLV Mod" folder
// Output is plain; the exit status is 0 on success, 1 on a failure, 2 on a usage mistake.
#include <cstdio>
#include <string>
#include <vector>

#include "core/deployment_settings.h"
#include "install/game_package.h"
#include "platform/files.h"
#include "status/samp_query.h"
#include "validate/folder_size.h"

namespace {

using namespace slv;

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
)";

int usage_mistake(const std::string& what)
{
    std::fprintf(stderr, "slv-admin: %s\n\n%s", what.c_str(), usage);
    return 2;
}

int failed(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int population(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return usage_mistake("population needs the update server's host");
    }
    DeploymentSettings settings = builtin_deployment();
    settings.update_host = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--ca" && i + 1 < args.size()) {
            settings.extra_ca_file = args[++i];
        } else {
            return usage_mistake("unexpected argument '" + args[i] + "'");
        }
    }
    // A CA file named by the deployment exists only where the local stack has run.
    if (!settings.extra_ca_file.empty() && !platform::is_regular_file(settings.extra_ca_file)) {
        return failed("the CA certificate " + settings.extra_ca_file +
                      " does not exist (start the local stack, or name another with --ca)");
    }
    auto counts = get_samp_server_population(settings);
    if (!counts) {
        return failed(counts.error());
    }
    std::printf("%u / %u\n", static_cast<unsigned>(counts->players), static_cast<unsigned>(counts->max_players));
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
    std::printf("%llu\n", static_cast<unsigned long long>(*total));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage_mistake("no command given");
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "population") {
        return population(args);
    }
    if (command == "extract") {
        return extract(args);
    }
    if (command == "modloader-size") {
        return modloader_size(args);
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    return usage_mistake("unknown command '" + command + "'");
}
