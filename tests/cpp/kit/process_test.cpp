// The runner of external programs: status texts, captured output, no deadlock on a child
// that writes much before reading, no SIGPIPE on a write to a child that has gone, default
// signals and close-on-exec in the child, and no child left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/process.h"

namespace dl::process {
namespace {

Output run_sh(const std::string& script) {
    Result<Output> out = run("sh", {"-c", script});
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : Output{};
}

TEST(ProcessTest, StatusTexts) {
    struct Case {
        const char* script;
        const char* text;
        bool success;
    };
    const Case cases[] = {
            {"exit 0", "exit status: 0", true},
            {"exit 3", "exit status: 3", false},
            {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
            {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
    };
    for (const Case& c : cases) {
        Output out = run_sh(c.script);
        EXPECT_EQ(out.status.text(), c.text) << c.script;
        EXPECT_EQ(out.status.success(), c.success) << c.script;
    }
    ExitStatus dumped;
    dumped.signal = 6;
    dumped.core_dumped = true;
    EXPECT_EQ(dumped.text(), "signal: 6 (SIGABRT) (core dumped)");
}

// Standard error is read back only for a run that failed; standard output always.
TEST(ProcessTest, CapturesBothOutputsAndReadsNullInput) {
    Output failed = run_sh("printf 'out\\n'; printf 'err' >&2; cat; echo done; exit 1");
    EXPECT_EQ(failed.out, "out\ndone\n");
    EXPECT_EQ(failed.err, "err");
    Output succeeded = run_sh("printf 'out\\n'; printf 'err' >&2; cat; echo done");
    EXPECT_TRUE(succeeded.status.success());
    EXPECT_EQ(succeeded.out, "out\ndone\n");
    EXPECT_EQ(succeeded.err, "");
}

// A host whose standard descriptors are closed (a daemon) gets its pipes and memory files
// on 0-2; the child still sees its own input, output and error. Each case runs in a forked
// copy of this test that closes 0-2 first and reports by its exit code.
TEST(ProcessTest, HostWithStandardDescriptorsClosed) {
    struct Case {
        Input input;
        Capture output;
    };
    const Case cases[] = {
            {Input::Null, Capture::Memory},
            {Input::Pipe, Capture::Memory},
            {Input::Pipe, Capture::Null},
            {Input::Null, Capture::Null},
    };
    for (const Case& c : cases) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(0);
            ::close(1);
            ::close(2);
            Result<Child> child = Child::spawn("sh", {"-c", "read line; printf \"[$line]\"; printf 'err' >&2; exit 3"},
                                               c.input, c.output);
            if (!child.ok()) ::_exit(10);
            if (c.input == Input::Pipe) {
                const std::string line = "in\n";
                if (!child->write_all(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()).ok()) {
                    ::_exit(11);
                }
            }
            Result<Output> out = child->wait();
            if (!out.ok()) ::_exit(12);
            if (out->status.text() != "exit status: 3") ::_exit(13);
            if (out->err != "err") ::_exit(14);
            const std::string expected = c.output == Capture::Null ? "" : c.input == Input::Pipe ? "[in]" : "[]";
            if (out->out != expected) ::_exit(15);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(ExitStatus::from_wait_status(status).text(), "exit status: 0")
                << "input " << int(c.input) << ", output " << int(c.output);
    }
}

TEST(ProcessTest, MissingProgramGivesTheSystemText) {
    Result<Output> out = run("dl-no-such-program-here", {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code(), ErrorCode::IoFailed);
    EXPECT_EQ(out.error().text(), "No such file or directory");
}

TEST(ProcessTest, ArgumentsAreNeverReadByAShell) {
    Result<Output> echoed = run("printf", {"%s|", "a b", "$(id)", ";", "*"});
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->out, "a b|$(id)|;|*|");
}

// A child that fills its standard error far past a pipe's size before it reads its input:
// the host keeps writing and waiting without a stall.
TEST(ProcessTest, LargeStandardErrorBeforeReadingDoesNotStall) {
    Result<Child> child = Child::spawn("sh", {"-c", "head -c 1048576 /dev/zero >&2; wc -c >/dev/null; exit 1"},
                                       Input::Pipe, Capture::Null);
    ASSERT_TRUE(child.ok());
    std::vector<std::uint8_t> frame(1 << 20, 7);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(child->write_all(frame.data(), frame.size()).ok());
    Result<Output> out = child->wait();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.text(), "exit status: 1");
    EXPECT_EQ(out->err.size(), 1048576u);
}

// SIGPIPE keeps its default action in this process: a write to a child that has ended
// must come back as an error, and the test binary lives.
TEST(ProcessTest, WriteToEndedChildIsAnErrorNotASignal) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), signal(SIGPIPE, SIG_DFL));
    Result<Child> child = Child::spawn("sh", {"-c", "exit 0"}, Input::Pipe, Capture::Null);
    ASSERT_TRUE(child.ok());
    // Wait until it has gone without reaping it.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, child->pid(), &info, WEXITED | WNOWAIT), 0);
    std::vector<std::uint8_t> bytes(1 << 16, 1);
    Result<void> w = child->write_all(bytes.data(), bytes.size());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "Broken pipe");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    Result<Output> out = child->wait();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->status.success());
}

