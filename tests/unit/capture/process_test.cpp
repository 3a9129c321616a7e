#include "capture/process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_ffmpeg.hpp"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::filesystem::path kShell = "/bin/sh";

// Opening the folder takes a descriptor that is counted too. It is there in every call, so two
// counts can still be compared. Needs the /proc of Linux.
size_t open_fd_count() {
    size_t count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(RunToEnd, CollectsStandardErrorLossilyAndTheExitCode) {
    // The octal 377 is the byte 0xFF, which is never valid in UTF-8 and so comes back as the
    // replacement character, EF BF BD.
    auto run = run_to_end(kShell, {"-c", "printf 'bad \\377 byte\\n' >&2; echo out; exit 3"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 3);
    EXPECT_FALSE(run->status.success());
    EXPECT_EQ(run->stderr_text, "bad \xEF\xBF\xBD byte\n");
    EXPECT_EQ(run->stdout_text, "");  // discarded
}

TEST(RunToEnd, CollectsStandardOutputWhenAskedAndHandsArgumentsOverWhole) {
    RunOptions options;
    options.collect_stdout = true;
    // The "sh" after the script becomes $0, so "$@" holds the four arguments behind it, the empty
    // one included.
    auto run = run_to_end(kShell, {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "\"q\"", "", "x;y"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_text, "[a b][\"q\"][][x;y]");
}

TEST(RunToEnd, AddsEnvironmentChangesToTheInheritedEnvironment) {
    testing::ScopedEnv inherited("VANTREL_TEST_INHERITED", "kept");
    testing::ScopedEnv replaced("__COMPAT_LAYER", "old");
    RunOptions options;
    options.collect_stdout = true;
    options.environment = {{"__COMPAT_LAYER", "HighDpiAware"}};
    // The count of 1 shows that the old value was replaced and not left beside the new one.
    auto run = run_to_end(kShell, {"-c", "echo \"$VANTREL_TEST_INHERITED $__COMPAT_LAYER\"; env | grep -c __COMPAT"},
                          options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "kept HighDpiAware\n1\n");
}

TEST(RunToEnd, ReportsAChildEndedBySignal) {
    auto run = run_to_end(kShell, {"-c", "kill -TERM $$"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->status.code.has_value());
    EXPECT_EQ(run->status.signal, SIGTERM);
    EXPECT_FALSE(run->status.success());
}

TEST(RunToEnd, ARunThatCannotBeCreatedFailsWithTheOsErrorText) {
    testing::TempDir dir;
    // A program that cannot be started is an error of the call itself, so callers need not tell it
    // from an exit code.
    auto missing = run_to_end(dir.path() / "no-such-ffmpeg", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // A folder where the program should be.
    auto folder = run_to_end(dir.path(), {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Permission denied (os error 13)");
}

TEST(RunToEnd, KillsARunAtItsTimeLimitAndKeepsWhatItPrinted) {
    RunOptions options;
    options.time_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    // The exec turns the shell into sleep, so the kill ends the one process there is. A separate
    // sleep could live on and hold the standard error pipe open.
    auto run = run_to_end(kShell, {"-c", "echo partial >&2; exec sleep 30"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_EQ(run->stderr_text, "partial\n");
}

TEST(SpawnProcess, TheChildGetsOnlyItsStandardStreamsAndWeKeepNoStrayDescriptors) {
    // Taken before the dup, whose copy is closed again before the second count, so the two differ
    // only if the run itself left a descriptor open.
    size_t before = open_fd_count();
    // A descriptor of ours that is not close-on-exec must not reach the child either.
    int leaky = ::dup(STDERR_FILENO);
    RunOptions options;
    options.collect_stdout = true;
    // $$ is the process id of the shell, so the listing is about the direct child.
    auto run = run_to_end(kShell, {"-c", "ls /proc/$$/fd"}, options);
    ::close(leaky);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "0\n1\n2\n");
    EXPECT_EQ(open_fd_count(), before);
}

TEST(SpawnProcess, StandardInputPipeReachesTheChildAndNullInputEndsAtOnce) {
    SpawnOptions options;
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn_process(kShell, {"-c", "read line; echo \"got $line\"; cat"}, options);
    ASSERT_TRUE(child) << child.error();
    // Taking the pipe moves its ownership out of the child object, which is why has_stdin is false
    // from here on.
    UniqueFd in = child->take_stdin();
    EXPECT_FALSE(child->has_stdin());
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    // Closing our end is what lets cat finish. With it open, cat would wait for more input and the
    // read loop below would never see the end of the output.
    in.reset();
    UniqueFd out = child->take_stdout();
    char buffer[64];
    std::string text;
    for (ssize_t got; (got = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    EXPECT_EQ(text, "got hello\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    // Standard input "none": cat sees the end of its input at once.
    auto cat = run_to_end("/bin/cat", {});
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->status.success());
}

TEST(ChildProcess, PollsWithoutWaitingKillsOnlyWhileUnreapedAndLeavesNoProcessBehind) {
    auto child = spawn_process("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    // Two layers: the outer result says that the question could be asked, and the empty value
    // inside that the child is still running.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Reaped: killing again is a no-op and waiting answers the same status.
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait()->signal, SIGKILL);

    {
        auto dropped = spawn_process("/bin/sleep", {"30"}, {});
        ASSERT_TRUE(dropped);
        // Kept outside the block, since the child object is gone by the time the pid is checked.
        pid = dropped->pid();
    }
    // Dropping a running child kills and reaps it: the pid is gone, not a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH shows
    // that the child was reaped and not just killed.
    EXPECT_EQ(errno, ESRCH);
}

// In a child process of the test: the end is for good, and the next test must still spawn.
TEST(EndChildProcesses, KillsChildrenStillRunningWhoeverHoldsThemAndRefusesNewOnes) {
    // Exit code 2 means that the setup failed, 1 that an expectation did not hold and 0 that all
    // held. The block leaves through _Exit, so no destructor could kill a child and hide one that
    // end_child_processes missed.
    EXPECT_EXIT(
        {
            auto finished = spawn_process("/bin/true", {}, {});
            auto waited = spawn_process("/bin/sleep", {"30"}, {});
            auto polled = spawn_process("/bin/sleep", {"30"}, {});
            if (!finished || !finished->wait() || !waited || !polled) std::_Exit(2);
            // One is waited for by another thread, as the log reader and a stop do.
            std::optional<ExitStatus> seen_by_waiter;
            std::thread waiter([&] {
                // Written by the waiter thread and read after the join, so it needs no lock.
                if (auto status = waited->wait()) seen_by_waiter = *status;
            });
            end_child_processes();
            waiter.join();
            auto polled_status = polled->wait();
            auto refused = spawn_process("/bin/true", {}, {});
            const bool ok = seen_by_waiter && seen_by_waiter->signal == SIGKILL && polled_status &&
                            polled_status->signal == SIGKILL && finished->wait()->success() && !refused &&
                            refused.error() == "the program is ending";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A conversion or grab cut short by the end of the program would leave half a file.
TEST(EndChildProcesses, RemovesTheOutputOfAChildCutShortAndKeepsAFinishedOne) {
    // GoogleTest's TempDir function, not the class of that name in fake_ffmpeg.hpp. The folder is
    // made before EXPECT_EXIT starts its own process, and removed by the test process afterwards.
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "vantrel-end-outputs";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto cut = folder / "cut.gif";
    const auto done = folder / "done.gif";
    SpawnOptions writes_done;
    // Tells the process code which file belongs to the child. The script gets the same path as $0
    // and does the writing itself.
    writes_done.output_file = done;
    SpawnOptions writes_cut;
    writes_cut.output_file = cut;
    EXPECT_EXIT(
        {
            // The finished child has ended but is not reaped yet, as when its owner
            // has not come back to it before the end.
            auto finished = spawn_process(kShell, {"-c", "echo whole > \"$0\"", done.string()},
                                          writes_done);
            auto running = spawn_process(kShell, {"-c", "echo half > \"$0\"; exec sleep 30", cut.string()},
                                         writes_cut);
            if (!finished || !running) std::_Exit(2);
            while (!std::filesystem::exists(cut) || !std::filesystem::exists(done)) {
                // The files show only that both scripts have begun to write. The waitid after the
                // loop then waits for the first one to end, and WNOWAIT leaves it unreaped, so
                // end_child_processes must find out by itself that its output is whole.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(finished->pid()), &info, WEXITED | WNOWAIT) != 0) std::_Exit(3);
            end_child_processes();
            std::_Exit(!std::filesystem::exists(cut) && std::filesystem::exists(done) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(folder);
}

// A program killed outright (SIGKILL, the OOM killer) cannot end its children; they
// end by themselves, asked to finish (SIGTERM), even when the thread that spawned
// them ended long before. This test adopts the orphan to see how it ended.
TEST(SpawnProcess, AChildEndsWhenTheProgramThatSpawnedItIsKilled) {
    const auto pid_file = std::filesystem::path(::testing::TempDir()) / "vantrel-orphan.pid";
    std::filesystem::remove(pid_file);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_EXIT(
        {
            std::optional<ChildProcess> child;
            std::thread([&] {
                if (auto spawned = spawn_process("/bin/sleep", {"30"}, {})) child.emplace(std::move(*spawned));
            }).join();
            if (!child) std::_Exit(2);
            // The end of the spawning thread is no reason for the child to end.
            std::this_thread::sleep_for(200ms);
            if (auto running = child->try_wait(); !running || *running) std::_Exit(3);
            std::ofstream(pid_file) << child->pid();
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    pid_t orphan = 0;
    std::ifstream(pid_file) >> orphan;
    ASSERT_GT(orphan, 0);
    int raw = 0;
    pid_t reaped;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((reaped = ::waitpid(orphan, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (reaped == 0) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, orphan) << "the child outlived the program";
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
}

TEST(SpawnProcess, WritingToAChildThatHasGoneFailsInsteadOfRaisingSigpipe) {
    SpawnOptions options;
    options.stdin_mode = Stdio::Pipe;
    auto child = spawn_process("/bin/true", {}, options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // Our end of the pipe outlives the child and can be taken after the wait. Waiting first makes
    // sure that the reading end is closed; otherwise the byte could just land in the pipe's
    // buffer.
    UniqueFd in = child->take_stdin();
    EXPECT_EQ(::write(in.get(), "q", 1), -1);
    // By default SIGPIPE would end the test program at the write, so this line is reached only if
    // the signal is kept from doing that.
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace vantrel
