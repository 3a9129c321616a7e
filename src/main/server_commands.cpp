/*
 * Answers the page's account, upload list, deletion and quota commands with JSON text. Signing in
 * and registering use the server address passed in, while the others load the saved settings
 * afresh on each call and stop before any request when the address or key is empty. A server error
 * is passed on with its text unchanged. Only the account deletion writes to the settings, and it
 * does so after the server has agreed.
 */
#include "main/server_commands.hpp"

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "upload/server_calls.hpp"

namespace vantrel {

namespace {

constexpr std::string_view not_configured = "Server URL and API key must be configured";

bool configured(const Settings& settings) { return !settings.server_url.empty() && !settings.api_key.empty(); }

}  // namespace

Result<std::string> login_account(std::string_view server_url, std::string_view email, std::string_view password) {
    if (server_url.empty() || email.empty() || password.empty()) return fail("All fields are required");
    auto auth = server_login(server_url, email, password);
    if (!auth) return fail(auth.error());
    return write_auth_response(*auth);
}

Result<std::string> register_account(std::string_view server_url, std::string_view email, std::string_view password) {
    if (server_url.empty() || email.empty() || password.empty()) return fail("All fields are required");
    // Checked here, so a password that is too short is turned down without a request.
    if (password.size() < 6) return fail("Password must be at least 6 characters");
    auto auth = server_register(server_url, email, password);
    if (!auth) return fail(auth.error());
    return write_auth_response(*auth);
}

Result<std::string> delete_account(std::string_view password) {
    // This copy serves the request and is also what the key in the file is compared with
    // afterwards.
    const Settings settings = load_settings();
    if (!configured(settings)) return fail("Not signed in");
    if (password.empty()) return fail("Password is required");
    auto deleted = server_delete_account(settings.server_url, settings.api_key, password);
    if (!deleted) return fail(deleted.error());
    // Emptied in the file as it is now, so that a setting saved while the request
    // was under way is kept, and only while it still holds the deleted account's key:
    // a sign-in made meanwhile keeps its own.
    auto saved = update_settings([&](Settings& current) {
        if (current.api_key == settings.api_key) current.api_key.clear();
    });
    // The account is already gone from the server here, so this error concerns only the local
    // settings file.
    if (!saved) return fail(saved.error());
    return std::string("null");
}

Result<std::string> list_uploads() {
    const Settings settings = load_settings();
    if (!configured(settings)) return fail(std::string(not_configured));
    auto list = server_list_uploads(settings.server_url, settings.api_key);
    if (!list) return fail(list.error());
    // Made an array explicitly: a default json value is null, so an empty list would otherwise
    // come out as null and not as [].
    nlohmann::json uploads = nlohmann::json::array();
    for (const UploadEntry& entry : list->uploads) uploads.push_back(upload_entry_json(entry));
    // A generic object: its members come out in name order.
    nlohmann::json answer{{"uploads", std::move(uploads)}, {"used", list->used}, {"limit", list->limit}};
    // An indent of -1 gives one compact line. With the replace handler, bytes that are not valid
    // UTF-8 become the replacement character, where the default handler would throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> delete_upload(std::string_view file_id) {
    const Settings settings = load_settings();
    if (!configured(settings)) return fail(std::string(not_configured));
    // The server's answer to a deletion carries the new usage, so the page gets its quota without
    // a second request.
    auto deleted = server_delete_upload(settings.server_url, settings.api_key, file_id);
    if (!deleted) return fail(deleted.error());
    return write_quota(deleted->used, deleted->limit);
}

Result<std::string> check_quota() {
    const Settings settings = load_settings();
    if (!configured(settings)) return fail(std::string(not_configured));
    auto quota = server_check_quota(settings.server_url, settings.api_key);
    if (!quota) return fail(quota.error());
    return write_quota(quota->used, quota->limit);
}

}  // namespace vantrel
