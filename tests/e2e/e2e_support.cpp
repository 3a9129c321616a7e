/*
 * Runs the tested program as a real process on a live X desktop and gives tests ways to act on it
 * and watch it. A Sandbox directory holds settings and logs; Child starts processes that write
 * their output to files, and FakeServer, PulseServer and Program are built on it. Settings must be
 * written before a Program is constructed, because its constructor reads them to decide what
 * wait_ready has to wait for. Windows and input go through command-line tools such as xdotool,
 * while pixels come straight from the X server. Processes, windows and clipboard change in their
 * own time, so helpers poll through wait_until.
 */
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_tools.hpp"

extern char** environ;

namespace vantrel::e2e {

namespace fs = std::filesystem;

namespace {

// A command's standard output, byte for byte. When checked, a command that fails
// fails the test.
std::string raw_output(const std::string& command, bool checked) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (checked) ADD_FAILURE() << "`" << command << "` could not run";
        return output;
    }
    char buffer[65536];
    // With an item size of 1, fread returns a byte count, so a short last chunk is appended whole.
    // Zero bytes survive too, which raw video frames need.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // Death by a signal counts as failure as well. Partial output is dropped, so a caller gets
    // nothing rather than a truncated result.
    if (checked && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        ADD_FAILURE() << "`" << command << "` failed with status " << status;
        output.clear();
    }
    return output;
}

}  // namespace

// Trailing newlines are cut, as the shell's $(...) does, so a one-line answer can be compared or
// placed inside another command. A failing command is not reported; it shows only in what it
// printed.
std::string sh(const std::string& command) {
    std::string output = raw_output(command, false);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. The timeout does not interrupt the condition itself: one that
// blocks can overrun it.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// A file that cannot be opened reads as an empty string, so callers can poll a log that does not
// exist yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- Child

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& out, const fs::path& err) {
    // Merging through a map makes a variable from env replace the inherited one, instead of adding
    // a second entry with the same name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Split at the first equals sign only: "A=b=c" becomes the name "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) merged[name] = value;
    std::vector<std::string> env_entries;
    for (const auto& [name, value] : merged) env_entries.push_back(name + "=" + value);
    // These pointers lead into the strings of env_entries and argv_copy. Both vectors must be
    // complete before the pointers are taken, since growth would move the strings, and both must
    // live until the spawn returns.
    std::vector<char*> envp, args;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from /dev/null, so a child never waits on the terminal. Output goes to files
    // rather than pipes: the child cannot block on a full pipe, and its log can still be read
    // after it has ended.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. If the start
    // fails, pid_ becomes -1, which running() answers with false and stop() with -1.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping hands the process held so far to the other object, whose destructor then deals with it.
// In "child_ = Child(...)" the temporary therefore takes the old process down with it.
Child& Child::operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(status_, other.status_);
    std::swap(reaped_, other.reaped_);
    return *this;
}

// A child that nobody stopped is killed and reaped here, so it does not outlive its owner.
Child::~Child() {
    if (pid_ > 0 && !reaped_) stop(SIGKILL, 5s);
}

// This also collects the exit status: waitpid with WNOHANG returns the pid once the child has
// ended and 0 while it lives. After that reaped_ prevents another wait, because a status can be
// collected only once and the system may give the pid to another process.
bool Child::running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

