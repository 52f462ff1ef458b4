/*
 * Starts external programs, feeds their standard input through an optional pipe and collects their
 * output and exit status. Child::spawn sets up the descriptors and launches the program, write_all
 * may then send input, and wait closes that input, reaps the process and only then reads the
 * output. Output goes to in-memory files, not pipes, so a child that prints a lot cannot stall on
 * a full pipe while the host waits for it. A Child owns its process and descriptors, with -1 for
 * one that is gone; destroying it kills a process not yet waited for.
 */
#include "movie/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The whole content of an output file.
std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[65536];
    // The child's copied descriptor shares the file position: after it wrote 100 bytes the
    // position is 100, and a plain read would find nothing. pread with its own offset starts at 0
    // regardless.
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

// Owns the attributes and file actions of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_made = false;
    bool attributes_made = false;
    ~SpawnSetup() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attributes_made) posix_spawnattr_destroy(&attributes);
    }
};

// The signal's abbreviation with "SIG" in front, or "unknown signal".
std::string signal_name(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    if (!abbreviation) return "unknown signal";
    return std::string("SIG") + abbreviation;
}

}  // namespace

std::string ExitStatus::text() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
}

// On Linux a status of 256 gives exit code 1, and 139 (128 + 11) gives signal 11 with the core
// flag, which text() prints as "signal: 11 (SIGSEGV) (core dumped)".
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
        // Runs on success too: with no read end left in the parent, a write after the child has
        // exited gives EPIPE instead of filling a pipe nobody reads.
        ~CloseRead() { close_fd(fd); }
    } close_read{stdin_read};

    if (input == Input::Pipe) {
        int fds[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of
        // the write end would keep this child from seeing the end of its input.
        if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
        stdin_read = fds[0];
        child.stdin_fd_ = fds[1];
    }
    if (output == Capture::Memory) {
        DL_TRY_ASSIGN(child.out_fd_, memory_file("dl-child-stdout"));
    }
    DL_TRY_ASSIGN(child.err_fd_, memory_file("dl-child-stderr"));

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return Error::from_errno(rc);
    setup.actions_made = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return Error::from_errno(rc);
    setup.attributes_made = true;

    int rc = 0;
    // The child performs these actions in the order they are added. The dup2 copies lose the
    // close-on-exec flag, so 0, 1 and 2 survive the exec. Closing 3 and above comes last because
    // it closes the sources of those copies.
    if (stdin_read >= 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, stdin_read, STDIN_FILENO);
    } else {
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        if (child.out_fd_ >= 0) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, child.out_fd_, STDOUT_FILENO);
        } else {
            rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, child.err_fd_, STDERR_FILENO);
    // Descriptors that other code opened without close-on-exec do not reach the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc != 0) return Error::from_errno(rc);

    // Default handlers for every signal and an empty mask: the host's choices (an ignored
    // SIGPIPE, blocked signals) are not inherited.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) return Error::from_errno(rc);

    std::vector<char*> argv;
    // Two extra places: the program name as argv[0] and the closing null.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up in PATH. The error is the return value, not errno.
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) return Error::from_errno(rc);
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
        // A process still held here is ended before its pid is overwritten; otherwise nobody could
        // reap it.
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
        // The pipe may take only part of the data, so the loop goes on from `written`; the call
        // blocks while the pipe is full.
        ssize_t n = ::write(stdin_fd_, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // A SIGPIPE that was pending before the write is the host's and stays. The new one is taken
    // before the old mask returns, since unblocking a pending signal delivers it.
    if (failure == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (failure != 0) return Error::from_errno(failure);
    return {};
}

void Child::close_input() noexcept { close_fd(stdin_fd_); }

Result<Output> Child::wait() {
    // A child that reads to the end of its input exits only once the write end is closed; without
    // this the waitpid below could block forever.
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
    // Forgotten at once, because the system may reuse the number and the destructor would then
    // kill another process. A second wait gives ECHILD.
    pid_ = -1;
    Output out;
    out.status = ExitStatus::from_wait_status(status);
    out.out = read_all(out_fd_);
    out.err = read_all(err_fd_);
    release();
    return out;
}

void Child::kill_and_reap() noexcept {
    close_input();
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Result<Output> run(const std::string& program, const std::vector<std::string>& args) {
    DL_TRY_ASSIGN(Child child, Child::spawn(program, args, Input::Null, Capture::Memory));
    return child.wait();
}

std::string join_args(const std::vector<std::string>& args) {
    std::string joined;
    // Nothing is quoted: {"-i", "a b"} gives "-i a b", the same text as three separate arguments.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    return joined;
}

}  // namespace dl::process
