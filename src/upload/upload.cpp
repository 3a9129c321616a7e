/*
 * Takes a capture from its files on disk to the links the server returns. upload creates the
 * client and checks the files first, so that those failures come before FFmpeg runs or a page
 * hears of progress. make_poster then tries for a still image, which is loaded into memory and
 * removed from disk before the request goes out; if none can be made, the upload goes on without
 * it. The reply must pass the status, body and link checks in that order to become UploadUrls.
 */
#include "upload/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "capture/ffmpeg_locate.hpp"
#include "capture/process.hpp"
#include "capture/temp_dir.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "settings/settings.hpp"
#include "upload/body_text.hpp"
#include "upload/progress.hpp"
#include "upload/upload_form.hpp"

namespace vantrel {

namespace {

// Sought anywhere in the body of a 400 reply, whatever its format; a 400 without it is not
// retried.
constexpr std::string_view poster_refused_marker = "LIMIT_UNEXPECTED_FILE";

// The files stream while the request is sent; this finds an unreadable one
// before anything goes out, with the system's description.
Result<void> check_readable(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    char byte;
    // Opening a directory for reading succeeds and only the read fails, so one byte is tried. An
    // empty file gives 0 and passes.
    ssize_t got = read(fd, &byte, 1);
    // Saved before close(), which may overwrite errno.
    int error = errno;
    close(fd);
    if (got < 0) return fail(os_error_text(error));
    return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that did not open also reads as an empty string; is_open() tells it from a file that
    // is empty.
    if (in.bad() || !in.is_open()) return std::nullopt;
    return bytes;
}

std::string server_error(const HttpReply& reply) {
    return "Server error " + status_with_reason(reply.status) + ": " + cap_server_text(reply.text());
}

}  // namespace

// For "clip.mp4" the poster is "vantrel-poster-clip.jpg", and a 1920x1080 video gives 320x180, as
// -2 keeps the proportions with an even height. The caller must delete the file returned.
std::optional<std::filesystem::path> make_poster(Shell& shell, const std::filesystem::path& main_file) {
    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) return std::nullopt;
    std::filesystem::path stem = main_file.stem();
    if (main_file.filename().empty() || stem.empty()) return std::nullopt;
    auto folder = capture_temp_dir();
    if (!folder) return std::nullopt;
    const std::filesystem::path poster = *folder / ("vantrel-poster-" + decode_utf8_lossy(stem.native()) + ".jpg");

    SpawnOptions options;
    options.output_file = poster;
    std::error_code ignored;
    // A video shorter than 0.15 s has no frame at the first position, so the second run takes one
    // from the start.
    for (const char* seek : {"0.15", "0"}) {
        // A poster left by an earlier run would otherwise pass the size check below.
        std::filesystem::remove(poster, ignored);
        // "-update 1" makes FFmpeg write the poster under its name as it stands, which a
        // "%d" in the temporary folder's path would otherwise turn into a sequence pattern.
        auto child = spawn_process(*ffmpeg,
                                   {"-y", "-v", "error", "-ss", seek, "-i", main_file.string(), "-frames:v", "1",
                                    "-vf", "scale=320:-2", "-q:v", "6", "-update", "1", poster.string()},
                                   options);
        if (!child) break;
        auto status = child->wait();
        if (!status) break;
        std::error_code size_error;
        auto size = std::filesystem::file_size(poster, size_error);
        // FFmpeg can exit with success without having written a frame, so the file is checked too.
        // On an error file_size returns the largest value, which size > 0 alone would accept.
        if (status->success() && !size_error && size > 0) return poster;
    }
    // What a failed run began (an empty file on a full disk) is no poster.
    std::filesystem::remove(poster, ignored);
    return std::nullopt;
}

Result<UploadUrls> upload(Shell& shell, const Settings& settings, const std::filesystem::path& main_file,
                          const std::optional<std::filesystem::path>& gif_file, std::string_view output_format,
                          const HttpLimits& limits) {
    auto client = HttpClient::create(limits);
    if (!client) return fail("Upload failed: " + client.error());

    UploadFiles files;
    if (output_format == "gif") {
        if (auto readable = check_readable(main_file); !readable) return fail("Failed to read GIF: " + readable.error());
        files.gif = main_file;
    } else {
        if (auto readable = check_readable(main_file); !readable) return fail("Failed to read MP4: " + readable.error());
        files.mp4 = main_file;
        // Under "mp4" a GIF file passed along is left out of the form and not even checked.
        if (gif_file && output_format != "mp4") {
            auto readable = check_readable(*gif_file);
            if (!readable) return fail("Failed to read GIF: " + readable.error());
            files.gif = *gif_file;
        }
    }

    std::optional<std::filesystem::path> poster_path;
    if (output_format != "png") poster_path = make_poster(shell, main_file);

    const std::string address = request_address(settings.server_url, "/api/upload");
    // A fixed step, not a measurement: nothing is sent between 50 and 100.
    send_progress(shell, "Uploading...", 50);

    std::optional<std::string> poster;
    if (poster_path) {
        // If the read fails, poster stays empty and the upload goes on; the file is removed either
        // way.
        poster = read_small_file(*poster_path);
        std::error_code ignored;
        std::filesystem::remove(*poster_path, ignored);
    }

    // The form receives the poster as a view, so the string must outlive the request.
    auto reply = send_upload_request(*client, address, settings.api_key, build_upload_form(files, poster));
    if (!reply) return fail("Upload failed: " + reply.error().describe());

    // Only a request that carried a poster is retried, and the retry carries none, so there are
    // two requests at most.
    if (poster && reply->status == 400) {
        if (reply->text().find(poster_refused_marker) == std::string::npos) return fail(server_error(*reply));
        std::fputs("[upload] server doesn't accept posters yet, retrying without one\n", stderr);
        reply = send_upload_request(*client, address, settings.api_key, build_upload_form(files, std::nullopt));
        if (!reply) return fail("Upload failed: " + reply.error().describe());
    }
    if (!reply->success()) return fail(server_error(*reply));

    // Sent before the body is read, so a "Parse error" can still follow the 100.
    send_progress(shell, "Upload complete!", 100);
    auto bytes = reply->bytes();
    if (!bytes) return fail("Parse error: " + bytes.error().describe());
    auto response = read_upload_response(*bytes);
    // The link goes on the clipboard, where a line break could run a command
    // when pasted into a terminal.
    if (!response || !is_web_link(response->mp4) || (response->gif && !is_web_link(*response->gif))) {
        return fail("Parse error: " + HttpFailure{HttpFailure::Kind::decode, {}}.describe());
    }
    return UploadUrls{std::move(response->mp4), std::move(response->gif), response->used, response->limit};
}

}  // namespace vantrel
