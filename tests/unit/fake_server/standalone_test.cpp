// The fake_server program as the end-to-end tests start it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "curl_call.hpp"

// Spawns the built fake_server binary as a child process and judges it from outside, by its
// output, HTTP answers, log and exit status. The first test learns the address from the line
// printed on stdout, sends requests to it, ends the server with SIGTERM and only then reads the
// log from stderr. The second starts the program once per bad argument list and expects exit
// status 2.
extern char** environ;

namespace vantrel::fake_server {
namespace {

TEST(FakeServerProgram, PrintsItsBaseUrlServesAndStopsOnSigterm) {
    const std::string program = VANTREL_BINARY_DIR "/tests/fake_server/fake_server";
    int out[2];
    int err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe's write end as its stdout, then closes both original descriptors so
    // that no stray copy stays open in it. Stderr follows the same pattern.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    // Port 0 lets the system pick a free port, which is why the address has to be read back. The
    // account splits at its first colon: the login below sends the rest, pw:with:colons, as the
    // password.
    std::vector<std::string> args = {program, "--port", "0", "--limit", "100", "--max-request", "300", "--account",
                                     "ada@example.org:pw:with:colons", "--fault", "uploads*1=status:500:later"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept a write end, the reads to end of file below would never finish, even
    // after the child's exit.
    close(out[1]);
    close(err[1]);

    FILE* output = fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the server has printed its address, so no sleep is needed before the first
    // request.
    ASSERT_NE(fgets(line, sizeof line, output), nullptr);
    std::string base = line;
    ASSERT_TRUE(base.ends_with("\n"));
    base.pop_back();
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

    Reply login = perform({.method = "POST", .url = base + "/api/login",
                           .json_body = R"({"email":"ada@example.org","password":"pw:with:colons"})"});
    ASSERT_EQ(login.status, 200) << login.body;
    std::string key = nlohmann::json::parse(login.body)["api_key"];
    EXPECT_EQ(perform({.url = base + "/api/uploads", .api_key = key}).status, 500);
    EXPECT_EQ(perform({.url = base + "/api/quota", .api_key = key}).body, R"({"used":0,"limit":100})");
    // A body one byte over the request cap is refused unread.
    const std::string padded = R"({"email":"ada@example.org","password":"pw:with:colons","pad":")";
    // The prefix has 62 characters and the closing quote and brace 2, so 237 fillers make 301
    // bytes here; 236 make exactly 300 below, which is still accepted.
    Reply over = perform({.method = "POST", .url = base + "/api/login",
                          .json_body = padded + std::string(301 - padded.size() - 2, 'x') + "\"}"});
    EXPECT_EQ(over.status, 413) << over.body;
    Reply at_cap = perform({.method = "POST", .url = base + "/api/login",
                            .json_body = padded + std::string(300 - padded.size() - 2, 'x') + "\"}"});
    EXPECT_EQ(at_cap.status, 200) << at_cap.body;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by the signal itself would fail here: the server has to catch SIGTERM and exit with 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fgets(line, sizeof line, output), nullptr) << "one line only";
    fclose(output);

    std::string log;
    char chunk[4096];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) log.append(chunk, static_cast<size_t>(n));
    close(err[0]);
    EXPECT_NE(log.find("[fake_server] account ada@example.org api key " + key + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fake_server] GET /api/uploads 500 (scripted)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fake_server] GET /api/quota 200\n"), std::string::npos) << log;
}

TEST(FakeServerProgram, RefusesBadArguments) {
    const std::string program = VANTREL_BINARY_DIR "/tests/fake_server/fake_server";
    // In turn: a port above 65535, an unknown fault action, an account without a colon, an unknown
    // option, and an option whose value is missing.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"}, {"--fault", "quota=explode"},
                                          {"--account", "no-colon"}, {"--what", "x"}, {"--port"}}) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The program path was inserted at index 0, so args[1] is the option that names the
        // failing case.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[1];
    }
}

}  // namespace
}  // namespace vantrel::fake_server
