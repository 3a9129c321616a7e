/*
 * Sends one request as a chain of single libcurl transfers, one for each hop, because the redirect
 * rules have to be checked between hops. HttpClient::send prepares the easy handle afresh for each
 * transfer, lets the callbacks fill an Exchange, and then decides from its state and the status
 * whether to answer, fail or follow. One Deadlines object spans the whole chain and is asked from
 * the progress callback, so begin_request and end_request must enclose each transfer. The text
 * helpers at the end build addresses and vet or shorten strings without touching a client.
 */
#include "upload/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "upload/body_text.hpp"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;
// Counts redirects followed, not requests: the first request and ten more may be sent, and an
// eleventh redirect reply is a failure.
constexpr int max_redirects = 10;
constexpr std::size_t max_server_text_chars = 1000;

// The deleters let send and the helpers return early at any step without leaking a libcurl object.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes from 0x80 up would be where char is signed.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Copies the part into a std::string and frees libcurl's own allocation. A part that the address
// lacks gives nothing, not an empty string.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// An absolute http or https address with a host, or nothing.
std::optional<Url> parse_http_url(const std::string& text) {
    Url url(curl_url());
    // Without flags libcurl neither guesses nor fills in a scheme, so "example.com/x" is refused
    // here.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) return std::nullopt;
    return url;
}

// Scheme, host and port, the last with the scheme's default filled in.
std::optional<std::string> origin_of(CURLU* url) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return lower(*scheme) + "://" + lower(*host) + ":" + *port;
}

// The request's header lines; empty when memory runs out.
Slist make_headers(const std::optional<std::string>& api_key, bool json_body) {
    // No "Expect: 100-continue" pause before large bodies.
    Slist list(curl_slist_append(nullptr, "Expect:"));
    auto append = [&](const std::string& line) {
        if (!list) return;
        curl_slist* longer = curl_slist_append(list.get(), line.c_str());
        // A failed append leaves the old list intact, so reset frees it. The empty list then makes
        // later appends do nothing, and send reports a builder failure.
        if (!longer) return list.reset();
        (void)list.release();
        // libcurl returns the head of the list, which is the pointer already held. It has to be
        // released first, or this reset would free the list that it is about to keep.
        list.reset(longer);
    };
    if (api_key) append("X-API-Key: " + *api_key);
    if (json_body) append("Content-Type: application/json");
    return list;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Holds an exchange, its redirects included, to its time limits. libcurl
// reports progress at least about once a second, also while nothing moves.
class Deadlines {
public:
    // Keeps a reference to the limits, so they must outlive this object; send passes the client's
    // own member. The total time runs from here, not from each request.
    explicit Deadlines(const HttpLimits& limits) : limits_(limits), start_(Clock::now()) {}

    // Clears only what belongs to a single request; the start, the earlier waits and the earlier
    // body bytes carry over. It must run before the transfer, since the stall limit is measured
    // from the activity time set here.
    void begin_request() {
        last_activity_ = Clock::now();
        last_sent_ = last_received_ = 0;
        body_sent_at_.reset();
        head_at_.reset();
    }

    // A line of the reply head arrived.
    void head_line() {
        last_activity_ = Clock::now();
        if (!head_at_) head_at_ = last_activity_;
    }

    // From the progress callback: whether a limit has run out.
    bool expired(curl_off_t send_total, curl_off_t sent, curl_off_t received) {
        const auto now = Clock::now();
        if (sent != last_sent_ || received != last_received_) {
            last_activity_ = now;
            last_sent_ = sent;
            last_received_ = received;
        }
        // A request without a body has a send_total of 0 and so never enters the answer wait; the
        // stall limit covers it throughout. The same holds when the head begins before the body
        // has gone out whole.
        if (send_total > 0 && sent == send_total && !head_at_ && !body_sent_at_) body_sent_at_ = now;
        if (body_sent_at_ && !head_at_) {
            // While the answer is awaited this limit replaces the stall limit: under upload_limits
            // the server may be silent for five minutes, although a stall ends a transfer after 60
            // seconds.
            if (now - *body_sent_at_ > limits_.answer_wait) return true;
        } else if (now - last_activity_ > limits_.stall) {
            return true;
        }
        // Time earned by the bytes sent, over all requests so far. At 16 KiB/s, 1 MiB gives
        // 1048576 * 1000 / 16384 = 64000 ms, so a total of three minutes grows to 244 seconds plus
        // the answer waits. The max keeps a rate of 0 from dividing by zero.
        const auto sending = std::chrono::milliseconds((sent_before_ + static_cast<std::uint64_t>(sent)) * 1000 /
                                                       std::max<std::uint64_t>(limits_.min_send_rate, 1));
        return now - start_ > limits_.total + sending + waited_ + current_wait(now);
    }

    // Folds the finished request into the running sums. It has to come before the next
    // begin_request, which clears the two times that current_wait needs.
    void end_request(curl_off_t sent) {
        waited_ += current_wait(Clock::now());
        sent_before_ += static_cast<std::uint64_t>(sent);
    }

private:
    // The current request's wait for its answer, counted up to the answer wait.
    Clock::duration current_wait(Clock::time_point now) const {
        if (!body_sent_at_) return {};
        // Once the head has begun, the wait stops growing, so a slow reply body earns no extra
        // time.
        return std::min<Clock::duration>(head_at_.value_or(now) - *body_sent_at_, limits_.answer_wait);
    }

    const HttpLimits& limits_;
    const Clock::time_point start_;
    Clock::duration waited_{};      // answer waits of the earlier requests
    std::uint64_t sent_before_ = 0;  // body bytes of the earlier requests
    Clock::time_point last_activity_;
    curl_off_t last_sent_ = 0;
    curl_off_t last_received_ = 0;
    std::optional<Clock::time_point> body_sent_at_;
    std::optional<Clock::time_point> head_at_;
};

// What one request collects from libcurl's callbacks.
struct Exchange {
    // Shared by all requests of a chain, while the other fields start anew with each request.
    Deadlines& deadlines;
    std::string content_type{};
    bool has_location = false;
    bool final_head = false;     // the head being read is not an interim 1xx one
    // Lets send tell a request that got no answer from a reply whose body broke off.
    bool head_complete = false;  // a final head has arrived whole
    std::string body{};
    bool too_large = false;  // the body was cut off at max_body_bytes
};

// Called for the server's head lines only: a proxy's answer to CONNECT is
// kept from this callback, so it is never taken for the server's.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    exchange->deadlines.head_line();
    if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx reply's headers are forgotten.
        exchange->content_type.clear();
        exchange->has_location = false;
        auto space = line.find(' ');
        // The first digit of the status decides: "HTTP/1.1 100 Continue" is interim, "HTTP/2 200"
        // is final.
        exchange->final_head = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1';
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line that ends an interim head leaves this false, so a connection lost after a
        // 100 still counts as unanswered.
        exchange->head_complete = exchange->final_head;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Header names are case-insensitive, so they are compared in lower case.
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
        if (name == "content-type") exchange->content_type = value;
        if (name == "location") exchange->has_location = true;
    }
    // libcurl aborts the transfer unless the callback returns the full length, so ignored lines
    // return it too.
    return line.size();
}