// The result is the exit code, or -1 for a child that never started or was ended by a signal. A
// program that exits with 3 within the grace period gives 3; one that has to be killed gives -1.
// Calling this again after the exit just decodes the stored status once more.
int Child::stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (running()) {
        ::kill(pid_, signal);
        // The condition reaps the child through running(), which is why only the timeout branch
        // has to call waitpid itself.
        if (!wait_until([&] { return !running(); }, grace)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// --- Sandbox

Sandbox::Sandbox() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string. The name it
    // makes is unique, which keeps sandboxes of simultaneous test runs apart.
    std::string pattern = (fs::temp_directory_path() / "vantrel-e2e.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"settings", "data", "config", "tmp"}) fs::create_directories(root_ / dir);
}

Sandbox::~Sandbox() {
    // With an error code, a failed removal does not throw out of the destructor. Setting
    // VANTREL_E2E_KEEP to any value, even an empty one, leaves the directory in place for
    // inspection.
    std::error_code ignored;
    if (!::getenv("VANTREL_E2E_KEEP")) fs::remove_all(root_, ignored);
}

// For user id 1000 this is "vantrel-1000", under the directory that environment() passes on as
// TMPDIR.
fs::path Sandbox::capture_dir() const { return temp_dir() / ("vantrel-" + std::to_string(::getuid())); }

std::vector<fs::path> Sandbox::capture_files() const {
    std::vector<fs::path> files;
    // With the error code a directory that does not exist gives an empty list instead of an
    // exception. The order of the entries is unspecified.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(capture_dir(), error)) files.push_back(entry.path());
    return files;
}

// Program lays its own env over these entries, and Child lays the result over the inherited
// environment, so a test can override each of them.
std::map<std::string, std::string> Sandbox::environment() const {
    return {{"VANTREL_SETTINGS_DIR", settings_dir().string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"TMPDIR", temp_dir().string()}};
}

void Sandbox::write_settings(const json& members) const {
    // The defaults leave server_url and api_key empty, which Program takes as signed out.
    // ordered_json writes the members in the order given here.
    nlohmann::ordered_json settings = {
        {"server_url", ""},    {"api_key", ""},       {"audio_device", ""},
        {"fps", 30},           {"hotkey", "Ctrl+Shift+G"}, {"screenshot_hotkey", "Ctrl+Shift+S"},
        {"output_format", "both"}, {"quality", 80},   {"show_cursor", false},
    };
    // A member already listed is replaced and a new one is added at the end, so a test names only
    // what it wants changed.
    for (const auto& [name, value] : members.items()) settings[name] = value;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // Program can be started on it.
    std::ofstream(settings_file()) << settings.dump(2);
}

// --- HTTP

Response http(const std::string& method, const std::string& url, const std::string& body,
              const std::vector<std::string>& headers) {
    Response response;
    CURL* easy = curl_easy_init();
    if (!easy) return response;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // CURLOPT_CUSTOMREQUEST changes only the method's name; setting the post fields is what makes
    // libcurl send a body, so a POST needs them even when empty. The explicit size lets the body
    // hold zero bytes, as a video does. libcurl does not copy the data, so body must stay alive
    // until the transfer is over.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning any count other than n would make libcurl abort the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, n);
        return n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    // The status is filled in only when a response arrived in full. A refused connection or a
    // timeout leaves Response's default, whereas an HTTP error such as 404 is a completed transfer
    // and reports its code.
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    // The handle refers to the header list without copying it, so the list may be freed only after
    // the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return response;
}

// --- FakeServer

FakeServer::FakeServer(const Sandbox& sandbox, std::vector<std::string> flags)
    : out_(sandbox.root() / "fake_server.out"), err_(sandbox.root() / "fake_server.err") {
    std::vector<std::string> argv = {VANTREL_FAKE_SERVER};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = Child(argv, {}, out_, err_);
    // The server announces its URL as its first line of output. Waiting for the newline avoids
    // taking a half-written URL, and a server that dies ends the wait early, in which case url_ is
    // not set.
    wait_until([&] { return read_file(out_).find('\n') != std::string::npos || !child_.running(); }, 10s);
    std::string out = read_file(out_);
    if (auto newline = out.find('\n'); newline != std::string::npos) url_ = out.substr(0, newline);
}

// Gives the account a long list of three kinds of upload (a video, a video with a poster, a still
// image) from only three real uploads; the rest are copies made by the server. The least it makes
// is six entries, even for a smaller count.
bool add_long_list(const Sandbox& sandbox, FakeServer& server, const std::string& api_key, int count) {
    const auto file = [&](const std::string& name, const std::string& input_and_options) {
        const std::filesystem::path path = sandbox.root() / name;
        // The argument fills the place after -i, so it starts with the lavfi source and continues
        // with the output options.
        sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + input_and_options + " '" + path.string() + "'");
        return path;
    };
    const auto video = file("long-list.mp4", "color=c=red:s=160x108:r=30:d=1 -c:v libx264 -preset ultrafast "
                                             "-pix_fmt yuv420p -movflags +faststart");
    const auto poster = file("long-list-poster.jpg", "color=c=0x2080e0:s=160x108 -frames:v 1");
    const auto shot = file("long-list.png", "color=c=0x20c040:s=160x108 -frames:v 1");
    // Oldest first: one of each kind, copies of each, and one more copy of each.
    if (server.upload(api_key, {{"mp4", video}}) != 200 ||
        server.upload(api_key, {{"mp4", video}, {"thumb", poster}}) != 200 ||
        server.upload(api_key, {{"mp4", shot}}) != 200)
        return false;
    const json uploads = server.uploads(api_key)["uploads"];  // newest first
    if (!uploads.is_array() || uploads.size() != 3) return false;
    // The list is newest first, so index 2 is the oldest kind. Counting down keeps the copies in
    // the order of the uploads.
    for (int kind = 2; kind >= 0; --kind) {
        // Each kind gets a third of count, with the remainder going to the oldest kinds, less two
        // for its original and its final copy. For a count of 50 the copies are 15, 15 and 14,
        // which with three originals and three final copies makes 50.
        const int copies = count / 3 + (2 - kind < count % 3 ? 1 : 0) - 2;
        if (copies > 0 && !server.copy_upload(api_key, uploads[kind]["id"], copies)) return false;
    }
    // A separate pass makes the last three entries one of each kind, instead of a run of the same
    // kind.
    for (int kind = 2; kind >= 0; --kind)
        if (!server.copy_upload(api_key, uploads[kind]["id"], 1)) return false;
    return true;
}

// Must run before the Program is constructed, which then finds both values in the settings and
// counts as signed in. The key is returned so that the test can also call the server directly. If
// no account could be made, the key is empty and the settings count as signed out.
std::string sign_in(const Sandbox& sandbox, FakeServer& server, json members) {
    members["server_url"] = server.url();
    members["api_key"] = server.add_account("ada@example.org", "secret-1");
    sandbox.write_settings(members);
    return members["api_key"];
}

std::string FakeServer::add_account(const std::string& email, const std::string& password) {
    auto answer = http("POST", url_ + "/_control/account", json{{"email", email}, {"password", password}}.dump(),
                       {"Content-Type: application/json"});
    // With exceptions turned off, a body that is not JSON parses to a discarded value. That is no
    // object, so an unreachable server yields an empty key instead of an exception.
    auto value = json::parse(answer.body, nullptr, false);
    return value.is_object() && value.contains("api_key") ? value["api_key"].get<std::string>() : "";
}

// The tests' own control calls are filtered out. Calls that helpers such as upload() make go to
// /api/ paths and pass the filter. A failed query gives an empty array, which looks the same as no
// requests.
json FakeServer::requests() const {
    auto list = json::parse(http("GET", url_ + "/_control/requests").body, nullptr, false);
    json kept = json::array();
    if (!list.is_array()) return kept;
    for (auto& r : list)
        if (!r["target"].get<std::string>().starts_with("/_control/")) kept.push_back(r);
    return kept;
}

json FakeServer::uploads(const std::string& api_key) const {
    return json::parse(http("GET", url_ + "/api/uploads", "", {"X-API-Key: " + api_key}).body, nullptr, false);
}

long FakeServer::upload(const std::string& api_key,
                        const std::vector<std::pair<std::string, std::filesystem::path>>& parts) {
    // The multipart body is put together by hand: for each part a boundary line, its headers, a
    // blank line and the raw file bytes, then a closing boundary with two more dashes. The fixed
    // boundary must not occur within an uploaded file.
    const std::string boundary = "e2e-boundary";
    std::string body;
    for (const auto& [field, file] : parts) {
        const std::string ext = file.extension().string();
        const std::string type = ext == ".mp4" ? "video/mp4" : ext == ".gif" ? "image/gif" : "image/jpeg";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                file.filename().string() + "\"\r\nContent-Type: " + type + "\r\n\r\n" + read_file(file) + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return http("POST", url_ + "/api/upload", body,
                {"X-API-Key: " + api_key, "Content-Type: multipart/form-data; boundary=" + boundary})
        .status;
}

// The server does the copying, so a long list costs one request here rather than count uploads.
bool FakeServer::copy_upload(const std::string& api_key, const std::string& id, std::size_t count) {
    return http("POST", url_ + "/_control/copies", json{{"api_key", api_key}, {"id", id}, {"count", count}}.dump(),
                {"Content-Type: application/json"})
               .status == 200;
}

std::string FakeServer::file(const std::string& url) const { return http("GET", url).body; }

void FakeServer::stop() { child_.stop(SIGTERM); }

std::string FakeServer::log() const { return read_file(err_); }

// --- Program

PulseServer::PulseServer(const Sandbox& sandbox) : dir_(sandbox.root() / "pulse") {
    fs::create_directories(dir_);
    // PulseAudio expects its runtime directory to be closed to other users, and XDG_RUNTIME_DIR
    // points here.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    const std::string socket = (dir_ / "native").string();
    // The -n option skips the default configuration, so only the two modules named here are
    // loaded: a null sink, which accepts sound without any hardware, and the socket. The negative
    // idle time keeps the server up while no client is connected.
    child_ = Child({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm", "-n",
                    "--load=module-null-sink sink_name=vantrel_test",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                   {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}}, dir_ / "out", dir_ / "err");
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // pactl finds this server through the PULSE_SERVER just set in the test's own environment, and
    // each Child started later inherits it. A PulseServer therefore has to exist before the
    // Program that should use it. A timeout leaves ready_ false and does not fail the test by
    // itself.
    ready_ = wait_until([] { return sh("pactl info >/dev/null 2>&1 && echo up") == "up"; }, 10s, 100ms);
}

PulseServer::~PulseServer() {
    ::unsetenv("PULSE_SERVER");
    child_.stop(SIGTERM);
}

std::string PulseServer::log() const { return read_file(dir_ / "err"); }

// Puts a script named ffmpeg at the front of PATH that holds back calls with a -sources argument
// until release(). Two files carry the handshake: the script creates "held" when such a call
// arrives, and the test creates "released". A Program must be started after this object to inherit
// the changed PATH.
HeldListing::HeldListing(const Sandbox& sandbox) : dir_(sandbox.root() / "held-listing"), path_(::getenv("PATH")) {
    fs::create_directories(dir_ / "bin");
    const fs::path ffmpeg = dir_ / "bin" / "ffmpeg";
    // The real ffmpeg is looked up now, while PATH is still unchanged; later the lookup would find
    // this script, which would then run itself over and over. The spaces around $* let the pattern
    // match -sources as a whole argument at any position. Other calls go straight through.
    std::ofstream(ffmpeg) << "#!/bin/sh\n"
                             "case \" $* \" in *\" -sources \"*)\n"
                             "  : > '" << (dir_ / "held").string() << "'\n"
                             "  while [ ! -e '" << (dir_ / "released").string() << "' ]; do sleep 0.05; done\n"
                             "esac\n"
                             "exec " << sh("command -v ffmpeg") << " \"$@\"\n";
    fs::permissions(ffmpeg, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
}

HeldListing::~HeldListing() {
    ::setenv("PATH", path_.c_str(), 1);
    // A script still waiting would otherwise poll for good.
    release();
}

// True from the arrival of the first listing until release(). Since "released" stays in place,
// later listings no longer wait.
bool HeldListing::held() const { return fs::exists(dir_ / "held") && !fs::exists(dir_ / "released"); }

void HeldListing::release() { std::ofstream(dir_ / "released"); }

Program::Program(const Sandbox& sandbox, const std::string& path, const std::map<std::string, std::string>& env)
    : err_(sandbox.root() / "vantrel.err") {
    // A missing or broken settings file counts as signed out. The file is read once, so settings
    // written later do not change what wait_ready() expects.
    const json settings = json::parse(read_file(sandbox.settings_file()), nullptr, false);
    signed_in_ = settings.is_object() && !settings.value("server_url", "").empty() &&
                 !settings.value("api_key", "").empty();
    // This has to come before the start: afterwards it could also discard the new program's first
    // notification.
    forget_notifications();
    auto environment = sandbox.environment();
    for (const auto& [name, value] : env) environment[name] = value;
    child_ = Child({path}, environment, sandbox.root() / "vantrel.out", err_);
}

Program::~Program() {
    // Quitting first gets the program's shutdown messages into the text printed below. After an
    // earlier quit() there is nothing left to stop.
    if (child_.running()) quit();
    // What the program printed is the first thing to read when a test fails.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- vantrel stderr\n%s--- end\n", stderr_text().c_str());
}

std::string Program::stderr_text() const { return read_file(err_); }

bool main_window_drawn() {
    // The main page draws its sign-in view over the window's plain background: drawn
    // once the window shows more than one colour.
    auto main = visible_window("Vantrel");
    if (!main) return false;
    Image image = grab(main->x, main->y, main->width, main->height);
    // Each pixel is compared with the first one. After a failed grab rgb is empty, the loop body
    // never runs, and the window counts as not drawn.
    for (size_t i = 3; i < image.rgb.size(); i += 3)
        if (image.rgb[i] != image.rgb[0] || image.rgb[i + 1] != image.rgb[1] || image.rgb[i + 2] != image.rgb[2])
            return true;
    return false;
}

// The stages come in order, each with its own limit of 60 seconds, so a slow start can take
// several times that before this gives up.
bool Program::wait_ready(bool in_tray) {
    // Watching running() as well lets a crash at startup end the wait at once. The second check
    // tells a visible window from a dead program.
    if (!wait_until([&] { return window_visible("Vantrel") || !running(); }, 60s) || !running()) return false;
    if (in_tray && !wait_until([] { return tray_icon().has_value(); }, 60s)) return false;
    if (!wait_until(main_window_drawn, 60s)) return false;
    // A signed-in user's page opens the application view once it has read the
    // settings, which may take seconds on a busy machine: until then a click meant
    // for a tab lands in the sign-in view. The view is open when its Settings tab
    // shows in the accent colour.
    return !signed_in_ || wait_until(
                              [] {
                                  auto main = visible_window("Vantrel");
                                  if (!main) return false;
                                  // The offsets are tied to the page's layout and must follow it
                                  // when the tab moves. One pixel is enough; the tolerance of 40
                                  // per channel allows for smoothing.
                                  Image tab = grab(main->x + 136, main->y + 107, 1, 1);
                                  return !tab.rgb.empty() && near(tab.at(0, 0), 0x4f8cff, 40);
                              },
                              60s);
}

// Lists direct children only: an ffmpeg whose parent is an intermediate shell does not appear.
std::vector<pid_t> Program::ffmpeg_children() const {
    std::vector<pid_t> found;
    // ps exits with 1 when the program has no children.
    desktop::Outcome children = desktop::execute("ps -o pid=,comm= --ppid " + std::to_string(child_.pid()));
    // Status 1 with nothing printed is accepted as an empty list. Anything else fails the test,
    // though whatever was printed is still read.
    if (children.status != 0 && !(children.status == 1 && children.out.empty() && children.err.empty()))
        ADD_FAILURE() << "ps failed: " << children.status << " " << children.err;
    std::istringstream list(children.out);
    pid_t pid;
    std::string name;
    while (list >> pid >> name)
        if (name == "ffmpeg") found.push_back(pid);
    return found;
}

// Gives the proportional memory, in kB, of the first matching child that reports it, or 0 if there
// is none.
long Program::web_process_pss() const {
    std::istringstream children(sh("ps -o pid=,comm= --ppid " + std::to_string(child_.pid()) + " || true"));
    pid_t pid;
    std::string name;
    while (children >> pid >> name) {
        // The kernel cuts process names to 15 characters, so a long name can be matched only by
        // its beginning.
        if (!name.starts_with("WebKitWeb")) continue;
        // Matching "Pss:" with its colon leaves out related lines such as "Pss_Anon:". From "Pss:
        // 12345 kB" atol skips the spaces, stops at the unit and gives 12345.
        std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) return atol(line.c_str() + 4);
    }
    return 0;
}

int Program::quit() {
    // The program has 15 seconds to leave by itself; after that it is killed and the status is -1.
    // stop() does not reset the pid, so the windows can still be looked up by it below.
    const int status = child_.stop(SIGTERM, 15s);
    // The X server takes the windows down after the program has gone: the next
    // program on this desktop must not find these.
    wait_until([&] { return desktop::find_windows("--pid " + std::to_string(pid())).empty(); }, 10s);
    return status;
}

// --- Windows and the screen

std::optional<Geometry> visible_window(const std::string& title) {
    for (const std::string& id : desktop::find_windows("--onlyvisible --name '^" + title + "$'")) {
        // The search takes a regular expression, so the name is compared again as plain text. A
        // window that vanished in the meantime gives no value, which differs from the title, and
        // is passed over.
        if (desktop::run_on_window("xdotool getwindowname " + id) != title) continue;
        auto window_info = desktop::run_on_window("xwininfo -id " + id);
        if (!window_info) continue;  // gone
        std::istringstream info(*window_info);
        Geometry g;
        bool viewable = false;
        for (std::string line; std::getline(info, line);) {
            auto value = [&](const char* label) { return std::stoi(line.substr(line.find(label) + std::strlen(label))); };
            // The full label matters because xwininfo prints relative coordinates too, on lines
            // that also end in "X:" and "Y:" values.
            if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value("X:");
            if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value("Y:");
            if (line.find("Width:") != std::string::npos) g.width = value("Width:");
            if (line.find("Height:") != std::string::npos) g.height = value("Height:");
            if (line.find("IsViewable") != std::string::npos) viewable = true;
        }
        if (viewable) return g;
    }
    return std::nullopt;
}

bool window_visible(const std::string& title) { return visible_window(title).has_value(); }

// Finds a window that bears the given title and is marked transient for another window with the
// same title, and returns its id.
std::optional<std::string> dialog_over(const std::string& title) {
    std::vector<std::string> ids = desktop::find_windows("--onlyvisible --name '^" + title + "$'");
    for (const std::string& id : ids) {
        if (desktop::run_on_window("xdotool getwindowname " + id) != title) continue;
        auto transient = desktop::run_on_window("xprop -id " + id + " WM_TRANSIENT_FOR");
        if (!transient) continue;
        for (const std::string& parent : ids) {
            // xdotool gives ids in decimal, while xprop prints the parent in hexadecimal: 60817415
            // has to be matched as " 0x3a00007". The leading space and the match at the end of the
            // text make sure that a whole id is compared.
            std::ostringstream hex;
            hex << " 0x" << std::hex << std::stoul(parent);
            if (parent != id && transient->ends_with(hex.str())) return id;
        }
    }
    return std::nullopt;
}

bool key_in(const std::string& window_id, const std::string& keys) {
    // Keys go to whichever window has the focus, so they are sent only after this window has been
    // seen holding it. Activation is repeated every 200 ms; if it never takes effect, false is
    // returned and nothing is typed.
    if (!wait_until(
            [&] {
                if (desktop::execute("xdotool getwindowfocus").out == window_id) return true;
                desktop::execute("xdotool windowactivate " + window_id);
                return false;
            },
            20s, 200ms))
        return false;
    key(keys);
    return true;
}

namespace {

// Xlib's default handler would exit the process. Here the failed request shows up as a null image
// instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Where a channel's bits begin in a pixel.
int shift_of(unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; }

}  // namespace

// Read straight from the X server, as x11grab reads it: a grab costs no program
// start, which on a busy machine took seconds and thinned out every poll.
Image grab(int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        ADD_FAILURE() << "no X display to grab from";
        return {};
    }
    // A rectangle off the screen fails the request; it must not end the test program.
    auto* previous = XSetErrorHandler(ignore_x_error);
    XImage* pixels = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // The handler is global to the process, so it is put back at once. XGetImage waits for the
    // server's answer, so an error it causes has already been handled by this point.
    XSetErrorHandler(previous);
    Image image{width, height, {}};
    if (pixels) {
        // The masks say where each colour lies: with a red mask of 0xff0000 the shift is 16, and
        // the pixel 0x2080e0 gives 0x20, 0x80 and 0xe0. The values run from 0 to 255 only when the
        // channels are 8 bits wide.
        const int red = shift_of(pixels->red_mask), green = shift_of(pixels->green_mask),
                  blue = shift_of(pixels->blue_mask);
        image.rgb.reserve(static_cast<size_t>(width) * height * 3);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(pixels, column, row);
                image.rgb.push_back(static_cast<uint8_t>((pixel & pixels->red_mask) >> red));
                image.rgb.push_back(static_cast<uint8_t>((pixel & pixels->green_mask) >> green));
                image.rgb.push_back(static_cast<uint8_t>((pixel & pixels->blue_mask) >> blue));
            }
        }
        XDestroyImage(pixels);
    } else {
        ADD_FAILURE() << "could not grab " << width << "x" << height << "+" << x << "+" << y;
        // Callers recognise a failed grab by its empty rgb, so the size is cleared along with it.
        image = {};
    }
    XCloseDisplay(display);
    return image;
}

