#include "capture/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>

#include "common/os_error.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace vantrel {
namespace {

Result<void> os_failure(int error) { return fail(os_error_text(error)); }

ExitStatus exit_status_of(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
    return ExitStatus{std::nullopt, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The children spawned and not reaped yet. A child leaves the set, under its lock,
// just before it is reaped: until then its process id cannot be reused, so the ids
// found here under the lock may be signalled.
struct LiveChildren {
    std::mutex lock;
    // Each child's output file (empty when it writes none).
    std::map<pid_t, std::filesystem::path> pids;
    bool ending = false;
};

LiveChildren& live_children() {
    // Never destroyed: children held in static objects are reaped during exit.
    static auto* children = new LiveChildren;
    return *children;
}

// Waits, without reaping, until the child has ended; false while it runs (only
// when not blocking). `how`, when given, is told how it ended.
Result<bool> wait_for_end(pid_t pid, bool block, siginfo_t* how = nullptr) {
    siginfo_t info{};
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(os_error_text(errno));
    if (how) *how = info;
    return info.si_pid == pid;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Our environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Connects the child's descriptor `target` to a new pipe (the parent's end is
// returned) or to the null device.
Result<UniqueFd> connect_stream(SpawnSetup& setup, int target, Stdio mode, std::vector<UniqueFd>& child_ends) {
    if (mode == Stdio::Null) {
        int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
        return UniqueFd();
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    bool child_reads = target == STDIN_FILENO;
    UniqueFd& child_end = child_reads ? pipe->read : pipe->write;
    posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
    child_ends.push_back(std::move(child_end));
    return std::move(child_reads ? pipe->write : pipe->read);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        reap_now();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { reap_now(); }

void ChildProcess::reap_now() {
    if (pid_ < 0 || status_) return;
    stdin_.reset();
    (void)kill();
    (void)wait();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    auto ended = wait_for_end(pid_, false);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::optional<ExitStatus>();
    return reap_ended();
}

Result<ExitStatus> ChildProcess::wait() {
    if (status_) return *status_;
    auto ended = wait_for_end(pid_, true);
    if (!ended) return std::unexpected(ended.error());
    return reap_ended();
}

Result<ExitStatus> ChildProcess::reap_ended() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.lock);
    live.pids.erase(pid_);
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(os_error_text(errno));
    status_ = exit_status_of(raw);
    return *status_;
}

Result<void> ChildProcess::kill() {
    // Until it is reaped the process id stays ours, even after the child has ended.
    if (pid_ < 0 || status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return os_failure(errno);
    return {};
}

Result<UniqueFd> ChildProcess::open_pidfd() {
    // Until it is reaped the process id cannot name another process.
    if (pid_ < 0 || status_) return fail("the process has been reaped");
    // By its number: Debian 12's C library declares pidfd_open without C linkage.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return UniqueFd(fd);
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
    ignore_sigpipe_once();
    SpawnSetup setup;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<UniqueFd> child_ends;
    auto in = connect_stream(setup, STDIN_FILENO, options.stdin_mode, child_ends);
    if (!in) return std::unexpected(in.error());
    auto out = connect_stream(setup, STDOUT_FILENO, options.stdout_mode, child_ends);
    if (!out) return std::unexpected(out.error());
    auto err = connect_stream(setup, STDERR_FILENO, options.stderr_mode, child_ends);
    if (!err) return std::unexpected(err.error());
    // Descriptors that other threads opened without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<std::string> arg_texts;
    arg_texts.push_back(program.string());
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment(options.environment);
    std::vector<char*> argv = pointers_to(arg_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    // Spawned and recorded under one lock, so that the end of the program sees
    // every child and none starts after it.
    LiveChildren& live = live_children();
    std::lock_guard lock(live.lock);
    if (live.ending) return fail("the program is ending");
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (error != 0) return std::unexpected(os_error_text(error));
    live.pids.emplace(pid, options.output_file);
    return ChildProcess(pid, std::move(*in), std::move(*out), std::move(*err));
}

void end_child_processes() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.lock);
    live.ending = true;
    for (const auto& [pid, output] : live.pids) ::kill(pid, SIGKILL);
    // Under the lock no owner can reap these children, so each can be waited for
    // without reaping; one that ended by itself with success has finished its file.
    for (const auto& [pid, output] : live.pids) {
        if (output.empty()) continue;
        siginfo_t info{};
        auto ended = wait_for_end(pid, true, &info);
        if (ended && *ended && info.si_code == CLD_EXITED && info.si_status == 0) continue;
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
    }
}

Result<RunOutput> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
    SpawnOptions spawn_options;
    spawn_options.stdout_mode = options.collect_stdout ? Stdio::Pipe : Stdio::Null;
    spawn_options.stderr_mode = Stdio::Pipe;
    spawn_options.environment = options.environment;
    spawn_options.output_file = options.output_file;
    auto child = spawn_process(program, args, spawn_options);
    if (!child) return std::unexpected(child.error());

    struct Stream {
        UniqueFd fd;
        std::string bytes;
    };
    Stream streams[2] = {{child->take_stdout(), {}}, {child->take_stderr(), {}}};
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;

    RunOutput output;
    while (streams[0].fd || streams[1].fd) {
        pollfd fds[2];
        nfds_t count = 0;
        Stream* polled[2];
        for (Stream& stream : streams) {
            if (!stream.fd) continue;
            fds[count] = pollfd{stream.fd.get(), POLLIN, 0};
            polled[count++] = &stream;
        }
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                output.timed_out = true;
                break;
            }
            timeout_ms = static_cast<int>(left.count());
        }
        int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[8192];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                polled[i]->fd.reset();
                continue;
            }
            polled[i]->bytes.append(buffer, static_cast<size_t>(got));
        }
    }
    if (output.timed_out) (void)child->kill();
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    output.status = *status;
    output.stdout_text = decode_utf8_lossy(streams[0].bytes);
    output.stderr_text = decode_utf8_lossy(streams[1].bytes);
    return output;
}

}  // namespace vantrel
