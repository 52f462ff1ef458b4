#include "kit/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

extern char** environ;

namespace dl::process {

namespace {

// Closes `fd` when it is open and marks it closed.
void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// An anonymous in-memory file for a child's output (close-on-exec on our side).
Result<int> memory_file(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    return fd;
}

// Moves `fd` to a number above the standard descriptors (close-on-exec), so that the
// child's dup2 onto 0, 1 and 2 never overwrites it: a host started with them closed
// gets its pipes and memory files there.
Result<void> keep_clear_of_standard(int& fd) {
    if (fd < 0 || fd > 2) return {};
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::from_errno(errno);
    ::close(fd);
    fd = moved;
    return {};
}

// The whole content of an output file.
std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

// The file names `program` may stand for, in the order the search path gives them (as
// execvp looks it up): the name itself when it holds a slash, else each folder of PATH
// ("/bin:/usr/bin" when PATH is unset; an empty entry is the current folder).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = path.find(':', start);
        const std::size_t end = colon == std::string::npos ? path.size() : colon;
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
        candidate.push_back('/');
        candidate.append(program);
        candidates.push_back(std::move(candidate));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return candidates;
}

// Sends `error` up the report pipe and ends the child (async-signal-safe).
[[noreturn]] void report_and_exit(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// Everything the child does between vfork and exec, with async-signal-safe calls only and
// without touching the parent's memory (it runs on the parent's, which waits): it
// dies with us (the parent-death signal, then a check that we have not gone already),
// takes its standard descriptors, drops every other one, restores default signal handling
// and an empty mask, and executes the first candidate that runs. On failure the errno goes
// up `report` (close-on-exec, so a successful exec closes it) and the child exits with 127.
// What the child needs, prepared by the parent.
struct ChildPlan {
    pid_t parent;
    int stdin_read;  // or -1: the null device
    int out_fd;      // or -1: the null device
    int err_fd;
    int report;
    const std::vector<std::string>* candidates;
    char* const* argv;
};

[[noreturn]] void exec_child(const ChildPlan& plan) {
    const pid_t parent = plan.parent;
    const int stdin_read = plan.stdin_read;
    const int out_fd = plan.out_fd;
    const int err_fd = plan.err_fd;
    const int report = plan.report;
    const std::vector<std::string>& candidates = *plan.candidates;
    char* const* argv = plan.argv;
    const auto fail = [report](int error) { report_and_exit(report, error); };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was set

    // The null device is opened above the standard descriptors too (with them closed it
    // would land on one another dup2 is about to overwrite).
    const auto open_null = [&fail](int flags) {
        int fd = ::open("/dev/null", flags);
        if (fd < 0) fail(errno);
        if (fd < 3) {
            const int moved = ::fcntl(fd, F_DUPFD, 3);
            if (moved < 0) fail(errno);
            fd = moved;  // the copy on 0-2 is replaced by the dup2s below
        }
        return fd;
    };
    const int in = stdin_read >= 0 ? stdin_read : open_null(O_RDONLY);
    const int out = out_fd >= 0 ? out_fd : open_null(O_WRONLY);
    // dup2 clears close-on-exec on the copies; a descriptor already in place keeps it, so
    // it is cleared by hand.
    const int sources[3] = {in, out, err_fd};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] == target) {
            if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
        } else if (::dup2(sources[target], target) < 0) {
            fail(errno);
        }
    }
    // Descriptors that other code opened without close-on-exec do not reach the program;
    // the report pipe is close-on-exec and stays until the exec.
    for (int fd = 3; fd < report; ++fd) ::close(fd);
    ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);

    // The host's handlers and mask (an ignored SIGPIPE, blocked signals) are not inherited.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = ENOENT;
    bool denied = false;
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, environ);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
            break;
        }
    }
    if (denied && (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT)) {
        error = EACCES;
    }
    report_and_exit(report, error);
}

// The signal's abbreviation with "SIG" in front, or "unknown signal".
std::string signal_name(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    if (!abbreviation) return "unknown signal";
    return std::string("SIG") + abbreviation;
}

// vfork, then the child's part; the parent's side gets the pid or -1 with errno. Kept apart
// from its caller so that no local of the caller lives across the vfork.
[[gnu::noinline]] pid_t start_child(const ChildPlan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan);
    return pid;
}

}  // namespace

std::string ExitStatus::text() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
}

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, Input input,
                           Capture output) {
    Child child;
    int stdin_read = -1;
    // On every early return the descriptors made so far are closed by `child` and here.
    struct CloseRead {
        int& fd;
        ~CloseRead() { close_fd(fd); }
    } close_read{stdin_read};

    if (input == Input::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
        stdin_read = fds[0];
        child.stdin_fd_ = fds[1];
    }
    if (output == Capture::Memory) {
        DL_TRY_ASSIGN(child.out_fd_, memory_file("dl-child-stdout"));
    }
    DL_TRY_ASSIGN(child.err_fd_, memory_file("dl-child-stderr"));
    // Every descriptor the child takes, and ours, clear of 0-2 before the child's dup2s.
    DL_TRY(keep_clear_of_standard(stdin_read));
    DL_TRY(keep_clear_of_standard(child.stdin_fd_));
    DL_TRY(keep_clear_of_standard(child.out_fd_));
    DL_TRY(keep_clear_of_standard(child.err_fd_));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> candidates = program_candidates(program);

    // The child reports a failure to start through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(errno);
    struct CloseReport {
        int* fds;
        ~CloseReport() {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    } close_report{report};
    if (report[1] < 3) {  // the standard descriptors were closed: keep it clear of them
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return Error::from_errno(errno);
        close_fd(report[1]);
        report[1] = moved;
    }

    // vfork, as posix_spawn does: no copy of the host's memory and no fork handlers; the
    // calling thread waits until the child has executed the program or given up. Every
    // signal is blocked across it, so no handler of ours runs in the child before it has
    // restored the defaults.
    sigset_t all;
    sigset_t old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    const ChildPlan plan{::getpid(), stdin_read, child.out_fd_, child.err_fd_, report[1], &candidates, argv.data()};
    const pid_t pid = start_child(plan);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) return Error::from_errno(fork_error);

    close_fd(report[1]);
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return Error::from_errno(child_error);
    }
    child.pid_ = pid;
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
    release();
}

void Child::release() noexcept {
    close_fd(stdin_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

Result<void> Child::write_all(const std::uint8_t* data, std::size_t size) {
    if (stdin_fd_ < 0) return Error::from_errno(EBADF);
    // SIGPIPE is blocked on this thread for the write; one raised by it is taken back, so
    // a child that has gone shows as EPIPE and the host lives.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int failure = 0;
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(stdin_fd_, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (failure == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (failure != 0) return Error::from_errno(failure);
    return {};
}

void Child::close_input() noexcept { close_fd(stdin_fd_); }

Result<Output> Child::wait() {
    close_input();
    if (pid_ < 0) return Error::from_errno(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        pid_ = -1;  // it cannot be reaped by us
        return Error::from_errno(e);
    }
    pid_ = -1;
    Output out;
    out.status = ExitStatus::from_wait_status(status);
    out.out = read_all(out_fd_);
    // Standard error only matters when the run failed: a successful run's is never read.
    if (!out.status.success()) out.err = read_all(err_fd_);
    release();
    return out;
}

void Child::kill_and_reap() noexcept {
    close_input();
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

Result<Output> run(const std::string& program, const std::vector<std::string>& args) {
    DL_TRY_ASSIGN(Child child, Child::spawn(program, args, Input::Null, Capture::Memory));
    return child.wait();
}

std::string join_args(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    return joined;
}

}  // namespace dl::process
