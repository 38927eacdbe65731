// Routes the page's command calls to their bodies: which command runs where, how its arguments
// are decoded and how it answers. Bodies are plugged in by the process entry; a command whose
// body is not registered answers "not found".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/worker_pool.h"

namespace slv {

inline constexpr std::string_view download_failed_message = "Download failed.";
inline constexpr std::string_view launch_failed_message = "Launch failed.";
inline constexpr std::string_view population_failed_message = "Player count failed.";

// Called exactly once per call, from the dispatching thread or from a worker.
using CommandReply = std::function<void(Result<Json>)>;

using SavedUcpBody = std::function<std::optional<std::string>()>;
using PopulationBody = std::function<Result<Json>()>;
using DownloadBody = std::function<Result<std::string>(EventSink& window)>;
using LaunchBody = std::function<Result<std::string>(const std::string& player_name, EventSink& window)>;

// Registration happens on one thread before the first call; dispatch_command is then called
// from the window's thread (and from tests' threads). Blocking bodies run on the pool; at most
// one player-count query runs at a time, and a poll that arrives meanwhile shares its answer
// (the in-flight record is locked by the dispatching thread and the worker, briefly).
class CommandDispatcher {
public:
    explicit CommandDispatcher(WorkerPool& pool);

    void register_get_saved_ucp(SavedUcpBody body);
    void register_get_samp_server_population(PopulationBody body);
    void register_download_gta_sa(DownloadBody body);
    void register_launch_samp(LaunchBody body);

    void dispatch_command(std::string_view name, const Json& args, std::shared_ptr<EventSink> window,
                          CommandReply reply);

private:
    using Handler = std::function<void(const Json& args, std::shared_ptr<EventSink> window, CommandReply reply)>;

    // Runs `body` on the pool and replies with its result, or with `abort_text` when the body
    // ends without one.
    void run_blocking(std::function<Result<Json>()> body, std::string_view abort_text, CommandReply reply);

    // The player-count query in flight, if any: the replies waiting for its answer. The page
    // polls on a timer; a slow server must not let polls pile up on the pool ahead of PLAY.
    struct PopulationQuery {
        std::mutex mutex;
        bool running = false;
        std::vector<CommandReply> waiting;
    };

    WorkerPool& m_pool;
    std::shared_ptr<PopulationQuery> m_population = std::make_shared<PopulationQuery>();
    std::map<std::string, Handler, std::less<>> m_handlers;
};

// Decodes a string argument; the failure text is the bridge's argument error, which begins
// "invalid args ", names the key and the command and ends with what was wrong.
[[nodiscard]] Result<std::string> decode_string_argument(const Json& args, std::string_view key,
                                                         std::string_view command);

} // namespace slv
