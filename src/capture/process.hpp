#pragma once
// Child processes started from an argument vector, never through a shell.
//
// Pipes are created close-on-exec and the child gets only its three standard
// streams; SIGPIPE is ignored in this program (a write to a child that has gone
// fails with EPIPE instead of ending us) and restored to its default in the child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vantrel {

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;
    bool success() const { return code == 0; }
};

// The variables added to (or replaced in) the child's copy of our environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

enum class Stdio { Null, Pipe };

struct SpawnOptions {
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
    EnvironmentChanges environment;
    // The file the child writes, if any: removed when the program ends before the
    // child has finished it, so that no half-written file is left behind.
    std::filesystem::path output_file;
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that has not been reaped yet is killed and reaped: none is left behind.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for; empty once taken.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    bool has_stdin() const { return static_cast<bool>(stdin_); }

    // Asks without waiting: the status once the child has ended, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    // Ends the child at once (SIGKILL). Does nothing once it has been reaped, so that
    // a recycled process id is never hit.
    Result<void> kill();
    // A descriptor that turns readable when the child ends and stays bound to this
    // child after it is reaped. Fails once the child has been reaped.
    Result<UniqueFd> open_pidfd();

private:
    friend Result<ChildProcess> spawn_process(const std::filesystem::path&, const std::vector<std::string>&,
                                              const SpawnOptions&);
    ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
    void reap_now();
    Result<ExitStatus> reap_ended();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts `program` with `args` (argv[0] is the program path). Fails with the
// system's error text ("No such file or directory (os error 2)").
Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options);

// Kills every child not reaped yet and refuses new ones: when the program ends or
// restarts, nothing it started (a recording still starting, a conversion) may go on
// without it. The output file of a child that had not finished by itself is
// removed. The children's owners still reap them.
void end_child_processes();

struct RunOptions {
    EnvironmentChanges environment;
    // Standard output is discarded unless this is set.
    bool collect_stdout = false;
    // A run still going at the limit is killed; what it printed so far is kept.
    std::optional<std::chrono::milliseconds> time_limit;
    // As in SpawnOptions.
    std::filesystem::path output_file;
};

struct RunOutput {
    ExitStatus status;
    // Decoded as UTF-8, each invalid sequence becoming U+FFFD.
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
};

// Runs `program` to its end: standard input connected to nothing, standard error
// collected, standard output discarded or collected.
Result<RunOutput> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});

// The Windows command line for `program` and `args`, quoted so that the C runtime's
// argument parser splits it into exactly these items again.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace vantrel
