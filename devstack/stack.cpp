/*
 * Brings the four servers of the development stack up and down as one unit. DevStack::start()
 * clears the old endpoints file, prepares the state folder, starts the query responder, then adds
 * routes to the three HTTPS services and starts them. The port each server really got flows into
 * StackPorts, and from there into the demo package, the endpoints file and the log. The endpoints
 * file is written last, so its appearance means that every server has started. If a step fails
 * once the HTTPS services begin to start, stop() takes everything down again.
 */
#include "devstack/stack.h"

#include <optional>

#include "core/json.h"
#include "devstack/certificates.h"
#include "devstack/demo_package.h"
#include "devstack/discord_standin.h"
#include "devstack/https_service.h"
#include "devstack/launcher_service.h"
#include "devstack/media.h"
#include "devstack/query_responder.h"
#include "devstack/update_server.h"
#include "platform/files.h"

namespace slv::devstack {

namespace {

// One definition of the path for start(), which deletes and then writes the file, and for stop(),
// which deletes it.
fs::path endpoints_file(const StackConfig& config)
{
    return config.state_dir / "endpoints.json";
}

} // namespace

// Needs no running server. The folder is made first because the three ensure steps are handed its
// path. Each of them tells whether it created something, so a folder that is already complete adds
// nothing to the log. The first failure ends the work, and what earlier steps made stays in place.
Result<void> prepare_state(const StackConfig& config, RequestLog& log)
{
    if (auto made = platform::create_directories(config.state_dir); !made) {
        return fail("cannot create the state folder " + config.state_dir.string() + ": " + made.error());
    }
    auto certificates = ensure_certificates(config.state_dir);
    if (!certificates) {
        return fail(certificates.error());
    }
    if (*certificates == CertificateOutcome::created) {
        log.line("devstack: made a new local CA and server certificate for 127.0.0.1 in " + config.state_dir.string());
    }
    auto media = ensure_media(config.state_dir);
    if (!media) {
        return fail("media: " + media.error());
    }
    if (*media == MediaOutcome::created) {
        log.line("devstack: drew the page's images and video");
    }
    // The release channel depends on the update port. If that is 0 here, start() calls
    // ensure_demo_package() again once the real port is known.
    auto package = ensure_demo_package(config.state_dir, stack_release_channel(config.update_port));
    if (!package) {
        return fail("demo package: " + package.error());
    }
    if (*package == PackageOutcome::created) {
        log.line("devstack: made the demo game package");
    }
    return {};
}

// Keeps the server types out of the header. All four are built and destroyed together, and a null
// m_servers is how stop() knows that there is nothing to stop.
struct DevStack::Servers {
    Servers(const CertificateFiles& certificates, RequestLog& log, GameServerInfo info)
        : update("update", certificates, log), service("launcher-service", certificates, log),
          discord("discord", certificates, log), query(std::move(info), log)
    {
    }
    HttpsService update;
    HttpsService service;
    HttpsService discord;
    QueryResponder query;
};

DevStack::DevStack(StackConfig config, RequestLog& log) : m_config(std::move(config)), m_log(log) {}

DevStack::~DevStack()
{
    stop();
}

Result<StackPorts> DevStack::start()
{
    // Checked before anything on disk is touched, so missing fonts leave the state folder as it
    // was.
    if (auto fonts = check_font_packages(m_config.node_modules_dir); !fonts) {
        return fail(fonts.error());
    }
    // A file left by a stack that was killed would announce ports nobody listens on.
    if (auto removed = platform::delete_file(endpoints_file(m_config)); !removed) {
        return fail("cannot remove " + endpoints_file(m_config).string() + ": " + removed.error());
    }
    if (auto prepared = prepare_state(m_config, m_log); !prepared) {
        return fail(prepared.error());
    }

    // Only the two counts come from the configuration; the host name, game mode and language keep
    // the defaults of GameServerInfo.
    GameServerInfo info;
    info.players = m_config.players;
    info.slots = m_config.slots;
    // Must follow prepare_state(), which ensures the certificates that these paths refer to.
    m_servers = std::make_unique<Servers>(CertificateFiles::in(m_config.state_dir), m_log, info);

    StackPorts ports;
    // The game server comes first: ipdanport.txt names its port.
    auto query = m_servers->query.start(m_config.query_port);
    if (!query) {
        return fail(query.error());
    }
    // The port really bound. m_config.query_port may still be 0, so the update routes below are
    // given this value instead.
    ports.query = *query;

    // All routes are added before any HTTPS service starts, so no early request meets a server
    // without them.
    add_update_routes(m_servers->update.server(), {m_config.state_dir, m_config.node_modules_dir, ports.query,
                                                  m_config.package_rate_kib, m_config.address_delay_seconds});
    add_launcher_service_routes(m_servers->service.server(),
                                {m_config.register_path, m_config.launcher_key, m_config.refused_names,
                                 m_config.state_dir / "registrations.jsonl"});
    add_discord_routes(m_servers->discord.server(), {m_config.discord_api_path, m_config.bot_token,
                                                     m_config.channel_id, m_config.state_dir / "discord-messages.jsonl"});

    // The member pointer says which StackPorts field receives the port, so one loop can serve all
    // three services.
    struct Start {
        HttpsService& service;
        std::uint16_t port;
        std::uint16_t StackPorts::*field;
    };
    for (const Start& s : {Start{m_servers->update, m_config.update_port, &StackPorts::update},
                           Start{m_servers->service, m_config.service_port, &StackPorts::service},
                           Start{m_servers->discord, m_config.discord_port, &StackPorts::discord}}) {
        auto port = s.service.start(s.port);
        if (!port) {
            // The query responder, and perhaps some of the HTTPS services, are already running at
            // this point.
            stop();
            return fail(port.error());
        }
        ports.*s.field = *port;
    }

    // A port the system picked is known only now: the release names the update server as it
    // listens, so that launchers pointed at it take the release.
    if (ports.update != m_config.update_port) {
        if (auto signed_for = ensure_demo_package(m_config.state_dir, stack_release_channel(ports.update)); !signed_for) {
            stop();
            return fail("demo package: " + signed_for.error());
        }
    }

    const Json endpoints{{"update_port", ports.update},
                         {"service_port", ports.service},
                         {"discord_port", ports.discord},
                         {"query_port", ports.query}};
    if (auto written = platform::write_file_atomic(endpoints_file(m_config), endpoints.dump(2) + "\n"); !written) {
        stop();
        return fail("cannot write " + endpoints_file(m_config).string() + ": " + written.error());
    }
    const std::string host(loopback_address);
    m_log.line("devstack: update server      https://" + host + ":" + std::to_string(ports.update) + "/PC-Update1.5/");
    m_log.line("devstack: launcher service   https://" + host + ":" + std::to_string(ports.service) + m_config.register_path);
    m_log.line("devstack: Discord stand-in   https://" + host + ":" + std::to_string(ports.discord) + m_config.discord_api_path);
    m_log.line("devstack: game server query  udp://" + host + ":" + std::to_string(ports.query));
    m_log.line("devstack: ready; state in " + m_config.state_dir.string());
    return ports;
}

// Returns at once before a start or after an earlier stop, so the destructor may follow an
// explicit call. Resetting m_servers lets start() build a new set. A failed deletion of the
// endpoints file is not reported here; the next start() tries again and fails if it cannot remove
// it.
void DevStack::stop()
{
    if (!m_servers) {
        return;
    }
    m_servers->update.stop();
    m_servers->service.stop();
    m_servers->discord.stop();
    m_servers->query.stop();
    m_servers.reset();
    (void)platform::delete_file(endpoints_file(m_config));
}

} // namespace slv::devstack
