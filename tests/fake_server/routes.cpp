// The upload server's interface as the fake keeps it: accounts, their uploads and quota,
// and the stored files served back for previews.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "fake_server/fake_server.hpp"

namespace vantrel::fake_server {

namespace {

using ordered_json = nlohmann::ordered_json;

// Pads with zeros to at least the given digits: hex(26, 8) is "0000001a". A larger value gets
// longer rather than cut, and 17 characters hold the 16 digits of a full 64-bit value and the NUL.
std::string hex(std::uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// "Shot.PNG" gives "png". No filename, no dot and a dot at the end all give an empty string.
std::string lower_extension(const std::optional<std::string>& filename) {
    if (!filename) return {};
    auto dot = filename->rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = filename->substr(dot + 1);
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // for which it is undefined.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

struct Credentials {
    std::string email;
    std::string password;
};

std::optional<Credentials> read_credentials(const Request& request) {
    // With exceptions off, broken JSON yields a discarded value that is not an object, so it ends
    // in the same nullopt as a missing or empty field.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body.contains("password") || !body["email"].is_string() ||
        !body["password"].is_string()) {
        return std::nullopt;
    }
    Credentials credentials{body["email"].get<std::string>(), body["password"].get<std::string>()};
    if (credentials.email.empty() || credentials.password.empty()) return std::nullopt;
    return credentials;
}

ordered_json auth_record(const std::string& api_key, const std::string& email) {
    return {{"api_key", api_key}, {"email", email}};
}

}  // namespace

// The handlers called here take mutex_ themselves, so the caller must not hold it.
Response FakeServer::answer(const Request& request, Route route) {
    switch (route) {
        case Route::quota: return quota(request);
        case Route::uploads: return list_uploads(request);
        case Route::account: return delete_account(request);
        case Route::login: return login(request);
        case Route::register_account: return register_account(request);
        case Route::upload: return store_upload(request, true);
        case Route::delete_upload: break;  // needs its id: see exchange()
    }
    return error_response(404, "Not found");
}

// Only takes the lock; register_account already holds it and calls add_account_locked directly.
std::string FakeServer::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    return add_account_locked(email, password);
}

// The caller holds mutex_. A known email gets the new password but keeps its key and uploads, so
// adding an account twice does not invalidate a key already handed out.
std::string FakeServer::add_account_locked(const std::string& email, const std::string& password) {
    for (auto& account : accounts_) {
        if (account.email == email) {
            account.password = password;
            return account.api_key;
        }
    }
    accounts_.push_back({email, password, new_key(), {}});
    return accounts_.back().api_key;
}

std::string FakeServer::new_key() {
    // One generator per thread, so drawing needs no lock. Two 64-bit draws give 32 hex digits
    // after the prefix.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return "vk_" + hex(generator(), 16) + hex(generator(), 16);
}

// Returns a copy, which stays valid once the lock is gone. An unknown key looks the same as an
// account without uploads.
std::vector<Upload> FakeServer::uploads(const std::string& api_key) const {
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.api_key == api_key) return account.uploads;
    }
    return {};
}

// The caller holds mutex_ and keeps it while using the pointer, which leads into accounts_ and
// ends with any change that moves or removes the account. A missing header and an unknown key both
// give null, which the handlers answer with 401.
FakeServer::Account* FakeServer::account_for(const Request& request) {
    auto key = request.header("X-API-Key");
    if (!key) return nullptr;
    for (auto& account : accounts_) {
        if (account.api_key == *key) return &account;
    }
    return nullptr;
}

// The caller holds mutex_. The character after the id is part of the match, because ids grow past
// 8 digits: a bare "10000000" would also catch the files of "100000001". The two forms cover the
// media files and "-thumb.jpg".
void FakeServer::erase_files(const std::string& upload_id) {
    std::erase_if(files_, [&](const auto& entry) {
        return entry.first.starts_with(upload_id + ".") || entry.first.starts_with(upload_id + "-");
    });
}

