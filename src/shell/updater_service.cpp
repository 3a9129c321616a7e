/*
 * Runs the page's two update commands as spawned tasks and sends each outcome through the call's
 * reply. A check that finds a newer release stores it in shared state, and an install takes it
 * from there, so an install is refused until such a check has succeeded. The service closure and
 * its tasks hold that state through a shared_ptr, which keeps it alive while a task still runs.
 */
#include "shell/updater_service.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// The transfer and program are set before the service is handed out and not reassigned later, so
// tasks read them without the lock; the mutex guards pending.
struct UpdaterState {
    std::shared_ptr<updater::Transfer> transfer;
    std::filesystem::path program;
    std::mutex mutex;
    // The release that the last check reported; a later check that finds nothing
    // newer leaves it, as the page keeps offering it.
    std::optional<updater::Manifest> pending;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// A missing "updater" entry or a value of the wrong type leaves its field empty instead of failing
// here. Items that are not strings are skipped, so endpoints of ["a", 5] give a single endpoint.
UpdaterSettings settings_of(const AppContext& context) {
    UpdaterSettings settings;
    auto it = context.plugin_settings.find("updater");
    if (it == context.plugin_settings.end()) return settings;
    auto endpoints = it->second.find("endpoints");
    if (endpoints != it->second.end() && endpoints->is_array()) {
        for (const auto& endpoint : *endpoints)
            if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
    auto pubkey = it->second.find("pubkey");
    if (pubkey != it->second.end() && pubkey->is_string()) settings.pubkey = pubkey->get<std::string>();
    return settings;
}

// The manifest marks a missing date or notes with an empty string; the page gets JSON null for it.
nlohmann::ordered_json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

void check(const std::shared_ptr<UpdaterState>& state, Shell& shell, const AppContext& context, CommandCall& call) {
    // The settings, version and reply are copied into the task, which therefore does not depend on
    // the context or call references after this handler returns.
    shell.spawn([state, settings = settings_of(context), running = context.package.version, reply = call.reply] {
        auto found = updater::check(*state->transfer, settings.endpoints, settings.pubkey, running);
        if (!found) {
            reply(fail(found.error()));
            return;
        }
        if (!*found) {
            reply("null");
            return;
        }
        nlohmann::ordered_json answer = {
            {"version", (*found)->version},
            {"currentVersion", updater::format_version(running)},
            {"date", text_or_null((*found)->pub_date)},
            {"body", text_or_null((*found)->notes)},
        };
        {
            // Stored before the reply goes out, so that an install command sent in response
            // already finds it. The move comes after the answer is built because it takes the
            // manifest's strings away.
            std::lock_guard lock(state->mutex);
            state->pending = std::move(**found);
        }
        reply(answer.dump());
    });
}

void download_and_install(const std::shared_ptr<UpdaterState>& state, Shell& shell, const AppContext& context,
                          CommandCall& call) {
    auto on_event = call.args.find("onEvent");
    // An unsigned id of 2^63 or more turns negative when read as int64_t, so this test refuses it
    // along with real negative numbers; 0 is accepted.
    if (on_event == call.args.end() || !on_event->is_number_integer() || on_event->get<int64_t>() < 0) {
        call.reply(fail("invalid args `onEvent` for command `download_and_install`: expected a channel id"));
        return;
    }
    // A copy is taken so that the lock is not held during the download and a later check can
    // replace the stored release meanwhile. The stored one is not cleared, so a failed install can
    // be tried again without a new check.
    std::optional<updater::Manifest> pending;
    {
        std::lock_guard lock(state->mutex);
        pending = state->pending;
    }
    if (!pending) {
        call.reply(fail("no update has been found to install"));
        return;
    }
    // The shell is captured by reference and must outlive the task; the other captures are owned
    // by it.
    shell.spawn([state, &shell, manifest = std::move(*pending), pubkey = settings_of(context).pubkey,
                 running = context.package.version, window = call.window, channel = on_event->get<uint64_t>(),
                 reply = call.reply] {
        // Progress that cannot reach the page only leaves its bar behind; the update goes on.
        auto send = [&](const nlohmann::json& message) { (void)shell.send_channel(window, channel, message.dump()); };
        // The handlers refer to locals of this task, so they must not be called after it ends.
        updater::DownloadEvents events{
            [&](std::optional<uint64_t> length) {
                // Without a known length, data stays an empty object rather than carrying a
                // contentLength of 0.
                nlohmann::json data = nlohmann::json::object();
                if (length) data["contentLength"] = *length;
                send({{"event", "Started"}, {"data", data}});
            },
            [&](uint64_t chunk) { send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); },
            [&] { send({{"event", "Finished"}}); },
        };
        auto installed = updater::download_and_install(*state->transfer, manifest, pubkey, running, state->program, events);
        if (!installed) {
            std::fprintf(stderr, "[updater] version %s not installed: %s\n", manifest.version.c_str(),
                         installed.error().c_str());
            reply(fail(installed.error()));
            return;
        }
        std::fprintf(stderr, "[updater] version %s installed\n", manifest.version.c_str());
        reply("null");
    });
}

}  // namespace

Service updater_service(std::shared_ptr<updater::Transfer> transfer, std::filesystem::path program) {
    auto state = std::make_shared<UpdaterState>();
    state->transfer = std::move(transfer);
    state->program = std::move(program);
    // Runs before this service can start a download, so it cannot remove a file that one of its
    // own tasks is writing. An empty path means the program's location is unknown, and the cleanup
    // is skipped.
    if (!state->program.empty()) updater::remove_stale_downloads(state->program);
    // True means that the command was taken, even if it was refused or its task is still running;
    // the result travels through the reply. Other names return false.
    return {"updater", [state](Shell& shell, const AppContext& context, CommandCall& call) {
                if (call.name == "check") {
                    check(state, shell, context, call);
                    return true;
                }
                if (call.name == "download_and_install") {
                    download_and_install(state, shell, context, call);
                    return true;
                }
                return false;
            }};
}

Service updater_service() {
    // Resolved now, at start: once an update has replaced the file, /proc/self/exe
    // names the old, deleted one.
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the service is still created, with an empty program path.
    return updater_service(updater::https_transfer(), error ? std::filesystem::path() : program);
}

}  // namespace vantrel
