#include "launch/launch_sequence.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "guard/anticheat.h"
#include "guard/folder_watch.h"
#include "launch/client_library.h"
#include "launch/client_settings.h"
#include "launch/machine_identity.h"
#include "launch/registration.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "status/server_endpoint.h"
#include "storage/saved_ucp.h"
#include "validate/folder_policy.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

// What every step reads, built once at the start of a call.
struct LaunchInputs {
    fs::path game_dir;
    fs::path client_exe;
    fs::path game_exe;
    fs::path client_library;
    std::string name; // trimmed
    std::string hwid;
};

LaunchInputs launch_inputs(const LaunchContext& context, std::string_view player_name)
{
    const fs::path game_dir = context.folders.game_dir();
    return {game_dir, game_dir / "samp.exe", game_dir / "gta_sa.exe", game_dir / "samp.dll",
        std::string(trim_unicode(player_name)), {}};
}

Result<void> check_installation(const LaunchInputs& in)
{
    if (!platform::path_exists(in.client_exe) || !platform::path_exists(in.game_exe)) {
        return fail(std::string(game_files_missing_message));
    }
    return {};
}

Result<void> check_name(const LaunchInputs& in)
{
    if (in.name.empty()) {
        return fail(std::string(enter_ucp_name_message));
    }
    return {};
}

// The time is stored before any later check runs, so a launch that fails further on still starts
// the cooldown, while a refused press leaves it where it was. (A std::mutex cannot be left broken
// by a holder that failed, so the "cooldown unavailable" refusal has no way to arise here.)
Result<void> pass_cooldown(LaunchState& state, const LaunchClock& clock)
{
    std::lock_guard lock(state.cooldown_mutex);
    const auto now = clock.now();
    if (state.last_play_time && now - *state.last_play_time < play_cooldown) {
        return fail(cooldown_message(now - *state.last_play_time));
    }
    state.last_play_time = now;
    return {};
}

// Steps 7 and 8 look at one snapshot: forbidden programs first, then a game already running.
Result<void> check_running_programs(const LaunchContext& context)
{
    const ProcessSnapshot snapshot = context.snapshot();
    if (auto clean = anticheat_first_test(snapshot); !clean) {
        return clean;
    }
    if (game_is_running(snapshot)) {
        return fail(std::string(close_game_first_message));
    }
    return {};
}

Result<void> validate_folder(const LaunchContext& context, const LaunchInputs& in)
{
    if (auto valid = validate_game_folder(in.game_dir, context.modloader); !valid) {
        return valid;
    }
    return check_d3d9_mod(in.game_dir, in.name, in.hwid, context.alert);
}

Result<void> write_client_settings(const LaunchInputs& in, std::string_view player_name)
{
    return set_samp_client_settings(in.game_exe, player_name);
}

// The whole body, trimmed: the client gets exactly what the file says, line breaks included.
Result<std::string> fetch_server_address(const DeploymentSettings& settings)
{
    auto client = make_http_client(settings, server_address_time_limit_seconds);
    if (!client) {
        return fail(client.error());
    }
    auto reply = client->get(update_file_url(settings, server_address_file));
    if (!reply) {
        return fail(reply.error());
    }
    auto body = reply->text();
    if (!body) {
        return fail(body.error());
    }
    return std::string(trim_unicode(*body));
}

// What the signed release this launcher accepted says samp.dll holds; none without a release key.
Result<std::optional<SignedFile>> expected_client_library(const LaunchContext& context)
{
    const auto key = release_public_key(context.settings);
    if (!key) {
        return fail(key.error());
    }
    if (!*key) {
        return std::optional<SignedFile>();
    }
    const TrustedRelease kept = read_trusted_release(context.folders.data_dir(), **key);
    if (!kept.accepted) {
        return fail(std::string(samp_dll_unchecked_message));
    }
    return std::optional<SignedFile>(kept.accepted->manifest.client_library);
}

// Runs `work` on a thread of its own and returns a function that waits for its result; when no
// thread can be started, the work runs in the caller when the result is asked for.
template <typename Work>
std::function<std::invoke_result_t<Work>()> start_in_background(Work work)
{
    try {
        auto future = std::make_shared<std::future<std::invoke_result_t<Work>>>(std::async(std::launch::async, work));
        return [future] { return future->get(); };
    } catch (const std::system_error&) {
        return work;
    }
}