// Summed afresh on each call, so no running total has to be kept in step with uploads added,
// copied or deleted. Posters do not count, since store_upload leaves them out of size.
std::uint64_t FakeServer::used(const Account& account) const {
    std::uint64_t total = 0;
    for (const auto& upload : account.uploads) total += upload.size;
    return total;
}

Response FakeServer::login(const Request& request) {
    auto credentials = read_credentials(request);
    if (!credentials) return error_response(400, "Email and password are required");
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.email == credentials->email && account.password == credentials->password) {
            return json_response(200, auth_record(account.api_key, account.email));
        }
    }
    return error_response(401, "Invalid email or password");
}

Response FakeServer::register_account(const Request& request) {
    auto credentials = read_credentials(request);
    if (!credentials) return error_response(400, "Email and password are required");
    // The length is counted in bytes, not characters. Only registration over HTTP has this
    // minimum; add_account takes any password.
    if (credentials->password.size() < 6) return error_response(400, "Password must be at least 6 characters");
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.email == credentials->email) return error_response(409, "Email already registered");
    }
    // The search for the email and this insertion share one lock, so two registrations of the same
    // email at once cannot both succeed.
    std::string key = add_account_locked(credentials->email, credentials->password);
    return json_response(200, auth_record(key, credentials->email));
}

Response FakeServer::delete_account(const Request& request) {
    std::lock_guard lock(mutex_);
    // The key is checked before the body, so a wrong key gets 401 even when the body is
    // unreadable.
    Account* account = account_for(request);
    if (account == nullptr) return error_response(401, "Invalid API key");
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
        return error_response(400, "Password is required");
    }
    if (body["password"].get<std::string>() != account->password) return error_response(401, "Invalid password");
    // The files have to go first: their names derive from the upload ids, which disappear with the
    // account.
    for (const auto& upload : account->uploads) erase_files(upload.id);
    // Matches by address, so exactly the account found above is removed. The pointer must not be
    // used afterwards.
    std::erase_if(accounts_, [&](const Account& a) { return &a == account; });
    return json_response(200, {{"success", true}});
}

Response FakeServer::quota(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_response(401, "Invalid API key");
    return json_response(200, {{"used", used(*account)}, {"limit", options_.limit}});
}

Response FakeServer::list_uploads(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_response(401, "Invalid API key");
    ordered_json entries = ordered_json::array();
    for (auto it = account->uploads.rbegin(); it != account->uploads.rend(); ++it) {  // newest first
        entries.push_back({{"id", it->id},
                           {"url", it->url},
                           {"page_url", it->page_url},
                           {"file_type", it->file_type},
                           {"size", it->size},
                           {"created_at", it->created_at},
                           {"thumb_url", it->thumb_url ? ordered_json(*it->thumb_url) : ordered_json(nullptr)}});
    }
    return json_response(200, {{"uploads", entries}, {"used", used(*account)}, {"limit", options_.limit}});
}

Response FakeServer::delete_upload(const Request& request, const std::string& id) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_response(401, "Invalid API key");
    auto found = std::ranges::find(account->uploads, id, &Upload::id);
    if (found == account->uploads.end()) return error_response(404, "Upload not found");
    erase_files(id);
    // Runs before the answer is built, so the "used" sent back no longer includes this upload.
    account->uploads.erase(found);
    return json_response(200, {{"success", true}, {"used", used(*account)}, {"limit", options_.limit}});
}

