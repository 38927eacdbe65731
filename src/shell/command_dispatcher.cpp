/*
 * Routes named commands from a page to native code and gives their results back through a reply
 * callback. Registration stores one handler per name, and dispatching looks the name up and passes
 * on the arguments, the window and the reply. A quick command answers on the calling thread; the
 * slow ones go through a shared helper that runs them on the worker pool, so their replies arrive
 * on a pool thread. No lock here guards the handler table, so registration has to be finished
 * before another thread dispatches.
 */
#include "shell/command_dispatcher.h"

#include <exception>

namespace slv {

namespace {

std::string json_type_description(const Json& value)
{
    return std::string(value.type_name());
}

} // namespace

Result<std::string> decode_string_argument(const Json& args, std::string_view key, std::string_view command)
{
    std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    // Tested before the search, because find on a value that is not an object returns end() and
    // would be reported as a missing key.
    if (!args.is_object()) {
        return fail(prefix + "the arguments are " + json_type_description(args) + ", not an object");
    }
    const auto it = args.find(key);
    if (it == args.end()) {
        // Without "playerName" the text reads: invalid args `playerName` for command
        // `launch_samp`: command launch_samp missing required key playerName.
        return fail(prefix + "command " + std::string(command) + " missing required key " + std::string(key));
    }
    if (!it->is_string()) {
        return fail(prefix + "invalid type: " + json_type_description(*it) + ", expected a string");
    }
    return it->get<std::string>();
}

CommandDispatcher::CommandDispatcher(WorkerPool& pool) : m_pool(pool)
{
}

void CommandDispatcher::register_get_saved_ucp(SavedUcpBody body)
{
    m_handlers["get_saved_ucp"] = [body = std::move(body)](const Json&, std::shared_ptr<EventSink>,
                                                           CommandReply reply) {
        // Answered on the calling thread: it reads one small file.
        std::optional<std::string> name;
        try {
            name = body();
        } catch (...) {
            name.reset();
        }
        // No saved name and a failed read look the same to the page: both arrive as null, not as
        // an error.
        reply(name ? Json(*name) : Json(nullptr));
    };
}

void CommandDispatcher::register_get_samp_server_population(PopulationBody body)
{
    // On the pool: the query may wait for the network for many seconds, and the window's
    // thread must stay free meanwhile.
    m_handlers["get_samp_server_population"] = [this, body = std::move(body)](
                                                   const Json&, std::shared_ptr<EventSink>, CommandReply reply) {
        const auto query = m_population;
        {
            // Joining the list and testing the flag happen under one lock, so a reply is either
            // taken by the running query or starts a new one. Three calls during one query cost a
            // single run of the body and get three replies.
            const std::lock_guard lock(query->mutex);
            query->waiting.push_back(std::move(reply));
            if (query->running) {
                return;
            }
            query->running = true;
        }
        run_blocking(body, population_failed_message, [query](Result<Json> result) {
            std::vector<CommandReply> waiting;
            {
                // Taking the list and clearing the flag belong together; a call arriving between
                // the two would otherwise wait for a query that has already ended.
                const std::lock_guard lock(query->mutex);
                waiting.swap(query->waiting);
                query->running = false;
            }
            // Called outside the lock, so a reply that asks for the population again does not
            // deadlock.
            for (auto& each : waiting) {
                each(result);
            }
        });
    };
}

void CommandDispatcher::register_download_gta_sa(DownloadBody body)
{
    m_handlers["download_gta_sa"] = [this, body = std::move(body)](const Json&, std::shared_ptr<EventSink> window,
                                                                 CommandReply reply) {
        // The body is copied, not moved, because the handler may be called again. Capturing the
        // shared window keeps it alive until the download ends.
        run_blocking(
            [body, window]() -> Result<Json> {
                return body(*window).map([](std::string message) { return Json(std::move(message)); });
            },
            download_failed_message, std::move(reply));
    };
}

void CommandDispatcher::register_launch_samp(LaunchBody body)
{
    m_handlers["launch_samp"] = [this, body = std::move(body)](const Json& args, std::shared_ptr<EventSink> window,
                                                             CommandReply reply) {
        // Decoded on the calling thread, so bad arguments are answered at once without taking a
        // place in the pool.
        auto player_name = decode_string_argument(args, "playerName", "launch_samp");
        if (!player_name) {
            reply(fail(player_name.error()));
            return;
        }
        run_blocking(
            [body, window, name = std::move(*player_name)]() -> Result<Json> {
                return body(name, *window).map([](std::string message) { return Json(std::move(message)); });
            },
            launch_failed_message, std::move(reply));
    };
}

// The task keeps `abort_text` as a view, so the text must outlive the task; pass a constant, not a
// temporary string.
void CommandDispatcher::run_blocking(std::function<Result<Json>()> body, std::string_view abort_text,
                                     CommandReply reply)
{
    m_pool.post([body = std::move(body), abort_text, reply = std::move(reply)] {
        Result<Json> result = fail(std::string(abort_text));
        try {
            // A failure that the body returns reaches the page unchanged; the fixed text replaces
            // exceptions alone.
            result = body();
        } catch (...) {
            // A body that aborts must not take the launcher down; the page gets the fixed text.
            result = fail(std::string(abort_text));
        }
        reply(std::move(result));
    });
}

void CommandDispatcher::dispatch_command(std::string_view name, const Json& args, std::shared_ptr<EventSink> window,
                                         CommandReply reply)
{
    const auto it = m_handlers.find(name);
    if (it == m_handlers.end()) {
        // An unknown name is still answered, so the caller is not left waiting.
        reply(fail("command " + std::string(name) + " not found"));
        return;
    }
    it->second(args, std::move(window), std::move(reply));
}

} // namespace slv
