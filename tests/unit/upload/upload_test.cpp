#include "upload/upload.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "capture/process.hpp"
#include "capture/temp_dir.hpp"
#include "settings/settings.hpp"
#include "shell/fake_shell.hpp"
#include "unit/error_of.hpp"
#include "unit/upload/server_test_support.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using fake_server::Fault;
using fake_server::Route;
using testing::error_of;

const std::string progress_50 = R"(emit upload-progress {"phase":"Uploading...","percent":50.0})";
const std::string progress_100 = R"(emit upload-progress {"phase":"Upload complete!","percent":100.0})";

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets its own temporary folder (and so its own private capture
// folder for the poster frames) with a real one-second MP4 and GIF in it.
class Upload : public testing::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        char pattern[] = "/tmp/vantrel-upload-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        saved_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        setenv("TMPDIR", dir.c_str(), 1);
        settings.server_url = base() + "/";
        settings.api_key = key;
        mp4 = dir / "morva-capture-1234.mp4";
        gif = dir / "morva-capture-1234.gif";
        png = dir / "vantrel-shot-5678.png";
        make_media(mp4);
        make_media(gif);
        make_media(png, {"-frames:v", "1"});
    }

    void TearDown() override {
        if (saved_tmpdir) {
            setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void make_media(const fs::path& path, std::vector<std::string> extra = {"-t", "1"}) {
        std::vector<std::string> args{"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (path.extension() == ".mp4") args.insert(args.end(), {"-pix_fmt", "yuv420p"});
        args.push_back(path.string());
        auto run = run_to_end("/usr/bin/ffmpeg", args);
        ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error());
    }

    fs::path poster_path(const fs::path& main_file) const {
        return *capture_temp_dir() / ("vantrel-poster-" + main_file.stem().string() + ".jpg");
    }

    // The parts of the one upload request the server got, as "name filename type size".
    std::vector<std::string> parts_received(size_t request = 0) const {
        auto requests = server.requests();
        std::vector<std::string> parts;
        if (request >= requests.size()) return parts;
        for (const auto& part : requests[request].parts) {
            parts.push_back(part.name + " " + part.filename.value_or("-") + " " + part.content_type);
        }
        return parts;
    }

    FakeShell shell;
    Settings settings;
    fs::path dir, mp4, gif, png;
    std::optional<std::string> saved_tmpdir;
};

TEST_F(Upload, RecordingWithPosterFrame) {
    auto urls = upload(shell, settings, mp4, std::nullopt, "mp4");
    ASSERT_TRUE(urls) << urls.error();
    auto stored = server.uploads(key);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(urls->mp4_url, stored[0].url);
    EXPECT_FALSE(urls->gif_url);
    EXPECT_EQ(urls->used, fs::file_size(mp4));
    EXPECT_EQ(urls->limit, fake_server::default_limit);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/upload");
    EXPECT_EQ(requests[0].header("X-API-Key"), key);
    EXPECT_TRUE(requests[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(parts_received(), (std::vector<std::string>{"mp4 morva-capture-1234.mp4 video/mp4",
                                                           "thumb poster.jpg image/jpeg"}));
    EXPECT_EQ(requests[0].part("mp4")->data, contents(mp4));

    // The poster is a real JPEG, 320 pixels wide, and gone once it has been read.
    const std::string& jpeg = requests[0].part("thumb")->data;
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
    fs::path copy = dir / "poster-copy.jpg";
    write_file(copy, jpeg);
    RunOptions collect;
    collect.collect_stdout = true;
    auto probe = run_to_end("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=width,height", "-of", "csv=p=0", copy.string()},
                            collect);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->stdout_text, "320,240\n");
    EXPECT_FALSE(fs::exists(poster_path(mp4)));
    EXPECT_TRUE(fs::exists(mp4));

    EXPECT_EQ(shell.log_of({"emit"}), (std::vector<std::string>{progress_50, progress_100}));
}

// FFmpeg writes the poster under its name as it stands: a "%d" or "%03d" in the
// temporary folder's path is no image-sequence pattern.
TEST_F(Upload, APercentSignInTheTemporaryFolderLeavesThePosterAtItsPath) {
    for (const std::string folder : {"50%done", "a%03db", "100%"}) {
        const fs::path tmp = dir / folder;
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        const fs::path capture_dir = tmp / ("vantrel-" + std::to_string(::geteuid()));
        // The recording lies in the capture folder, as the program's own recordings do.
        for (const fs::path& recorded : {mp4, gif}) {
            SCOPED_TRACE(folder + " " + recorded.filename().string());
            const fs::path main_file = *capture_temp_dir() / recorded.filename();
            fs::copy_file(recorded, main_file);
            auto poster = make_poster(shell, main_file);
            ASSERT_TRUE(poster);
            EXPECT_EQ(*poster, capture_dir / ("vantrel-poster-" + recorded.stem().string() + ".jpg"));
            EXPECT_TRUE(contents(*poster).starts_with("\xFF\xD8\xFF"));
            fs::remove(*poster);
        }
    }
}

TEST_F(Upload, PartsForEachOutputFormat) {
    struct Case {
        std::string format;
        fs::path main_file;
        std::optional<fs::path> gif_file;
        std::vector<std::string> parts;
    };
    const std::string mp4_part = "mp4 morva-capture-1234.mp4 video/mp4";
    const std::string gif_part = "gif morva-capture-1234.gif image/gif";
    const std::string thumb_part = "thumb poster.jpg image/jpeg";
    for (const auto& [format, main_file, gif_file, parts] : std::vector<Case>{
             {"both", mp4, gif, {mp4_part, gif_part, thumb_part}},
             {"both", mp4, std::nullopt, {mp4_part, thumb_part}},
             {"gif", gif, std::nullopt, {gif_part, thumb_part}},
             {"mp4", mp4, dir / "not-looked-at.gif", {mp4_part, thumb_part}},
             {"MP4", mp4, gif, {mp4_part, gif_part, thumb_part}},
             {"png", png, std::nullopt, {"mp4 vantrel-shot-5678.png video/mp4"}},
         }) {
        server.clear_requests();
        auto urls = upload(shell, settings, main_file, gif_file, format);
        ASSERT_TRUE(urls) << format << ": " << urls.error();
        EXPECT_EQ(parts_received(), parts) << format;
        auto request = server.requests().at(0);
        EXPECT_EQ(urls->gif_url.has_value(), request.part("gif") != nullptr) << format;
        if (const auto* part = request.part("gif")) {
            EXPECT_EQ(part->data, contents(gif)) << format;
        }
        if (format == "png") {
            EXPECT_EQ(request.part("mp4")->data, contents(png));
        }
    }
}

TEST_F(Upload, UnreadableFilesEndTheUploadBeforeAnythingIsSent) {
    struct Case {
        std::string format;
        fs::path main_file;
        std::optional<fs::path> gif_file;
        std::string error;
    };
    for (const auto& [format, main_file, gif_file, error] : std::vector<Case>{
             {"mp4", dir / "gone.mp4", std::nullopt, "Failed to read MP4: No such file or directory (os error 2)"},
             {"png", dir / "gone.png", std::nullopt, "Failed to read MP4: No such file or directory (os error 2)"},
             {"gif", dir / "gone.gif", std::nullopt, "Failed to read GIF: No such file or directory (os error 2)"},
             {"both", mp4, dir / "gone.gif", "Failed to read GIF: No such file or directory (os error 2)"},
             {"both", dir, std::nullopt, "Failed to read MP4: Is a directory (os error 21)"},
         }) {
        auto urls = upload(shell, settings, main_file, gif_file, format);
        EXPECT_EQ(urls ? std::string("uploaded") : urls.error(), error) << format;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(shell.log_of({"emit"}).empty());
}

TEST_F(Upload, ServerRefusingPostersGetsASecondRequestWithoutOne) {
    server.set_fault(Route::upload, Fault::no_poster());
    ::testing::internal::CaptureStderr();
    auto urls = upload(shell, settings, mp4, std::nullopt, "mp4");
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(diagnostics, "[upload] server doesn't accept posters yet, retrying without one\n");
    EXPECT_EQ(parts_received(0).size(), 2u);
    EXPECT_EQ(parts_received(1), (std::vector<std::string>{"mp4 morva-capture-1234.mp4 video/mp4"}));
    EXPECT_EQ(server.requests().at(1).part("mp4")->data, contents(mp4));
    EXPECT_EQ(shell.log_of({"emit"}), (std::vector<std::string>{progress_50, progress_100}));
    EXPECT_FALSE(fs::exists(poster_path(mp4)));
}

TEST_F(Upload, RefusalsAndUnreadableReplies) {
    const std::string marker_body = R"({"error":"Unexpected field","code":"LIMIT_UNEXPECTED_FILE"})";
    struct Case {
        std::string format;
        fs::path main_file;
        Fault fault;
        size_t requests;
        std::string error;
        bool complete_sent;
    };
    for (const auto& [format, main_file, fault, requests, error, complete_sent] : std::vector<Case>{
             // The marker without a poster part, and a second 400 whatever it holds, are not retried.
             {"png", png, Fault::reply(400, marker_body), 1, "Server error 400 Bad Request: " + marker_body, false},
             {"mp4", mp4, Fault::reply(400, marker_body), 2, "Server error 400 Bad Request: " + marker_body, false},
             {"mp4", mp4, Fault::reply(400, "bad", "text/plain"), 1, "Server error 400 Bad Request: bad", false},
             {"mp4", mp4, Fault::reply(413, ""), 1, "Server error 413 Payload Too Large: ", false},
             {"mp4", mp4, Fault::reply(599, "x", "text/plain"), 1, "Server error 599 <unknown status code>: x", false},
             {"png", png, Fault::reply(200, "<html>", "text/html"), 1, "Parse error: error decoding response body",
              true},
             {"png", png, Fault::cut_body(), 1, "Parse error: request or response body error", true},
         }) {
        server.clear_requests();
        shell.clear_log();
        server.set_fault(Route::upload, fault);
        auto urls = upload(shell, settings, main_file, std::nullopt, format);
        EXPECT_EQ(urls ? std::string("uploaded") : urls.error(), error);
        EXPECT_EQ(server.requests().size(), requests) << error;
        std::vector<std::string> events{progress_50};
        if (complete_sent) events.push_back(progress_100);
        EXPECT_EQ(shell.log_of({"emit"}), events) << error;
        EXPECT_FALSE(fs::exists(poster_path(main_file)));
        EXPECT_TRUE(fs::exists(main_file));
    }
}

TEST_F(Upload, SendFailures) {
    settings.server_url = testing::closed_address();
    auto unreachable = upload(shell, settings, png, std::nullopt, "png");
    EXPECT_EQ(error_of(unreachable),
              "Upload failed: error sending request for url (" + settings.server_url + "/api/upload)");

    settings.server_url = base();
    settings.api_key = "two\nlines";
    EXPECT_EQ(error_of(upload(shell, settings, png, std::nullopt, "png")), "Upload failed: builder error");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, RedirectsSendTheWholeFormAgainOrTurnIntoAGet) {
    HttpLimits limits = testing::minute_limits;
    limits.stall = std::chrono::seconds(2);  // a body that never comes fails fast
    for (int status : {307, 308}) {
        server.clear_requests();
        server.set_fault(Route::upload, Fault::redirect("/api/upload", status).times(1));
        auto urls = upload(shell, settings, png, std::nullopt, "png", limits);
        ASSERT_TRUE(urls) << status << ": " << urls.error();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        EXPECT_EQ(requests[1].method, "POST") << status;
        EXPECT_EQ(parts_received(1), (std::vector<std::string>{"mp4 vantrel-shot-5678.png video/mp4"})) << status;
        EXPECT_EQ(requests[1].part("mp4")->data, contents(png)) << status;
        EXPECT_EQ(urls->mp4_url, server.uploads(key).back().url) << status;
    }
    for (int status : {301, 302, 303}) {
        server.clear_requests();
        server.set_fault(Route::upload, Fault::redirect("/api/upload", status).times(1));
        auto urls = upload(shell, settings, png, std::nullopt, "png", limits);
        EXPECT_EQ(urls ? std::string("uploaded") : urls.error(),
                  R"(Server error 405 Method Not Allowed: {"error":"Method not allowed"})");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        EXPECT_EQ(requests[1].method, "GET") << status;
        EXPECT_EQ(requests[1].body, "") << status;
        EXPECT_FALSE(requests[1].header("Content-Type")) << status;
        EXPECT_EQ(requests[1].header("X-API-Key"), key) << status;
    }
}

// Only an http(s) link without control characters may reach the clipboard.
TEST_F(Upload, LinksThatAreNoWebAddressAreAParseError) {
    const std::string good = R"("http://127.0.0.1/f/a.mp4")";
    for (const auto& [mp4, gif] : std::vector<std::pair<std::string, std::string>>{
             {R"j("javascript:alert(1)")j", "null"},
             {R"("file:///etc/passwd")", "null"},
             {R"("ftp://example.org/a.mp4")", "null"},
             {R"("https://example.org/a
rm -rf ~
")", "null"},
             {R"("https://example.org/a")", "null"},
             {R"("https://example.org/a")", "null"},
             {R"("https://")", "null"},
             {R"("/f/a.mp4")", "null"},
             {R"("")", "null"},
             {good, R"("https://example.org/a.gif
x")"},
             {good, R"("data:image/gif;base64,R0lG")"},
         }) {
        shell.clear_log();
        server.set_fault(Route::upload,
                         Fault::reply(200, R"({"mp4":)" + mp4 + R"(,"gif":)" + gif + R"(,"used":1,"limit":2})"));
        auto urls = upload(shell, settings, png, std::nullopt, "png");
        EXPECT_EQ(urls ? "uploaded: " + urls->mp4_url : urls.error(), "Parse error: error decoding response body")
            << mp4 << " " << gif;
        EXPECT_EQ(shell.log_of({"emit"}), (std::vector<std::string>{progress_50, progress_100}));
        EXPECT_TRUE(fs::exists(png));
    }
    server.set_fault(Route::upload, Fault::reply(200, R"({"mp4":)" + good + R"(,"gif":"HTTPS://Example.org/a%20b.gif","used":1,"limit":2})"));
    auto urls = upload(shell, settings, png, std::nullopt, "png");
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(urls->gif_url, "HTTPS://Example.org/a%20b.gif");
}

// A server that has the whole file may take its time to answer, but not for ever.
TEST_F(Upload, TheAnswerAfterTheWholeBodyMayComeLaterThanTheStallLimit) {
    HttpLimits limits = testing::minute_limits;
    limits.stall = std::chrono::milliseconds(300);
    limits.answer_wait = std::chrono::seconds(20);
    server.set_fault(Route::upload, Fault::delayed(std::chrono::milliseconds(1500)));
    auto urls = upload(shell, settings, png, std::nullopt, "png", limits);
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(urls->mp4_url, server.uploads(key).back().url);

    limits.answer_wait = std::chrono::seconds(1);
    server.set_fault(Route::upload, Fault::stall());
    auto [never, took] = testing::timed([&] { return upload(shell, settings, png, std::nullopt, "png", limits); });
    EXPECT_EQ(never ? std::string("uploaded") : never.error(),
              "Upload failed: error sending request for url (" + settings.server_url + "api/upload)");
    EXPECT_LT(took, testing::well_before_a_minute);
}

// With the limits an upload runs with when none are given, a server that stores
// a large capture before it answers may take longer than a minute to do so.
TEST_F(Upload, TheServerMayTakeMoreThanAMinuteToAnswerAnUpload) {
    server.set_fault(Route::upload, Fault::delayed(std::chrono::seconds(65)));
    auto urls = upload(shell, settings, png, std::nullopt, "png");
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(urls->mp4_url, server.uploads(key).back().url);
}

// While the body is being sent, the stall limit holds; the overall limit grows
// with the bytes sent, so a large upload at a fair pace is not cut short.
TEST_F(Upload, SendingIsHeldToTheStallLimitAndGetsTimeForItsSize) {
    fs::path big = dir / "vantrel-shot-big.png";
    {
        std::string bytes(16 * 1024 * 1024, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(big, bytes);
    }
    HttpLimits limits = testing::minute_limits;
    limits.stall = std::chrono::milliseconds(300);
    server.set_fault(Route::upload, Fault::drip(1, std::chrono::hours(1)));
    auto [stalled, took] = testing::timed([&] { return upload(shell, settings, big, std::nullopt, "png", limits); });
    EXPECT_EQ(stalled ? std::string("uploaded") : stalled.error(),
              "Upload failed: error sending request for url (" + settings.server_url + "api/upload)");
    EXPECT_LT(took, testing::well_before_a_minute);

    // About 6 MiB a second, so a few seconds for the file, against an overall
    // limit of half a second that grows by a second for each MiB sent.
    limits = testing::minute_limits;
    limits.total = std::chrono::milliseconds(500);
    limits.min_send_rate = 1024 * 1024;
    server.set_fault(Route::upload, Fault::drip(64 * 1024, std::chrono::milliseconds(10)));
    auto urls = upload(shell, settings, big, std::nullopt, "png", limits);
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(server.requests().back().part("mp4")->data, contents(big));
}

// Poster runs with a stand-in FFmpeg that records its arguments.
class Poster : public Upload {
protected:
    void SetUp() override {
        Upload::SetUp();
        bin = dir / "bin";
        calls = dir / "ffmpeg-calls";
        fs::create_directories(bin);
        fs::create_symlink(fs::path(VANTREL_SOURCE_DIR) / "tests/fixtures/ffmpeg/fake-ffmpeg", bin / "ffmpeg");
        saved_path = std::getenv("PATH");
        setenv("PATH", bin.c_str(), 1);
        setenv("FAKE_FFMPEG_DIR", calls.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("FAKE_FFMPEG_DIR");
        Upload::TearDown();
    }

    void script(std::string_view setting, std::string_view value) { write_file(calls / ("shot." + std::string(setting)), value); }

    std::vector<std::vector<std::string>> ffmpeg_calls() const {
        std::vector<std::vector<std::string>> result;
        for (int n = 0; fs::exists(calls / "calls" / std::to_string(n)); ++n) {
            std::string raw = contents(calls / "calls" / std::to_string(n) / "args");
            std::vector<std::string> args;
            for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
                args.push_back(raw.substr(start, end - start));
            }
            result.push_back(args);
        }
        return result;
    }

    std::vector<std::string> expected_args(std::string seek) const {
        return {"-y", "-v", "error", "-ss", seek, "-i", mp4.string(), "-frames:v", "1", "-vf", "scale=320:-2",
                "-q:v", "6", "-update", "1", poster_path(mp4).string()};
    }

    fs::path bin, calls;
    std::string saved_path;
};

TEST_F(Poster, FirstSeekThatYieldsAFrameWins) {
    fs::create_directories(calls);
    script("output", "100");
    auto poster = make_poster(shell, mp4);
    ASSERT_TRUE(poster);
    EXPECT_EQ(*poster, poster_path(mp4));
    EXPECT_EQ(fs::file_size(*poster), 100u);
    EXPECT_EQ(ffmpeg_calls(), (std::vector<std::vector<std::string>>{expected_args("0.15")}));
}

TEST_F(Poster, FailedOrEmptyFramesTryTheStartThenGiveUp) {
    fs::create_directories(calls);
    script("output", "0");
    EXPECT_FALSE(make_poster(shell, mp4));
    EXPECT_EQ(ffmpeg_calls(), (std::vector<std::vector<std::string>>{expected_args("0.15"), expected_args("0")}));
    // An empty file, as FFmpeg leaves on a full disk, is no poster and does not stay.
    EXPECT_FALSE(fs::exists(poster_path(mp4)));

    fs::remove_all(calls / "calls");
    script("output", "50");
    script("exit", "1");
    EXPECT_FALSE(make_poster(shell, mp4));
    EXPECT_EQ(ffmpeg_calls().size(), 2u);
    EXPECT_FALSE(fs::exists(poster_path(mp4)));

    // The upload goes on without a poster part.
    auto urls = upload(shell, settings, mp4, std::nullopt, "mp4");
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(parts_received(), (std::vector<std::string>{"mp4 morva-capture-1234.mp4 video/mp4"}));
}

TEST_F(Poster, WithoutFfmpegTheUploadGoesOnSilently) {
    setenv("PATH", (dir / "empty").c_str(), 1);
    shell.set_resource_dir(dir / "no-resources");
    ::testing::internal::CaptureStderr();
    auto urls = upload(shell, settings, mp4, std::nullopt, "mp4");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(parts_received(), (std::vector<std::string>{"mp4 morva-capture-1234.mp4 video/mp4"}));
}

}  // namespace
}  // namespace vantrel