// Checks the key, the fields and the quota before it changes anything, so a refused request stores
// no file and uses up no id. With takes_poster false, a "thumb" part is refused like any unknown
// field.
Response FakeServer::store_upload(const Request& request, bool takes_poster) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_response(401, "Invalid API key");
    for (const auto& part : request.parts) {
        bool known = part.name == "mp4" || part.name == "gif" || (takes_poster && part.name == "thumb");
        // The lookup by name gives one part, so a second part of the same name sits at another
        // address and is refused.
        bool repeated = &part != request.part(part.name);
        if (!known || repeated) {
            return json_response(400, {{"error", "Unexpected field"}, {"code", "LIMIT_UNEXPECTED_FILE"},
                                    {"field", part.name}});
        }
    }
    const Part* main = request.part("mp4");
    const Part* gif = request.part("gif");
    const Part* thumb = request.part("thumb");
    if (main == nullptr && gif == nullptr) return error_response(400, "No file uploaded");

    // The poster is left out of the size. Filling the account exactly is allowed: with 900 used
    // and a limit of 1000, 100 bytes fit and 101 get 413.
    std::uint64_t size = (main ? main->data.size() : 0) + (gif ? gif->data.size() : 0);
    if (used(*account) + size > options_.limit) return error_response(413, "Storage limit exceeded");

    Upload upload;
    // The counter only moves forward, so the id of a deleted upload is not given out again.
    upload.id = hex(next_upload_++, 8);
    upload.size = size;
    upload.created_at = now_ms();
    upload.page_url = base_url() + "/v/" + upload.id;
    // Keeps the bytes under name and returns their address. The content type follows the extension
    // in name, not what the client declared. answer_file finds the file again by what follows
    // "/f/".
    auto store = [&](std::string name, const Part& part) {
        auto extension = name.substr(name.rfind('.') + 1);
        files_[name] = {std::string(content_type_for_extension(extension)), part.data};
        return base_url() + "/f/" + name;
    };
    if (main != nullptr) {
        // A screenshot arrives as the "mp4" part holding a PNG under its .png name.
        upload.file_type = lower_extension(main->filename) == "png" ? "png" : "mp4";
        // file_type doubles as the stored extension, so a main part with any name other than .png
        // is kept and served as mp4.
        upload.url = store(upload.id + "." + upload.file_type, *main);
    }
    if (gif != nullptr) {
        upload.gif_url = store(upload.id + ".gif", *gif);
        // Next to a main file the GIF is only an extra and url stays with the main file; alone, it
        // becomes the upload itself.
        if (main == nullptr) {
            upload.file_type = "gif";
            upload.url = *upload.gif_url;
        }
    }
    // The name ends in .jpg whatever the client called the part, and that also fixes its content
    // type.
    if (thumb != nullptr) upload.thumb_url = store(upload.id + "-thumb.jpg", *thumb);
    account->uploads.push_back(upload);

    // "mp4" carries the main address whatever the type: a PNG appears there, and a lone GIF
    // appears under both keys.
    return json_response(200, {{"mp4", upload.url},
                            {"gif", upload.gif_url ? ordered_json(*upload.gif_url) : ordered_json(nullptr)},
                            {"used", used(*account)},
                            {"limit", options_.limit}});
}

// Returns false for an unknown key or id, and true without any change for a count of 0. The
// storage limit is not consulted, so copies can take an account above it.
bool FakeServer::copy_upload(const std::string& api_key, const std::string& id, std::size_t count) {
    std::lock_guard lock(mutex_);
    auto account = std::ranges::find(accounts_, api_key, &Account::api_key);
    if (account == accounts_.end()) return false;
    auto found = std::ranges::find(account->uploads, id, &Upload::id);
    if (found == account->uploads.end()) return false;
    // A copy, not a reference: the push_back below can move the uploads and leave found dangling.
    const Upload original = *found;
    const std::string files = base_url() + "/f/";
    // The files are gathered before the loop, so files_ is not added to while it is being walked.
    std::vector<std::pair<std::string, StoredFile>> originals;
    for (const auto& [name, file] : files_)
        if (name.starts_with(id + ".") || name.starts_with(id + "-")) originals.emplace_back(name, file);
    // Swaps the id inside a file address: ".../f/00000001-thumb.jpg" becomes
    // ".../f/00000002-thumb.jpg". An address that does not begin with this server's file path and
    // the id comes back unchanged.
    auto renamed = [&](const std::string& url, const std::string& copy_id) {
        return url.starts_with(files + id) ? files + copy_id + url.substr(files.size() + id.size()) : url;
    };
    for (std::size_t i = 0; i < count; ++i) {
        Upload copy = original;
        // Each copy gets a fresh id and addresses to match, but keeps the size and creation time
        // of the original.
        copy.id = hex(next_upload_++, 8);
        copy.page_url = base_url() + "/v/" + copy.id;
        copy.url = renamed(copy.url, copy.id);
        if (copy.gif_url) copy.gif_url = renamed(*copy.gif_url, copy.id);
        if (copy.thumb_url) copy.thumb_url = renamed(*copy.thumb_url, copy.id);
        for (const auto& [name, file] : originals) files_[copy.id + name.substr(id.size())] = file;
        account->uploads.push_back(std::move(copy));
    }
    return true;
}

