/*
 * Sends each call's request and sorts the outcome into a record or an error text. Login and
 * registration share authenticate; listing, upload deletion and quota share read_keyed; account
 * deletion judges its reply itself, since its success carries no record. All go through exchange,
 * which puts the call's prefix on a failure that left no reply to judge. For calls that yield a
 * record, the status decides first, and only a success goes on to body errors and the reader.
 */
#include "upload/server_calls.hpp"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"

namespace vantrel {

namespace {

using Member = std::pair<const char*, std::string_view>;

// Members go out in the order given: ordered_json keeps insertion order, where plain json would
// sort by name.
std::string json_body(std::initializer_list<Member> members) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    for (const auto& [name, value] : members) body[name] = std::string(value);
    // The replace handler writes U+FFFD for bytes that are not UTF-8; the default one would throw
    // on such an email or password.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Sends the request on a client of its own; a failure before the reply head
// comes back as `failure_prefix` filled with the client's description.
Result<HttpReply> exchange(const HttpRequest& request, std::string_view failure_prefix, const HttpLimits& limits) {
    auto client = HttpClient::create(limits);
    if (!client) return fail(std::string(failure_prefix) + client.error());
    auto reply = client->send(request);
    if (!reply) return fail(std::string(failure_prefix) + reply.error().describe());
    return std::move(*reply);
}

// The "error" member of a refusal's JSON body, when it is a text. The strict
// reader gives up early on a hostile body nested deeper than its limit.
std::optional<std::string> refusal_message(std::string_view json) {
    auto read = read_json(json);
    if (!read || !read.value().is_object()) return std::nullopt;
    const nlohmann::json& value = read.value();
    auto error = value.find("error");
    // Without the type check, a body such as {"error": 5} would make get<std::string>() throw.
    if (error == value.end() || !error->is_string()) return std::nullopt;
    return cap_server_text(error->get<std::string>());
}

// `failed` serves twice: followed by ": " it prefixes a failure without a reply, and alone it is
// the message for a refusal without a usable "error" text. A refused login thus yields the
// server's own words or just "Login failed".
Result<AuthResponse> authenticate(std::string_view base, std::string_view path, std::string_view email,
                                  std::string_view password, const std::string& failed, const HttpLimits& limits) {
    auto reply = exchange({"POST", request_address(base, path), std::nullopt,
                           JsonBody{json_body({{"email", email}, {"password", password}})}},
                          failed + ": ", limits);
    if (!reply) return fail(reply.error());
    std::string text = reply->text();
    if (!reply->success()) return fail(refusal_message(text).value_or(failed));
    // A broken body is an error of its own only on success; a refusal has already returned above.
    if (auto bytes = reply->bytes(); !bytes) return fail("Parse error: " + bytes.error().describe());
    auto auth = read_auth_response(text);
    // Unlike read_keyed, this passes on the reader's own message with its position.
    if (!auth) return fail("Parse error: " + auth.error());
    // Every later call sends the key in a header, where such a key could not go.
    if (!valid_header_value(auth->api_key)) {
        return fail(failed + ": the server's API key holds a control character");
    }
    return auth;
}

// A keyed request without a body whose success reply is read as a record.
template <class Record>
Result<Record> read_keyed(const char* method, std::string address, std::string_view api_key,
                          std::string_view failure_prefix, Result<Record> (*reader)(std::string_view),
                          const HttpLimits& limits) {
    auto reply = exchange({method, std::move(address), std::string(api_key), {}}, failure_prefix, limits);
    if (!reply) return fail(reply.error());
    // A refusal here shows the body's text through cap_server_text, not just its "error" member as
    // authenticate does.
    if (!reply->success()) return fail("Server error: " + cap_server_text(reply->text()));
    auto bytes = reply->bytes();
    if (!bytes) return fail("Parse error: " + bytes.error().describe());
    auto record = reader(*bytes);
    // The reader's message is dropped: whatever the fault in the record, the text is that of a
    // decode failure.
    if (!record) return fail("Parse error: " + HttpFailure{HttpFailure::Kind::decode, {}}.describe());
    return record;
}

}  // namespace

Result<AuthResponse> server_login(std::string_view base, std::string_view email, std::string_view password,
                                  const HttpLimits& limits) {
    return authenticate(base, "/api/login", email, password, "Login failed", limits);
}

Result<AuthResponse> server_register(std::string_view base, std::string_view email, std::string_view password,
                                     const HttpLimits& limits) {
    return authenticate(base, "/api/register", email, password, "Registration failed", limits);
}

Result<void> server_delete_account(std::string_view base, std::string_view api_key, std::string_view password,
                                   const HttpLimits& limits) {
    auto reply = exchange({"DELETE", request_address(base, "/api/account"), std::string(api_key),
                           JsonBody{json_body({{"password", password}})}},
                          "Failed to delete account: ", limits);
    if (!reply) return fail(reply.error());
    // The status alone settles it, so trouble with the body cannot turn a completed deletion into
    // a failure.
    if (reply->success()) return {};
    // A body that could not be read counts as empty, which leads to the fixed text.
    auto bytes = reply->bytes();
    return fail(refusal_message(bytes ? *bytes : std::string_view{}).value_or("Account deletion failed"));
}

Result<ListResponse> server_list_uploads(std::string_view base, std::string_view api_key, const HttpLimits& limits) {
    return read_keyed("GET", request_address(base, "/api/uploads"), api_key, "Failed to fetch uploads: ",
                      read_list_response, limits);
}

Result<DeleteResponse> server_delete_upload(std::string_view base, std::string_view api_key, std::string_view id,
                                            const HttpLimits& limits) {
    // URL handling would turn these into a request on another path.
    if (id.empty() || id == "." || id == "..") {
        return fail("Failed to delete: " + HttpFailure{HttpFailure::Kind::builder, {}}.describe());
    }
    auto deleted = read_keyed("DELETE", request_address(base, "/api/upload/" + encode_path_segment(id)), api_key,
                              "Failed to delete: ", read_delete_response, limits);
    // A success status can still carry "success": false, so a DeleteResponse that reaches the
    // caller has success set.
    if (deleted && !deleted->success) return fail("Failed to delete: server reported failure");
    return deleted;
}

// Nothing here compares used with limit; both are returned as read.
Result<QuotaResponse> server_check_quota(std::string_view base, std::string_view api_key, const HttpLimits& limits) {
    return read_keyed("GET", request_address(base, "/api/quota"), api_key, "Failed to check quota: ",
                      read_quota_response, limits);
}

}  // namespace vantrel
