/*
 * Turns the command line and the deployment file into one StackConfig. parse_command_line() fills
 * in the built-in defaults, reads the command word and collects the options as name and value
 * pairs. It then finds and reads the deployment file, lets apply_deployment() write its values,
 * and finally applies the options on top. That order decides which source wins: option, then
 * deployment file, then default. Problems travel upwards as failure text, which gains the file or
 * option name on the way.
 */
#include "devstack/stack_config.h"

#include <charconv>

#include "core/json.h"
#include "platform/files.h"

namespace slv::devstack {

namespace {

// The path keeps its leading slash and is empty when the address had none.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

// Also parses the counts, rates and delays of the command line, which share the range 0 to 65535.
// 0 is accepted.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view what)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() stops at the first character that is no digit, so the end test is what rejects
    // "80a". It takes no sign or leading space for an unsigned value. 70000 parses, but fails the
    // range test that keeps the cast below from wrapping.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) {
        return fail(std::string(what) + ": not a port number: '" + std::string(text) + "'");
    }
    return static_cast<std::uint16_t>(value);
}

// "host:port" followed by an optional path, after an optional "https://".
Result<HostPort> parse_address(std::string_view text, std::string_view what)
{
    if (text.starts_with("https://")) {
        text.remove_prefix(8);
    }
    HostPort out;
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        out.path = std::string(text.substr(slash));
        text = text.substr(0, slash);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(std::string(what) + " must name host:port");
    }
    out.host = std::string(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1), what);
    if (!port) {
        return fail(port.error());
    }
    out.port = *port;
    // A comparison of text, not of resolved addresses: "localhost" is refused too.
    if (out.host != loopback_address) {
        return fail(std::string(what) + " must point at " + std::string(loopback_address) +
                    ": the stack listens on the loopback address only");
    }
    return out;
}

// Expects an object, which the caller has checked. A missing key and a value of another type give
// the same failure, so a channel id written as a bare number is refused.
Result<std::string> string_member(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        return fail(std::string("the deployment file has no text value '") + key + "'");
    }
    return it->get<std::string>();
}

} // namespace

