// External programs (ffprobe, ffmpeg, convert) run as child processes.
//
// A program is started by its bare name, found on the search path of the process, from an
// argument vector (never through a shell). The child starts with default signal handlers
// and an empty signal mask; every descriptor of ours is close-on-exec, and the child keeps
// only its standard input, output and error. A child dies with its host: it is started with
// the parent-death signal SIGKILL (and ends at once when the host has already gone), so a
// host killed outright leaves no program running. (The signal follows the thread that
// started the child; children are started by pool workers and by threads that wait for
// them, which outlive them.) Standard output and standard error go into
// anonymous in-memory files while the child runs, so a child that writes a lot before it
// reads never waits on us, whatever the pool's worker count; they are read back once it has
// ended (standard error only when it failed). Every descriptor the child takes is kept clear
// of 0-2 until its dup2s, so a host started with its standard descriptors closed works
// too. Writing to a child that has ended gives an error (EPIPE), never SIGPIPE.
//
// Nothing here prints: the callers write their own diagnostics.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace dl::process {

// How a child ended.
struct ExitStatus {
    bool exited = false;  // a normal exit with `code`
    int code = 0;
    int signal = 0;  // the signal that ended it when !exited
    bool core_dumped = false;

    bool success() const noexcept { return exited && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string text() const;
    static ExitStatus from_wait_status(int status) noexcept;
};

// A finished child: its status and what it wrote.
struct Output {
    ExitStatus status;
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes; read only when the run failed (else empty)
};

// Where the child's standard input comes from and its standard output goes.
enum class Input : std::uint8_t { Null, Pipe };
enum class Capture : std::uint8_t { Null, Memory };

// A running child. Movable, not copyable. Dropping a child that has not been waited for
// closes its input, kills it and reaps it, so no orphan or zombie is left.
class Child {
public:
    // Starts `program` with `args`. Standard error is always captured. Fails with IoFailed
    // carrying the system's text ("No such file or directory") when it cannot be started.
    static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, Input input,
                               Capture output);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    bool has_input_pipe() const noexcept { return stdin_fd_ >= 0; }

    // Writes every byte to the child's standard input. IoFailed when the child has no input
    // pipe or the write fails (EPIPE when the child is gone: no signal is raised).
    Result<void> write_all(const std::uint8_t* data, std::size_t size);
    // Closes the input pipe: end of input for the child.
    void close_input() noexcept;
    // Closes the input and waits for the child to end; then reads what it wrote. IoFailed
    // when waiting fails.
    Result<Output> wait();
    // Closes the input, kills the child and reaps it (the failure path of a stream).
    void kill_and_reap() noexcept;

private:
    Child() = default;
    void release() noexcept;

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Starts `program` with its input the null device and both outputs captured, and waits for
// it to end. IoFailed (the system's text) when it cannot be started or waited for; any exit
// status is a success here, for the caller to judge.
Result<Output> run(const std::string& program, const std::vector<std::string>& args);

// The arguments joined with single spaces (for failure lines).
std::string join_args(const std::vector<std::string>& args);

}  // namespace dl::process