// Returning 1 makes libcurl abort the transfer. The download total is not used, and the counters
// are handed on in the order that expired expects.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t send_total, curl_off_t sent) {
    return static_cast<Exchange*>(user)->deadlines.expired(send_total, sent, received) ? 1 : 0;
}

// The multipart body of one request. A file that cannot be read yet only fails
// once it is sent.
Mime make_mime(CURL* easy, const HttpForm& form) {
    Mime mime(curl_mime_init(easy));
    if (!mime) return mime;
    for (const FormPart& part : form) {
        curl_mimepart* added = curl_mime_addpart(mime.get());
        // The parts belong to the mime handle, so returning nullptr frees it together with what
        // was added so far.
        if (!added || curl_mime_name(added, part.field.c_str()) != CURLE_OK) return nullptr;
        CURLcode code;
        if (const auto* file = std::get_if<std::filesystem::path>(&part.content)) {
            code = curl_mime_filedata(added, file->c_str());
            if (code == CURLE_READ_ERROR) code = CURLE_OK;
        } else {
            const auto& bytes = std::get<std::string>(part.content);
            // The explicit size lets the bytes contain zeros; libcurl keeps its own copy.
            code = curl_mime_data(added, bytes.data(), bytes.size());
        }
        // The name must be set after curl_mime_filedata, which sets the part's file name from the
        // path on disk.
        if (code != CURLE_OK || curl_mime_filename(added, part.file_name.c_str()) != CURLE_OK ||
            curl_mime_type(added, part.content_type.c_str()) != CURLE_OK) {
            return nullptr;
        }
    }
    return mime;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t n = size * count;
    // Checked before appending, so the stored body never passes the limit: exactly 16 MiB is
    // accepted, and a piece that would cross it is dropped whole.
    if (exchange->body.size() + n > max_body_bytes) {
        exchange->too_large = true;
        return 0;  // aborts the transfer
    }
    exchange->body.append(data, n);
    return n;
}

}  // namespace

std::string HttpFailure::describe() const {
    std::string text;
    switch (kind) {
        case Kind::builder: text = "builder error"; break;
        case Kind::send: text = "error sending request"; break;
        case Kind::redirect: text = "error following redirect"; break;
        case Kind::body: text = "request or response body error"; break;
        case Kind::too_large:
            // The shift turns bytes into MiB: 16777216 >> 20 is 16.
            text = "response body too large (over " + std::to_string(max_body_bytes >> 20) + " MiB)";
            break;
        case Kind::decode: text = "error decoding response body"; break;
    }
    if (!url.empty()) text += " for url (" + url + ")";
    return text;
}

std::expected<std::string_view, HttpFailure> HttpReply::bytes() const {
    if (body_failure) return std::unexpected(HttpFailure{*body_failure, {}});
    // The view points into this reply and must not outlive it.
    return std::string_view(body);
}

std::string HttpReply::text() const {
    if (body_failure) return {};
    return decode_body_text(body, content_type);
}