Result<void> apply_deployment(StackConfig& config, std::string_view deployment_json)
{
    // The last argument turns exceptions off; malformed text comes back as a discarded value,
    // tested on the next line.
    const Json json = Json::parse(deployment_json, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return fail("the deployment file is not a JSON object");
    }
    auto update_host = string_member(json, "update_host");
    auto register_endpoint = string_member(json, "register_endpoint");
    auto discord_base = string_member(json, "discord_api_base");
    auto key = string_member(json, "launcher_key");
    auto token = string_member(json, "discord_bot_token");
    auto channel = string_member(json, "alert_channel_id");
    // The six values may be dereferenced only after this loop. When several are wrong, the first
    // in this order is reported.
    for (const auto* r : {&update_host, &register_endpoint, &discord_base, &key, &token, &channel}) {
        if (!*r) {
            return fail(r->error());
        }
    }
    auto update = parse_address(*update_host, "update_host");
    auto service = parse_address(*register_endpoint, "register_endpoint");
    auto discord = parse_address(*discord_base, "discord_api_base");
    for (const auto* r : {&update, &service, &discord}) {
        if (!*r) {
            return fail(r->error());
        }
    }
    // Only these two paths are used below; of update_host, just the port is kept.
    if (service->path.empty() || discord->path.empty()) {
        return fail("register_endpoint and discord_api_base must carry a path");
    }
    // Nothing is written to config before this point, so a failed call leaves it unchanged.
    config.update_port = update->port;
    config.service_port = service->port;
    config.register_path = service->path;
    config.discord_port = discord->port;
    config.discord_api_path = discord->path;
    // "/api/v10/" becomes "/api/v10". The size test keeps a lone "/" from being emptied.
    while (config.discord_api_path.size() > 1 && config.discord_api_path.back() == '/') {
        config.discord_api_path.pop_back();
    }
    config.launcher_key = *key;
    config.bot_token = *token;
    config.channel_id = *channel;
    return {};
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& args, const StackDefaults& defaults)
{
    CommandLine line;
    StackConfig& config = line.config;
    config.state_dir = defaults.state_dir;
    config.node_modules_dir = defaults.node_modules_dir;
    config.deployment_file = defaults.deployment_file;

    std::size_t i = 0;
    // The command word counts only as the first argument; without one, serve stays in force. In
    // "--players 5 prepare", the last word is read as an option name that lacks its value.
    if (i < args.size() && !args[i].starts_with("-")) {
        if (args[i] == "serve") {
            line.command = StackCommand::serve;
        } else if (args[i] == "prepare") {
            line.command = StackCommand::prepare;
        } else if (args[i] == "publish") {
            line.command = StackCommand::publish;
        } else if (args[i] == "help") {
            line.command = StackCommand::help;
        } else {
            return fail("unknown command '" + args[i] + "'");
        }
        ++i;
    }

    // The deployment file comes first, so that options given after it override its values.
    struct PortOption {
        const char* name;
        std::uint16_t StackConfig::*field;
    };
    // A new numeric option needs only a row here, provided its field is a 16-bit one; the loop
    // below finds it by name.
    static constexpr PortOption port_options[] = {
        {"--update-port", &StackConfig::update_port},
        {"--service-port", &StackConfig::service_port},
        {"--discord-port", &StackConfig::discord_port},
        {"--query-port", &StackConfig::query_port},
        {"--players", &StackConfig::players},
        {"--slots", &StackConfig::slots},
        {"--package-rate", &StackConfig::package_rate_kib},
        {"--address-delay", &StackConfig::address_delay_seconds},
    };
    std::vector<std::pair<std::string, std::string>> options;
    for (; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Returns before the deployment file is read, so help works without one. It is recognised
        // only where an option name is expected: in "--state --help" it is the value.
        if (name == "--help" || name == "-h") {
            line.command = StackCommand::help;
            return line;
        }
        if (i + 1 >= args.size()) {
            return fail("option " + name + " needs a value");
        }
        // Takes the value as well, so the loop's own increment lands on the next name. Names are
        // not checked until the second pass.
        options.emplace_back(name, args[++i]);
    }
    // A first pass for this one option, because the file must be read before the others are
    // applied. If it is repeated, the last one wins.
    for (const auto& [name, value] : options) {
        if (name == "--deployment") {
            config.deployment_file = value;
        }
    }
    auto text = platform::read_file(config.deployment_file);
    if (!text) {
        return fail("cannot read the deployment file " + config.deployment_file.string() + ": " + text.error());
    }
    if (auto applied = apply_deployment(config, *text); !applied) {
        return fail(config.deployment_file.string() + ": " + applied.error());
    }

    bool refused_given = false;
    // Options run in the order given, so a repeated one overwrites its earlier value, except
    // --refuse, which adds a name each time.
    for (const auto& [name, value] : options) {
        // Already used above; marked as known so that it is not rejected below.
        bool known = name == "--deployment";
        for (const auto& option : port_options) {
            if (name == option.name) {
                auto number = parse_port(value, name);
                if (!number) {
                    return fail(number.error());
                }
                config.*option.field = *number;
                known = true;
            }
        }
        if (name == "--state") {
            config.state_dir = value;
            known = true;
        } else if (name == "--node-modules") {
            config.node_modules_dir = value;
            known = true;
        } else if (name == "--launcher-version") {
            config.launcher_version = value;
            known = true;
        } else if (name == "--lowest-launcher-version") {
            config.lowest_launcher_version = value;
            known = true;
        } else if (name == "--launcher-windows") {
            config.launcher_windows = value;
            known = true;
        } else if (name == "--launcher-debian") {
            config.launcher_debian = value;
            known = true;
        } else if (name == "--refuse") {
            config.refused_names.push_back(value);
            refused_given = true;
            known = true;
        }
        if (!known) {
            return fail("unknown option " + name);
        }
    }
    // The default name applies only when no --refuse was given, so naming anyone replaces it
    // rather than adding to it.
    if (!refused_given) {
        config.refused_names.emplace_back(default_refused_name);
    }
    return line;
}

// The defaults quoted in this text are typed by hand. A change to the port 47777, the counts 12
// and 100 or the name Banned_Player in stack_config.h has to be repeated here.
std::string usage_text()
{
    return R"(usage: devstack [serve|prepare|publish] [options]

  serve      start the local development stack (the default): the update server, the launcher
             service, the Discord stand-in and the game server's query responder, all on
             127.0.0.1; stops on Ctrl+C or SIGTERM
  prepare    make what a first start makes (certificates, images and video, demo package) and
             exit
  publish    make a new version of the demo game package, so that the next PLAY reinstalls; with
             --launcher-version, its release (and every later one) names that launcher too

options:
  --state DIR          state folder: certificates, demo package, media, recorded alerts
  --deployment FILE    deployment settings to take ports, key, token and channel from
  --node-modules DIR   folder holding @fortawesome/fontawesome-free and @fontsource/plus-jakarta-sans
  --update-port N      update server (HTTPS); 0 picks a free port
  --service-port N     launcher service (HTTPS); 0 picks a free port
  --discord-port N     Discord stand-in (HTTPS); 0 picks a free port
  --query-port N       game server query (UDP); 0 picks a free port (default 47777)
  --players N          players the game server reports (default 12)
  --slots N            player slots the game server reports (default 100)
  --refuse NAME        UCP name the launcher service refuses (repeatable; default Banned_Player)
  --package-rate N     serve the game package and the launcher's files at N KiB a second
                       (default 0: full speed)
  --address-delay N    answer the game server's address file after N seconds (default 0), which
                       holds the player count's query that long

publish options, for a launcher release:
  --launcher-version V         the launcher's version (0.1.1)
  --launcher-windows FILE      its Windows installer
  --launcher-debian FILE       its Debian package
  --lowest-launcher-version V  the lowest launcher version still allowed to play (default: any)

Once every server listens, the stack writes its ports to STATE/endpoints.json.
)";
}

} // namespace slv::devstack
