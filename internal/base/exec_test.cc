/*
 * Runs real programs such as sh, env and sleep through Cmd and checks what comes back: the copied
 * streams, the exit state, the error texts and the effect of ending the context. The cases share
 * one order: set the fields, Start, perhaps cancel, then Wait, and only then read the writers,
 * because Wait is what joins the copies. ASSERT_FALSE on an Error demands success, since an Error
 * tests true when it holds a failure. One case reads /proc, so the tests need Linux.
 */
#include "internal/base/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::exec {
namespace {

// A reader over a string, for pumped standard input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The end is reported by a call of its own after the last bytes, never together with data.
    if (data_.empty()) return std::unexpected(ErrEOF);
    const size_t n = std::min(buf.size(), data_.size());
    data_.copy(buf.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

std::pair<Context, CancelFunc> Cancellable() { return WithCancel(Context()); }

// Whether the process is a zombie: exited, not yet reaped.
bool IsZombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold a ')', so the last one ends it; the
  // state letter is two bytes further, as in "12 (a) b) Z 1".
  const size_t paren = line.rfind(')');
  // For a process that is gone the line stays empty, rfind gives npos and the answer is false.
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(QuoteShellWordTest, TheShellReadsTheWordBack) {
  // Unquoted, a blank would split the word, $HOME would expand, backquotes would run a command,
  // and ; or | would end one.
  for (const std::string word : {"/run/ostrel/ostrel-ssh", "/run/dir with blank/x", "it's", "", "$HOME;`id`|*", "a\nb"}) {
    SCOPED_TRACE(word);
    const std::string quoted = QuoteShellWord(word);
    Cmd cmd(Context::Background(), {"/bin/sh", "-c", "printf %s " + quoted});
    StringWriter out;
    cmd.Stdout = &out;
    ASSERT_FALSE(cmd.Start());
    ASSERT_FALSE(cmd.Wait());
    EXPECT_EQ(out.str(), word);
  }
  EXPECT_EQ(QuoteShellWord("/run/ostrel/ostrel-ssh"), "/run/ostrel/ostrel-ssh");
}

TEST(LookPathTest, SearchesPathForNamesWithoutSlash) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ((*sh)[0], '/');
  EXPECT_EQ(LookPath("no-such-program-here").error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  // The error is wrapped: its text has gained a prefix, yet Is still finds ErrNotFound in it.
  EXPECT_TRUE(Is(LookPath("no-such-program-here").error(), ErrNotFound));
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

TEST(CmdTest, StreamsAndExitStates) {
  auto [ctx, cancel] = Cancellable();
  StringWriter out, err;
  StringReader in("hello");
  Cmd cmd(ctx, {"sh", "-c", "cat; echo oops >&2; echo fd3 >&3; exit 3"});
  cmd.Stdin = &in;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.has_value());
  // The write end becomes the child's descriptor 3, the target of >&3 in the script.
  cmd.ExtraFiles = {pipe->second->fd()};
  ASSERT_FALSE(cmd.Start());
  // Closed only after the start, when the child has its own copy; before it, ExtraFiles would name
  // a closed descriptor.
  ASSERT_FALSE(pipe->second->Close());
  const Error werr = cmd.Wait();
  ASSERT_NE(As<ExitError>(werr), nullptr);
  EXPECT_EQ(werr.Message(), "exit status 3");
  EXPECT_EQ(out.str(), "hello");
  EXPECT_EQ(err.str(), "oops\n");
  char buf[16];
  // The few bytes stay in the pipe after the child has exited, so they can be read this late.
  EXPECT_EQ(std::string(buf, *pipe->first->Read(buf)), "fd3\n");
  ASSERT_TRUE(cmd.State().has_value());
  EXPECT_EQ(cmd.State()->ExitCode(), 3);
  EXPECT_FALSE(cmd.State()->Signaled());
  EXPECT_TRUE(cmd.State()->SysUsage().has_value());
  EXPECT_TRUE(Is(cmd.Signal(SIGTERM), ErrProcessDone));
  EXPECT_TRUE(Is(cmd.SignalGroup(SIGTERM), ErrProcessDone));
  EXPECT_EQ(cmd.Wait().Message(), "exec: Wait was already called");
}

// A variable set twice takes its last value, so that a setting added for one
// command overrides one inherited or set before it.
// Takes a child's output through ReadFrom, with reads of 5 bytes.
class SmallPieces final : public Writer, public ReaderFrom {
 public:
  Error Write(std::string_view data) override {
    writes.push_back(std::string(data));
    return Error();
  }
  Result<int64_t> ReadFrom(Reader& r) override {
    int64_t total = 0;
    char buf[5];
    for (;;) {
      auto n = r.Read(buf);
      // ErrEOF ends the loop as a success with the total; another error is passed on.
      if (!n) return Is(n.error(), ErrEOF) ? Result<int64_t>(total) : std::unexpected(n.error());
      pieces.push_back(std::string(buf, *n));
      total += static_cast<int64_t>(*n);
    }
  }
  std::vector<std::string> writes;
  std::vector<std::string> pieces;
};

TEST(CmdTest, OutputGoesToAWriterThatReadsItself) {
  auto [ctx, cancel] = Cancellable();
  SmallPieces out;
  Cmd cmd(ctx, {"sh", "-c", "printf 0123456789ab"});
  cmd.Stdout = &out;
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE(cmd.Wait());
  // No Write at all shows that the copy went through ReadFrom.
  EXPECT_TRUE(out.writes.empty());
  std::string all;
  for (const std::string& p : out.pieces) {
    EXPECT_LE(p.size(), 5u);
    all += p;
  }
  EXPECT_EQ(all, "0123456789ab");
  cancel();
}

TEST(CmdTest, LastValueOfAVariableWins) {
  auto [ctx, cancel] = Cancellable();
  StringWriter out;
  Cmd cmd(ctx, {"env"});  // prints its environment as it got it
  cmd.Env = {"A=first", "B=only", "A=second"};
  cmd.Stdout = &out;
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE(cmd.Wait());
  // The first A is dropped and the second keeps its place, so B comes before it.
  EXPECT_EQ(out.str(), "B=only\nA=second\n");
}

TEST(CmdTest, InputTheChildDoesNotReadIsNoFailure) {
  auto [ctx, cancel] = Cancellable();
  // 1 MiB is more than a Linux pipe holds by default (64 KiB), so the copy is still writing when
  // the child exits; the broken pipe that follows must not become Wait's error.
  StringReader in(std::string(1 << 20, 'x'));
  Cmd cmd(ctx, {"true"});
  cmd.Stdin = &in;
  ASSERT_FALSE(cmd.Start());
  EXPECT_FALSE(cmd.Wait());
}

TEST(CmdTest, TheContextKillsTheChild) {
  auto [ctx, cancel] = Cancellable();
  Cmd cmd(ctx, {"sleep", "60"});
  ASSERT_FALSE(cmd.Start());
  cancel();
  const Error err = cmd.Wait();
  EXPECT_EQ(err.Message(), "signal: killed");
  EXPECT_EQ(cmd.State()->Signal(), SIGKILL);
  EXPECT_EQ(cmd.State()->ExitCode(), -1);

  // A child that had exited but was not reaped when the context ended
  // reports the context's error.
  auto [ctx2, cancel2] = Cancellable();
  Cmd done(ctx2, {"true"});
  ASSERT_FALSE(done.Start());
  // Waits about ten seconds at most for the exit. Cancelling earlier could kill a running child,
  // and Wait would then report "signal: killed".
  for (int i = 0; i < 10000 && !IsZombie(done.Pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel2();
  EXPECT_EQ(done.Wait(), ErrCanceled);

  // A context that ended before the start starts nothing.
  Cmd never(ctx, {"true"});
  EXPECT_EQ(never.Start(), ErrCanceled);
  EXPECT_EQ(never.Pid(), -1);
}

TEST(CmdTest, CancelRunsInsteadOfTheKill) {
  auto [ctx, cancel] = Cancellable();
  Cmd cmd(ctx, {"sleep", "60"});
  // The child leads a group numbered by its own ID, which Cancel below signals as -pid.
  cmd.Setpgid = true;
  int cancelled = 0;
  cmd.Cancel = [&](int pid) {
    cancelled = pid;
    ::kill(-pid, SIGTERM);
  };
  ASSERT_FALSE(cmd.Start());
  cancel();
  EXPECT_EQ(cmd.Wait().Message(), "signal: terminated");
  EXPECT_EQ(cancelled, cmd.Pid());
}

TEST(CmdTest, StartFailures) {
  Cmd missing(Context(), {"no-such-program-here"});
  EXPECT_EQ(missing.Start().Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  // The slash skips the $PATH search, so the refusal comes from executing the file.
  Cmd not_executable(Context(), {"/dev/null"});
  EXPECT_EQ(not_executable.Start().Message(), "fork/exec /dev/null: Permission denied");
  EXPECT_EQ(not_executable.Wait().Message(), "exec: not started");
}

TEST(ProcessStateTest, Texts) {
  // In a wait status the exit code sits in bits 8 to 15, the signal in the low 7 bits and the core
  // dump flag in 0x80.
  EXPECT_EQ(ProcessState(1, 3 << 8, std::nullopt).String(), "exit status 3");
  EXPECT_EQ(ProcessState(1, SIGKILL, std::nullopt).String(), "signal: killed");
  EXPECT_EQ(ProcessState(1, SIGSEGV | 0x80, std::nullopt).String(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(40), "signal 40");
}

}  // namespace
}  // namespace ostrel::exec