Result<void> prepare_client_library(const LaunchContext& context, const LaunchInputs& in)
{
    auto expected = expected_client_library(context);
    auto ready = expected ? ensure_samp_dll(context.settings, in.client_library, *expected)
                          : Result<void>(fail(expected.error()));
    if (ready) {
        return {};
    }
    const std::string& message = ready.error();
    // Texts that already speak of the network or the library stand on their own.
    for (const std::string_view word : {"internet", "download", "samp.dll"}) {
        if (message.find(word) != std::string::npos) {
            return ready;
        }
    }
    return fail(std::string(failed_to_start_prefix) + message);
}

Result<platform::ChildProcess> start_client(
    const LaunchInputs& in, const std::string& address, const std::string& client_argument)
{
    auto child = platform::start_windows_program(in.client_exe, {address, client_argument}, in.game_dir);
    if (!child) {
        return fail(std::string(failed_to_launch_prefix) + child.error());
    }
    return child;
}

} // namespace

std::string cooldown_message(std::chrono::steady_clock::duration elapsed)
{
    const auto remaining = std::chrono::steady_clock::duration(play_cooldown) - elapsed;
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(remaining).count();
    return "Tunggu " + std::to_string(std::max<long long>(1, whole_seconds))
        + " saat sebelum tekan Play lagi.";
}

void start_launch_watchers(const LaunchContext& context, const LaunchedGame& game)
{
    std::thread([path = game.client_library, generation = game.generation,
                    &counter = context.state.launch_generation, snapshot = context.snapshot] {
        try {
            run_library_swap(path, generation, counter, snapshot);
        } catch (const std::exception&) {
            // The swap is given up; an exception escaping this thread would end the launcher.
        }
    }).detach();
    start_folder_watch(game.game_dir, context.modloader, context.state.folder_gate);
    start_anticheat_guard(game.ucp, game.hwid, context.alert, context.state.folder_gate);
}

Result<std::string> launch_samp(
    const LaunchContext& context, const std::string& player_name, EventSink& window)
{
    prepare_launcher_folders(context.folders);
    LaunchInputs in = launch_inputs(context, player_name);

    emit_play_status(window, checking_files_status);
    if (auto r = check_installation(in); !r) {
        return fail(r.error());
    }
    if (auto r = check_name(in); !r) {
        return fail(r.error());
    }
    save_ucp(context.folders, in.name);
    if (auto r = pass_cooldown(context.state, context.clock); !r) {
        return fail(r.error());
    }
    if (auto r = check_running_programs(context); !r) {
        return fail(r.error());
    }
    in.hwid = read_machine_hwid().value_or(std::string(unknown_hwid));
    if (auto r = anticheat_prelaunch_scan(context.snapshot(), in.name, in.hwid, context.alert); !r) {
        return fail(r.error());
    }

    emit_play_status(window, anticheat_status);
    if (auto r = register_launcher(context.settings, in.name); !r) {
        return fail(r.error());
    }
    emit_play_status(window, anticheat_status);
    if (auto r = validate_folder(context, in); !r) {
        return fail(r.error());
    }
    // The address does not depend on the settings, so it is fetched while Wine writes them; a
    // settings failure is still the one reported, and the status line moves on only after it.
    auto address_fetch = start_in_background([&settings = context.settings] { return fetch_server_address(settings); });
    if (auto r = write_client_settings(in, player_name); !r) {
        return fail(r.error());
    }
    emit_play_status(window, anticheat_status);
    auto address = address_fetch();
    if (!address) {
        return fail(address.error());
    }
    const std::string& client_argument = context.settings.client_argument;

    emit_play_status(window, downloading_samp_status);
    if (auto r = prepare_client_library(context, in); !r) {
        return fail(r.error());
    }
    emit_play_status(window, launching_status);
    auto child = start_client(in, *address, client_argument);
    if (!child) {
        return fail(child.error());
    }
    store_game_process(context.state.slot, std::move(*child));
    const std::uint64_t generation = ++context.state.launch_generation;
    context.start_watchers(
        context, LaunchedGame{in.game_dir, in.client_library, in.name, in.hwid, generation});
    return std::string(launch_started_message);
}

} // namespace slv