bool overlay_shown() {
    if (!window_visible("Capture Overlay")) return false;
    // The page draws its hint bar centred near the bottom of the screen, dark over
    // the desktop's grey whether the page dims the screen or not (it does not after a
    // capture until the next press); probed above its text, which sets its width.
    Image image = grab(960, 1024, 1, 1);
    return !image.rgb.empty() && image.rgb[0] < 40 && image.rgb[1] < 40 && image.rgb[2] < 40;
}

// The rightmost of the pill's controls, whose square icon is painted #ff7070.
std::optional<std::pair<int, int>> stop_button() {
    auto window = visible_window("Recording");
    if (!window) return std::nullopt;
    Image image = grab(window->x, window->y, window->width, window->height);
    if (image.rgb.empty()) return std::nullopt;
    // The first pass finds the rightmost column with the icon's colour, the second the topmost and
    // lowest such rows in that column. The starting values lie outside the image, so the first hit
    // replaces both.
    int right = -1, top = image.height, bottom = -1;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (near(image.at(x, y), 0xff7070, 6) && x >= right) right = x;
    if (right < 0) return std::nullopt;
    for (int y = 0; y < image.height; ++y)
        if (near(image.at(right, y), 0xff7070, 6)) top = std::min(top, y), bottom = std::max(bottom, y);
    // Three pixels in from the right edge lies inside the icon. With the window at 800,20, the
    // column 180 and rows 14 to 25, the result is 977,39.
    return std::pair{window->x + right - 3, window->y + (top + bottom) / 2};
}