// The host ignores SIGINT and blocks SIGTERM; the child starts with neither.
TEST(ProcessTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
    auto old_int = signal(SIGINT, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    Output interrupted = run_sh("kill -INT $$; sleep 5");
    Output terminated = run_sh("kill -TERM $$; sleep 5");
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    signal(SIGINT, old_int);
    EXPECT_EQ(interrupted.status.text(), "signal: 2 (SIGINT)");
    EXPECT_EQ(terminated.status.text(), "signal: 15 (SIGTERM)");
}

// A descriptor the host opened without close-on-exec does not reach the child, nor do
// the runner's own.
TEST(ProcessTest, ChildSeesOnlyItsThreeStandardDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    // No pipeline in the shell: its pipe ends would show while it sets one up.
    Output out = run_sh("ls -v /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(out.out, "0\n1\n2\n");
}

TEST(ProcessTest, DroppedChildIsKilledAndReaped) {
    pid_t pid = -1;
    {
        Result<Child> child = Child::spawn("sleep", {"30"}, Input::Pipe, Capture::Null);
        ASSERT_TRUE(child.ok());
        pid = child->pid();
    }
    // Reaped: no such child any more (neither running nor a zombie).
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A host killed with SIGKILL while its program runs: the program goes with it. This test
// process adopts the orphan (as a subreaper) so it can see it end and reap it.
TEST(ProcessTest, ChildDiesWithAKilledHost) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::close(fds[0]);
        Result<Child> child = Child::spawn("sleep", {"30"}, Input::Pipe, Capture::Null);
        const pid_t pid = child.ok() ? child->pid() : -1;
        if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        while (true) ::pause();
    }
    ::close(fds[1]);
    pid_t program = -1;
    ASSERT_EQ(::read(fds[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    ::close(fds[0]);
    ASSERT_GT(program, 0);
    ::kill(host, SIGKILL);
    ASSERT_EQ(::waitpid(host, nullptr, 0), host);
    // Gone within a second: polled, then reaped by us.
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 100 && reaped == 0; ++i) {
        reaped = ::waitpid(program, &status, WNOHANG);
        if (reaped == 0) ::usleep(10000);
    }
    if (reaped == 0) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, program) << "the program outlived its host by a second";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A program that cannot be executed (no execute permission) is reported, not run.
TEST(ProcessTest, ProgramWithoutExecutePermissionIsRefused) {
    char folder[] = "/tmp/dl-process-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/tool";
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    ::close(fd);
    Result<Output> out = run(program, {});
    ::unlink(program.c_str());
    ::rmdir(folder);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "Permission denied");
}

}  // namespace
}  // namespace dl::process