Result<HttpClient> HttpClient::create(const HttpLimits& limits) {
    static std::once_flag global_init;
    // Global setup has to precede the first handle and is not thread-safe in every libcurl, so
    // concurrent first calls wait here for one run.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* easy = curl_easy_init();
    if (!easy) return fail("could not create an HTTP client");
    return HttpClient(easy, limits);
}

std::expected<HttpReply, HttpFailure> HttpClient::send(const HttpRequest& request) {
    using Kind = HttpFailure::Kind;
    auto failure = [](Kind kind, std::string url = {}) { return std::unexpected(HttpFailure{kind, std::move(url)}); };

    // make_headers copies the key into a header line as it is, so a line break in it would begin
    // another header.
    if (request.api_key && !valid_header_value(*request.api_key)) return failure(Kind::builder);
    auto first_url = parse_http_url(request.url);
    if (!first_url) return failure(Kind::builder);

    // Fixed from the original request and never relaxed: a POST that a 303 has turned into a GET
    // still may not leave the first origin.
    const bool carries_secrets = request.api_key || !std::holds_alternative<std::monostate>(request.body);
    const auto first_origin = origin_of(first_url->get());
    Url url = std::move(*first_url);
    std::string url_text = request.url;
    std::string method = request.method;
    bool with_body = !std::holds_alternative<std::monostate>(request.body);
    CURL* easy = easy_.get();
    Deadlines deadlines(limits_);

    for (int redirects = 0;; ++redirects) {
        // libcurl does not copy the header list, so it must live until the transfer ends.
        Slist headers = make_headers(request.api_key, with_body && std::holds_alternative<JsonBody>(request.body));
        if (!headers) return failure(Kind::builder);
        Exchange exchange{deadlines};
        // Drops the previous request's options, such as its body, which a request turned into a
        // GET must not inherit. Open connections survive the reset.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
        // Progress calls are off by default; without this line on_progress would never run and
        // only the connect limit below the exchange's own would remain.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
        // Declared outside the branch because libcurl reads the parts during the transfer.
        Mime mime;
        if (with_body) {
            if (const auto* json = std::get_if<JsonBody>(&request.body)) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->text.size()));
                // Not copied by libcurl; the text stays in the caller's request, which outlives
                // this call.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json->text.data());
            } else {
                // Made anew for each request, so that a redirect sends the whole body again.
                mime = make_mime(easy, std::get<HttpForm>(request.body));
                if (!mime) return failure(Kind::builder);
                curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
            }
        }
        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method != "POST" || !with_body) {
            // Reached by DELETE and by a POST without a body. A POST with one needs nothing more,
            // as the body options already select it.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        deadlines.begin_request();
        CURLcode code = curl_easy_perform(easy);
        curl_off_t sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        deadlines.end_request(sent);
        // The head decides, not the result code: when a server answers 413 and closes while the
        // upload is still running, the caller gets that status with a body failure instead of a
        // send failure.
        if (!exchange.head_complete) return failure(Kind::send, url_text);

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // A redirect status without a Location header is handed to the caller as an ordinary
        // reply.
        if (!is_redirect(status) || !exchange.has_location) {
            std::optional<Kind> body_failure;
            // Tested first, because the abort in on_body also makes the result code an error.
            if (exchange.too_large) body_failure = Kind::too_large;
            else if (code != CURLE_OK) body_failure = Kind::body;
            return HttpReply{status, std::move(exchange.content_type), std::move(exchange.body), body_failure};
        }

        if (redirects == max_redirects) return failure(Kind::redirect, url_text);
        char* target = nullptr;
        // libcurl gives the Location resolved to an absolute address. The string belongs to the
        // handle, so it is copied into url_text before the handle is used again.
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) {
            return failure(Kind::redirect, url_text);
        }
        auto next = parse_http_url(target);
        if (!next) return failure(Kind::redirect, url_text);
        // Compared with the first origin, not the previous hop. The failure names the address that
        // sent the redirect, since url_text has not been updated yet.
        if (carries_secrets && origin_of(next->get()) != first_origin) return failure(Kind::redirect, url_text);
        url = std::move(*next);
        url_text = target;
        if (status == 301 || status == 302 || status == 303) {
            method = "GET";
            // Also keeps the JSON content type out of the next request's headers.
            with_body = false;
        }
    }
}

bool valid_header_value(std::string_view value) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted; as signed chars they would be negative
    // and fail the first test.
    return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string request_address(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string address(base);
    address += path;
    return address;
}

// Works on bytes, so a character of several bytes becomes several escapes: "a/b ü" in UTF-8 gives
// "a%2Fb%20%C3%BC".
std::string encode_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (unreserved || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string cap_server_text(std::string text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count code points by their first bytes, so a cut never splits one.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && chars++ == max_server_text_chars) {
            text.resize(i);
            break;
        }
    }
    return text;
}

bool is_web_link(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Runs before the parse, which takes a C string and would see only the part before a zero
        // byte.
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, the C1 controls, in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return false;
    }
    return parse_http_url(std::string(text)).has_value();
}

}  // namespace vantrel