std::optional<AudioList> read_audio_list(const Geometry& main) {
    // The drop-down opens under the list (at 365 in the window): a frame line in the
    // toolkit's border grey, then white entries and the selected one in the selection
    // colour; the page behind it is dark. Where it opens moves a few rows with the
    // font that sets the page and with whether the list shows its focus.
    const int left = main.x + 50, top = main.y + 360, width = 250, height = 320;
    auto entry_background = [](const uint8_t* pixel) { return near(pixel, 0xffffff, 16) || near(pixel, 0x3584e4, 40); };
    // Looks in the column at the right edge of the grab for the frame line with entry background 1
    // and 9 rows below it; the second probe rules out a thin light line. Returns the first row of
    // the entries, or -1.
    auto first_entry_row = [&](const Image& image) {
        for (int y = 0; y + 9 < 80; ++y)
            if (near(image.at(width - 1, y), 0xcdc7c2, 16) && entry_background(image.at(width - 1, y + 1)) &&
                entry_background(image.at(width - 1, y + 9)))
                return y + 1;
        return -1;
    };
    click(main.x + 200, main.y + 365);
    // On a busy machine the drop-down can be seen half drawn: it is read once two
    // grabs 100 ms apart agree.
    Image image, before;
    // The previous grab is kept in before. It is empty in the first round, so the first grab can
    // never be accepted alone.
    auto drawn = [&] {
        before = std::move(image);
        image = grab(left, top, width, height);
        return !image.rgb.empty() && first_entry_row(image) >= 0 && image.rgb == before.rgb;
    };
    if (!wait_until(drawn, 30s, 100ms)) return std::nullopt;
    const int first = first_entry_row(image);
    // The rest is read from the image already held, so the drop-down can be closed now. Waiting
    // for it to vanish keeps it from catching the test's next click.
    key("Escape");
    wait_until([&] { return !entry_background(grab(left, top, width, height).at(width - 1, first + 8)); }, 30s);
    // The entries reach down to the page's dark background.
    AudioList list;
    std::vector<int> marked;
    // Rows are counted from the first entry down, so height and selected_at are relative to the
    // list, not to the screen.
    for (; first + list.height < height && entry_background(image.at(width - 1, first + list.height)); ++list.height)
        if (near(image.at(width - 1, first + list.height), 0x3584e4, 40)) marked.push_back(list.height);
    // The middle marked row lies well inside the selected entry: if rows 24 to 47 are marked, this
    // gives 36.
    if (!marked.empty()) list.selected_at = marked[marked.size() / 2];
    return list;
}

