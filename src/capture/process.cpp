#include "capture/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

// What a child needs, prepared beforehand: until exec the child runs in the memory
// of the thread that forked it, suspended meanwhile, so it makes only
// async-signal-safe calls and allocates nothing.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    // The descriptors that become the child's standard input, output and error.
    int stdio[3];
};

[[noreturn]] void fail_in_child(int report) {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// Runs in the child, with every signal blocked.
[[noreturn]] void run_child(const ChildPlan& plan, pid_t parent, int report) {
    // A child left behind by a killed program (SIGKILL, the OOM killer) would run on
    // without anyone to end it: a recording would fill the disk. SIGTERM makes FFmpeg
    // finish the file it is writing.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(report);
    // The program may have died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const int fd = plan.stdio[target];
        // dup2 onto itself would leave close-on-exec set.
        if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) fail_in_child(report);
    }
    // Descriptors that other threads opened without close-on-exec stay out of the child
    // too; only the report pipe stays until exec closes it.
    const auto first = static_cast<unsigned>(STDERR_FILENO + 1);
    const auto kept = static_cast<unsigned>(report);
    if (kept > first) ::close_range(first, kept - 1, 0);
    ::close_range(kept + 1, ~0U, 0);
    // The program's handlers must not run in the child before exec resets them, and
    // the SIGPIPE it ignores is the child's to take.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;
        if (sig == SIGPIPE || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) {
            action = {};
            action.sa_handler = SIG_DFL;
            ::sigaction(sig, &action, nullptr);
        }
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(report);
}

Result<pid_t> fork_child(const ChildPlan& plan) {
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    const pid_t parent = ::getpid();
    // vfork, as posix_spawn does: copying the program's memory map for a child that
    // execs at once would cost milliseconds in a large program.
    const pid_t pid = ::vfork();
    if (pid < 0) return std::unexpected(os_error_text(errno));
    if (pid == 0) run_child(plan, parent, report->write.get());
    report->write.reset();
    // Nothing comes before exec closes the pipe; an error number comes if it failed.
    // A pipe rather than the shared memory, which the thread sanitizer's vfork (a
    // fork) does not share.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report->read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(got == sizeof child_error ? child_error : EIO));
}

// Forks every child. The kernel sends a child its parent-death signal when the
// thread that forked it ends, not only when the program does, and a child often
// outlives the thread that asked for it (a recording started by a task): this
// thread lives as long as the program.
class Forker {
public:
    Forker() { std::thread([this] { serve(); }).detach(); }

    // One call at a time: children are spawned under the live children's lock.
    Result<pid_t> fork(const ChildPlan& plan) {
        std::unique_lock lock(lock_);
        plan_ = &plan;
        result_.reset();
        changed_.notify_all();
        changed_.wait(lock, [this] { return result_.has_value(); });
        return *std::exchange(result_, std::nullopt);
    }

private:
    void serve() {
        // Blocked here, signals stay blocked in each child until it is ready for them.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(lock_);
        for (;;) {
            changed_.wait(lock, [this] { return plan_ != nullptr; });
            result_ = fork_child(*plan_);
            plan_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    const ChildPlan* plan_ = nullptr;
    std::optional<Result<pid_t>> result_;
};

// Called under the live children's lock. A process forked from this one (a test's
// child) has the object but not its thread, so it makes a forker of its own.
Result<pid_t> fork_on_forker(const ChildPlan& plan) {
    static Forker* forker = nullptr;
    static pid_t owner = 0;
    if (owner != ::getpid()) {
        try {
            forker = new Forker;
        } catch (const std::system_error& error) {
            return fail(std::string("Could not start the thread that forks children: ") + error.what());
        }
        owner = ::getpid();
    }
    return forker->fork(plan);
}

// The descriptor that becomes the child's `target`: one end of a new pipe (the
// parent's end is returned) or the null device.
Result<UniqueFd> connect_stream(int target, Stdio mode, std::vector<UniqueFd>& child_ends) {
    if (mode == Stdio::Null) {
        int flags = (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
        int fd = ::open("/dev/null", flags);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        child_ends.emplace_back(fd);
        return UniqueFd();
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    bool child_reads = target == STDIN_FILENO;
    child_ends.push_back(std::move(child_reads ? pipe->read : pipe->write));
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
    std::vector<UniqueFd> child_ends;
    auto in = connect_stream(STDIN_FILENO, options.stdin_mode, child_ends);
    if (!in) return std::unexpected(in.error());
    auto out = connect_stream(STDOUT_FILENO, options.stdout_mode, child_ends);
    if (!out) return std::unexpected(out.error());
    auto err = connect_stream(STDERR_FILENO, options.stderr_mode, child_ends);
    if (!err) return std::unexpected(err.error());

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
    const ChildPlan plan{program.c_str(), argv.data(), envp.data(),
                         {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}};
    auto pid = fork_on_forker(plan);
    if (!pid) return std::unexpected(pid.error());
    live.pids.emplace(*pid, options.output_file);
    return ChildProcess(*pid, std::move(*in), std::move(*out), std::move(*err));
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