Response FakeServer::answer_file(const Request& request) {
    // Drops the three characters of "/f/". The path must be at least that long, or substr throws.
    std::string name = request.path.substr(3);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return error_response(404, "Not found");
    const StoredFile& file = found->second;
    const std::uint64_t size = file.bytes.size();
    // The plain 200 answer, which also serves each case below where the range is ignored.
    Response whole{200, file.content_type, file.bytes, {{"Accept-Ranges", "bytes"}}};
    // One range, "bytes=FIRST-[LAST]" or the suffix "bytes=-LENGTH", as media players
    // ask for them. A header that is not one such range is ignored, as a server may:
    // the whole file is the answer.
    auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=")) return whole;
    std::string_view spec = std::string_view(*range).substr(6);
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    // Takes digits only, up to the end of the text. A list such as "0-5,10-12" therefore fails at
    // the comma and gets the whole file, as does a number too large for 64 bits.
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    std::uint64_t first = 0;
    // An empty file has no last byte, and size - 1 would wrap round to the largest value.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    bool satisfiable = true;
    if (dash == 0) {
        auto length = number(spec.substr(1));
        if (!length) return whole;
        satisfiable = *length > 0 && size > 0;
        // Of 1000 bytes, "-200" gives 800 to 999. A length beyond the size is cut to it, so the
        // range starts at 0.
        first = size - std::min(*length, size);
    } else {
        auto from = number(spec.substr(0, dash));
        // An open end counts as the largest number, so it passes the order check below and is then
        // cut to the last byte.
        auto to = dash + 1 < spec.size() ? number(spec.substr(dash + 1))
                                         : std::optional(std::numeric_limits<std::uint64_t>::max());
        if (!from || !to || *to < *from) return whole;
        first = *from;
        // For 10 bytes, "4-100" becomes 4 to 9, while "10-" starts past the end and gets 416. Once
        // first is below size, last cannot be less than first, so the length taken below is at
        // least 1.
        last = std::min(*to, last);
        satisfiable = first < size;
    }
    // Has to return before the substr below, which throws when first lies past the end.
    if (!satisfiable) return {416, "", "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
    return {206, file.content_type, file.bytes.substr(first, last - first + 1),
            {{"Accept-Ranges", "bytes"},
             {"Content-Range",
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)}}};
}

// Looks through all accounts and asks for no key, so anyone with the address can open the page.
// Unlike the other handlers it reports a missing upload as plain text, not JSON.
Response FakeServer::answer_page(const Request& request) {
    std::string id = request.path.substr(3);
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        for (const auto& upload : account.uploads) {
            if (upload.id != id) continue;
            // Only mp4 needs a player; png and gif are both shown as images.
            std::string media = upload.file_type == "mp4"
                                    ? R"(<video src=")" + upload.url + R"(" controls autoplay loop></video>)"
                                    : R"(<img src=")" + upload.url + R"(" alt="">)";
            return {200, "text/html; charset=utf-8",
                    "<!doctype html><meta charset=utf-8><title>Upload " + id + "</title>" + media + "\n", {}};
        }
    }
    return {404, "text/plain", "Not found", {}};
}

}  // namespace vantrel::fake_server