Image decode(const fs::path& file) {
    Image image;
    // The csv options drop the section name and separate by x, so ffprobe prints "160x108", read
    // here as number, character, number.
    std::istringstream size(sh("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" +
                               file.string() + "'"));
    char x;
    size >> image.width >> x >> image.height;
    // sh() would not do here: it strips trailing newlines, and a frame may end in bytes of value
    // 10.
    std::string bytes = raw_output("ffmpeg -nostdin -loglevel error -i '" + file.string() +
                                   "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null", true);
    image.rgb.assign(bytes.begin(), bytes.end());
    // A 160x108 frame must have exactly 51840 bytes. On any other size the pixels are dropped, so
    // at() is not used with a wrong row length.
    if (image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3) image.rgb.clear();
    return image;
}

bool near(const uint8_t* pixel, uint32_t rgb, int tolerance) {
    for (int c = 0; c < 3; ++c) {
        // The shifts 16, 8 and 0 pick red, green and blue. For 0xff7070 with tolerance 6, red must
        // be at least 249 and the others between 106 and 118; tolerance 0 demands the exact
        // colour.
        int want = (rgb >> (16 - 8 * c)) & 0xff;
        if (std::abs(pixel[c] - want) > tolerance) return false;
    }
    return true;
}

// --- Test windows

void map_fixed_window(void* display, unsigned long window, int x, int y, int width, int height, const char* name) {
    auto* x_display = static_cast<Display*>(display);
    XSizeHints hints{};
    // USPosition and USSize mark the geometry as the user's own choice, which window managers tend
    // to respect, and equal minimum and maximum sizes rule out resizing. The hints are set before
    // mapping because that is when a window manager reads them.
    hints.flags = USPosition | PPosition | USSize | PSize | PMinSize | PMaxSize;
    hints.x = x, hints.y = y, hints.width = hints.min_width = hints.max_width = width;
    hints.height = hints.min_height = hints.max_height = height;
    XSetWMNormalHints(x_display, window, &hints);
    XStoreName(x_display, window, name);
    // Motif hints: no decorations, so the client area sits exactly at (x, y).
    long motif[5] = {2, 0, 0, 0, 0};
    Atom motif_atom = XInternAtom(x_display, "_MOTIF_WM_HINTS", False);
    // Xlib takes data of format 32 as an array of long, even where long has 64 bits, so motif must
    // not become an array of 32-bit integers.
    XChangeProperty(x_display, window, motif_atom, motif_atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
    XMapWindow(x_display, window);
    // Asks for the position again in case the window manager placed the window elsewhere on
    // mapping.
    XMoveWindow(x_display, window, x, y);
    XFlush(x_display);
}

// --- PaintedWindow

PaintedWindow::PaintedWindow(int x, int y, int width, int height, const uint32_t (&colours)[4])
    : x_(x), y_(y), width_(width), height_(height) {
    std::copy(colours, colours + 4, colours_);
    Display* display = XOpenDisplay(nullptr);
    // Stays null without an X server; the other methods check it before they use the connection.
    display_ = display;
    if (!display) return;
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    // The default visual takes 0xRRGGBB as the pixel value on a 24-bit TrueColor screen.
    window_ = XCreateSimpleWindow(display, root, x, y, width, height, 0, 0, colours[0]);
    const int half_w = width / 2, half_h = height / 2;
    const int places[4][2] = {{0, 0}, {half_w, 0}, {0, half_h}, {half_w, half_h}};
    for (int i = 0; i < 4; ++i) {
        // Each quarter is a child window whose background the X server paints itself, so no loop
        // has to handle Expose events. The right and lower quarters take the odd pixel: a width of
        // 101 splits into 50 and 51.
        Window part = XCreateSimpleWindow(display, window_, places[i][0], places[i][1], i % 2 ? width - half_w : half_w,
                                          i / 2 ? height - half_h : half_h, 0, 0, colours[i]);
        XMapWindow(display, part);
    }
    // The quarters do not select button presses, so a press on one of them is passed up to this
    // window, where wait_clicked() looks for it.
    XSelectInput(display, window_, ButtonPressMask);
    map_fixed_window(display, window_, x, y, width, height, "e2e painted area");
}

PaintedWindow::~PaintedWindow() {
    if (!display_) return;
    // Destroying the window takes its four child windows with it.
    XDestroyWindow(static_cast<Display*>(display_), window_);
    XCloseDisplay(static_cast<Display*>(display_));
}

bool PaintedWindow::wait_clicked() {
    if (!display_) return false;
    return wait_until(
        [&] {
            XEvent event;
            // Takes one press off the queue. A click made before the call is still waiting there
            // and counts.
            return XCheckWindowEvent(static_cast<Display*>(display_), window_, ButtonPressMask, &event) == True;
        },
        10s);
}

::testing::AssertionResult PaintedWindow::wait_drawn() {
    // The middle of each quarter, in the order of colours_: for 200x100 these are 50,25 and
    // 150,25, then 50,75 and 150,75.
    const int points[4][2] = {{width_ / 4, height_ / 4}, {3 * width_ / 4, height_ / 4},
                              {width_ / 4, 3 * height_ / 4}, {3 * width_ / 4, 3 * height_ / 4}};
    // Declared outside the lambda so that the failure message can show what the last grab saw.
    Image image;
    auto drawn = [&] {
        image = grab(x_, y_, width_, height_);
        if (image.rgb.empty()) return false;
        for (int i = 0; i < 4; ++i)
            if (!near(image.at(points[i][0], points[i][1]), colours_[i], 0)) return false;
        return true;
    };
    if (wait_until(drawn)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the painted area shows";
    if (!image.rgb.empty())
        for (const auto& point : points) {
            const uint8_t* p = image.at(point[0], point[1]);
            char colour[8];
            std::snprintf(colour, sizeof colour, "%02x%02x%02x", p[0], p[1], p[2]);
            failure << " " << colour;
        }
    if (!display_) return failure << "; no display";
    // Where the window manager put the window, and whether it is on the screen.
    auto* display = static_cast<Display*>(display_);
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    XGetWindowAttributes(display, window_, &attributes);
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame; translating the origin gives the place on the screen.
    XTranslateCoordinates(display, window_, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return failure << "; the window is " << (attributes.map_state == IsViewable ? "viewable" : "not viewable")
                   << " at " << x << "," << y << " (" << attributes.width << "x" << attributes.height << ")";
}

// --- Input

void key(const std::string& keys) { desktop::run("xdotool key --clearmodifiers " + keys); }

void drag(int x0, int y0, int x1, int y1, int button) {
    const std::string b = std::to_string(button);
    desktop::run("xdotool mousemove --sync " + std::to_string(x0) + " " + std::to_string(y0) +
                 " sleep 0.1 mousedown " + b);
    // A few steps, as a hand would move; the page follows pointer moves.
    for (int step = 1; step <= 4; ++step) {
        // Multiplying before dividing makes the last step land exactly on the target: from 100 to
        // 110 the pointer visits 102, 105, 107 and 110.
        int x = x0 + (x1 - x0) * step / 4, y = y0 + (y1 - y0) * step / 4;
        desktop::run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.05");
    }
    desktop::run("xdotool mouseup " + b);
}

void click(int x, int y, int button) {
    desktop::run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 click " +
       std::to_string(button));
}

std::string clipboard() { return desktop::clipboard(); }

// xclip stays behind to serve the empty text: its output must not hold our pipe open.
void clear_clipboard() { desktop::run("printf '' | xclip -selection clipboard >/dev/null 2>&1"); }

std::string text_at(int x, int y) {
    // Whatever the clipboard held before (a capture's link) would otherwise be read
    // back before a slow page has copied the selection.
    clear_clipboard();
    // The triple click selects the whole line of text under the point, which ctrl+c then copies.
    desktop::run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                 " click --repeat 3 --delay 80 1");
    key("ctrl+c");
    std::string text;
    wait_until([&] { return !(text = clipboard()).empty(); }, 5s);
    // Leaves the clipboard empty, so a later check does not mistake this text for something the
    // program copied. If nothing was copied within 5 seconds, the result is an empty string.
    clear_clipboard();
    return text;
}

// The text is placed between single quotes in a shell command, so it must not contain one.
void type(const std::string& text) { desktop::run("xdotool type --delay 20 '" + text + "'"); }

void click_field(int x, int y) {
    click(x, y);
    // The field's row, left of the click, crosses its left border.
    const int from = std::max(0, x - 400);
    // The accent colour on the border shows that the field has the focus; typing sooner could lose
    // the first characters. A timeout is recorded as a failure, but the test goes on.
    const bool focused = wait_until(
        [&] {
            Image row = grab(from, y, x - from, 1);
            for (int i = 0; i < row.width; ++i)
                if (near(row.at(i, 0), 0x4f8cff, 24)) return true;
            return false;
        },
        30s);
    if (!focused) ADD_FAILURE() << "the field at " << x << "," << y << " did not take the focus";
}

// --- Notifications

namespace {

// Notifications up to this id belong to earlier programs on the same desktop.
long forgotten_up_to = 0;

// Reading has a side effect: whatever is on the screen gets closed, on each poll by
// wait_for_notification() too.
std::vector<std::pair<long, Notification>> history() {
    // dunst's history holds the closed ones: close what is shown first.
    desktop::run("dunstctl close-all");
    std::vector<std::pair<long, Notification>> found;
    auto history = json::parse(desktop::run("dunstctl history"), nullptr, false);
    if (!history.is_object() || !history.contains("data") || history["data"].empty()) return found;
    for (const auto& entry : history["data"][0]) {
        // Looking fields up by JSON pointer with a default turns a missing one into 0 or an empty
        // string instead of an exception.
        found.push_back({entry.value("/id/data"_json_pointer, 0L),
                         {entry.value("/summary/data"_json_pointer, std::string()),
                          entry.value("/body/data"_json_pointer, std::string())}});
    }
    return found;
}

}  // namespace

void forget_notifications() {
    // Taking the maximum means the mark never moves back, even when the history is empty.
    for (const auto& [id, n] : history()) forgotten_up_to = std::max(forgotten_up_to, id);
}

std::vector<Notification> notifications() {
    std::vector<std::pair<long, Notification>> found;
    for (auto& entry : history())
        if (entry.first > forgotten_up_to) found.push_back(entry);
    // Sorting by id puts the oldest first, on the basis that ids rise with each notification.
    std::ranges::sort(found, {}, &std::pair<long, Notification>::first);
    std::vector<Notification> in_order;
    for (auto& [id, n] : found) in_order.push_back(n);
    return in_order;
}

std::optional<Notification> wait_for_notification(const std::string& summary, std::chrono::milliseconds timeout) {
    std::optional<Notification> found;
    wait_until(
        [&] {
            // The loop runs to the end, so among several with the same summary the newest is
            // returned.
            for (auto& n : notifications())
                if (n.summary == summary) found = n;
            return found.has_value();
        },
        timeout);
    return found;
}

// --- Tray

std::optional<Geometry> tray_icon() {
    std::istringstream geometry(desktop::tray_icon_geometry("Morva Clone"));
    Geometry g;
    // Empty or incomplete output fails the extraction, and an icon without width is not on show
    // yet; both count as no icon.
    if (!(geometry >> g.x >> g.y >> g.width >> g.height) || g.width <= 0) return std::nullopt;
    return g;
}

// --- ffprobe

std::optional<Media> probe(const fs::path& file) {
    // For a file that ffprobe cannot read, the output holds no streams, and the result is nullopt.
    auto info = json::parse(sh("ffprobe -v error -show_format -show_streams -of json '" + file.string() + "'"), nullptr,
                            false);
    if (!info.is_object() || !info.contains("streams") || info["streams"].empty()) return std::nullopt;
    Media media;
    media.format = info["format"].value("format_name", "");
    media.codec = info["streams"][0].value("codec_name", "");
    media.width = info["streams"][0].value("width", 0);
    media.height = info["streams"][0].value("height", 0);
    // ffprobe writes the duration as a JSON string such as "1.000000", hence the conversion; a
    // missing one becomes 0.
    media.duration = std::stod(info["format"].value("duration", "0"));
    return media;
}

}  // namespace vantrel::e2e
