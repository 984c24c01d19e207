// Commands of fired rules: how a line is split, what the launched program
// receives, that nobody waits for it, and that nothing is left to reap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommandTestSupport.h"
#include "alerts/CommandGate.h"
#include "alerts/Commands.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "log/Log.h"
#include "logicprocessor/common/Utf.h"
#include "platform/Arguments.h"
#include "platform/Launch.h"

// POSIX leaves the declaration of this variable to the program. The test's own child is spawned
// with it.
extern char** environ;

namespace lp {
namespace {

namespace fs = std::filesystem;
using fakes::TheWorld;
using fakes::Utf8;

using commandtest::Lines;
using commandtest::PollUntil;
using commandtest::ReadFile;

// Children of this process, by state: all of them, or only zombies.
int CountOwnChildren(bool zombiesOnly) {
  const pid_t self = ::getpid();
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // The processes under /proc are the entries whose names are all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    // The second field is the program's name in parentheses and may itself hold blanks and
    // parentheses, so the fields are read from the last one on: "12 (a) b) S 1" gives state S and
    // parent 1.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone while we looked
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self && (!zombiesOnly || state == 'Z')) ++count;
  }
  return count;
}

std::u16string U16(const std::string& text) { return text::ToUtf16(text); }

// A launch of `line` for rule "test" with `limits`, nothing filled in.
PendingCommand Pending(const std::u16string& line, CommandLimits limits = {0, 1000, 1000, 0},
                       std::shared_ptr<CommandTally> tally = nullptr) {
  // The limits are, in order, the timeout in seconds, how many may run at once, how many may wait,
  // and the launches per second; 0 as the first or last sets no limit. The last two pointers are
  // the row and its rowset, without which there are no values for placeholders.
  return MakePendingCommand(ParseCommandLine(line), u"test", limits, std::move(tally), nullptr, nullptr,
                            nullptr);
}

// The log lines of launches (not of the ends the gate learns of meanwhile).
std::vector<std::u16string> LaunchLines() {
  std::vector<std::u16string> lines;
  for (const std::u16string& text : TheWorld().LogTexts()) {
    // A success is known by words inside the line, a failure by its beginning: rfind with position
    // 0 matches only at the start. The lines keep the order in which they were logged.
    if (text.find(u"successfully launched") != std::u16string::npos ||
        text.rfind(u"Error executing the command", 0) == 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

// Each test works in a fresh directory under /tmp with three small scripts. The gate is one
// instance for the whole process, so it is stopped before and after a test to keep waiting
// commands from reaching the next one.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheWorld().Reset();
    detail::ResetLogForTests();
    CommandGate::Instance().Stop();
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/lp-alerts-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The blank in this name means that the path of args.sh works only if its quotes are honoured.
    fs::create_directories(dir / "with space");
    // Records its working directory and each argument after the first, one
    // per line, into the file its first argument names.
    args = WriteScript("with space/args.sh",
                       "out=$1\nshift\npwd > \"$out.part\"\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
                       "mv \"$out.part\" \"$out\"\n");
    // Waits for the file named by its first argument, then writes whether it
    // came into the file named by its second.
    waiter = WriteScript("waiter.sh",
                         "i=0\nwhile [ ! -e \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                         "if [ -e \"$1\" ]; then echo released > \"$2.part\"; else echo timeout > \"$2.part\"; fi\n"
                         "mv \"$2.part\" \"$2\"\n");
    // The other two scripts write a .part file and rename it, so whoever sees the final name sees
    // the whole content. This one makes an empty file, where existence is all there is to see.
    touch = WriteScript("touch.sh", ": > \"$1\"\n");
  }
  void TearDown() override {
    CommandGate::Instance().Stop();
    // With an error code remove_all reports instead of throwing, for instance when a program still
    // running adds a file meanwhile.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path WriteScript(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    // The stream is a temporary and closes at the end of this statement. It must be closed before
    // the script is started, as Linux refuses to execute a file open for writing (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A command line that names `program` in double quotes, as rules do.
  static std::u16string Line(const fs::path& program, const std::string& parameters) {
    // The parameters follow as given, so each test does its own quoting for them.
    return U16("\"" + program.string() + "\" " + parameters);
  }

  static bool Exists(const fs::path& path) { return fs::exists(path); }

  fs::path dir;
  fs::path args;
  fs::path waiter;
  fs::path touch;
};

TEST(LaunchTest, ParametersAreSplitByShellQuotingWithoutExpansion) {
  struct Case {
    const char* parameters;
    bool ok;
    std::vector<std::string> arguments;
  };
  // Inside double quotes a backslash escapes only the double quote, backslash, dollar sign,
  // backquote and newline, so \n there stays two characters; inside single quotes it escapes
  // nothing. Touching pieces join, so a"b c"d is the one argument ab cd, and a pair of empty
  // quotes is an empty argument. A backslash before a newline vanishes with it, one at the very
  // end is kept. A quote left open refuses the whole line.
  const Case cases[] = {
      {"", true, {}},
      {"  a  b\t c\n", true, {"a", "b", "c"}},
      {"'a b' \"c d\"", true, {"a b", "c d"}},
      {"a\\ b \\'x", true, {"a b", "'x"}},
      {"\"x\\\"y\\\\z\\$\\`\\n\"", true, {"x\"y\\z$`\\n"}},
      {"'it'\\''s' 'no \\ escape'", true, {"it's", "no \\ escape"}},
      {"a\"b c\"d", true, {"ab cd"}},
      {"'' \"\"", true, {"", ""}},
      {"a\\\nb", true, {"ab"}},
      {"trail\\", true, {"trail\\"}},
      {"$(id) `id` ; | & > < $HOME", true, {"$(id)", "`id`", ";", "|", "&", ">", "<", "$HOME"}},
      {"'open", false, {}},
      {"\"open", false, {}},
      {"\"a\\\"", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments;
    EXPECT_EQ(platform::SplitArguments(c.parameters, arguments), c.ok) << c.parameters;
    // After a refusal the content of `arguments` is left open, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(arguments, c.arguments) << c.parameters;
    }
  }
}

TEST_F(CommandsTest, TheProgramGetsItsArgumentsAsTextWithoutAShell) {
  const fs::path out = dir / "out";
  const std::string pwned = (dir / "pwned").string();
  // The line holds a command substitution, a pipe, and a bare semicolon followed by touch. With a
  // shell in between, the substitution or the second command could create the file `pwned`;
  // without one they are plain argument text.
  const std::u16string line =
      Line(args, "\"" + out.string() + "\" 'a b' c\\ d \"x;y\" '$(touch " + pwned + ")' \"|\" '' " +
                     "\"say \\\"hi\\\"\" ; touch " + pwned + " Grüße");
  RunCommand(line);
  ASSERT_TRUE(PollUntil([&] { return Exists(out); }));
  // The first line is the working directory, which the program inherits from the test. The output
  // path is missing because the script shifts it away, and the empty argument shows as an empty
  // line.
  EXPECT_EQ(Lines(ReadFile(out)),
            (std::vector<std::string>{fs::current_path().string(), "a b", "c d", "x;y",
                                      "$(touch " + pwned + ")", "|", "", "say \"hi\"", ";", "touch",
                                      pwned, "Grüße"}));
  EXPECT_FALSE(Exists(dir / "pwned"));
  // The log carries the command line as it was written, not the arguments it was split into.
  EXPECT_TRUE(TheWorld().Logged(u"Command: " + line + u" successfully launched", 0));
}

TEST_F(CommandsTest, TheProgramRunsWhileTheCallerGoesOn) {
  const fs::path go = dir / "go";
  const fs::path out = dir / "released";
  std::vector<PendingCommand> pending;
  pending.push_back(Pending(Line(waiter, "\"" + go.string() + "\" \"" + out.string() + "\"")));
  RunCommands(pending);
  EXPECT_TRUE(pending.empty());
  // The program waits for a file that only exists once RunCommands returned.
  EXPECT_FALSE(Exists(out));
  std::ofstream(go) << "go";
  ASSERT_TRUE(PollUntil([&] { return Exists(out); }, 60));
  // Had RunCommands waited for its program, `go` would have come too late: the script gives up
  // after 3000 naps of 10 ms, about 30 seconds, and writes "timeout". The 60 seconds above outlast
  // that, so the content tells the two apart.
  EXPECT_EQ(ReadFile(out), "released\n");
}

TEST_F(CommandsTest, AFailedLaunchLogsTheProgramAndTheErrorNumber) {
  const fs::path plain = dir / "plain.txt";
  std::ofstream(plain) << "not a program";
  // Without any execute bit the start fails with EACCES, even for root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::u16string line;
    std::u16string program;
    int error;
  };
  // ENOENT is a file that does not exist, EACCES one without the permission to execute. The open
  // quote fails in the splitting, before there is a program to start, and is reported as EINVAL.
  const Case cases[] = {
      {u"\"/nonexistent/lp-test/prog\" a b", u"/nonexistent/lp-test/prog", ENOENT},
      // Without quotes the whole line is the file to start, spaces and all.
      {U16(touch.string() + " " + (dir / "t").string()), U16(touch.string() + " " + (dir / "t").string()), ENOENT},
      {Line(plain, "x"), U16(plain.string()), EACCES},
      {Line(touch, "'never closed"), U16(touch.string()), EINVAL},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count below sees the lines of this launch alone: one for the
    // failure and none claiming success.
    TheWorld().Reset();
    RunCommand(c.line);
    const std::u16string expected = u"Error executing the command: " + c.program +
                                    u" under the service user, error code " +
                                    U16(std::to_string(c.error));
    EXPECT_TRUE(TheWorld().Logged(expected, 0)) << Utf8(expected);
    EXPECT_EQ(TheWorld().logEntries.size(), 1u);
  }
  // This file would exist if the line without quotes had been split at the blank and touch.sh
  // started with the rest as its argument.
  EXPECT_FALSE(Exists(dir / "t"));
}

TEST_F(CommandsTest, EveryQueuedCommandIsLaunchedOnceInOrder) {
  std::vector<PendingCommand> pending;
  pending.push_back(Pending(Line(args, "\"" + (dir / "one").string() + "\" 1")));
  // A failure in the middle, which must not keep the third command from being launched.
  pending.push_back(Pending(u"\"/nonexistent/lp-test/prog\""));
  pending.push_back(Pending(Line(args, "\"" + (dir / "two").string() + "\" 2")));
  RunCommands(pending);
  EXPECT_TRUE(pending.empty());
  // Clearing alone would keep the buffer; the capacity shows that the memory was given back as
  // well.
  EXPECT_EQ(pending.capacity(), 0u);
  ASSERT_TRUE(PollUntil([&] { return Exists(dir / "one") && Exists(dir / "two"); }));
  const std::vector<std::u16string> texts = LaunchLines();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind(u"Command: ", 0), 0u);
  EXPECT_EQ(texts[1].rfind(u"Error executing the command: /nonexistent/lp-test/prog ", 0), 0u);
  EXPECT_NE(texts[2].find(u"two"), std::u16string::npos);
  RunCommands(pending);  // nothing is tried again
  EXPECT_EQ(LaunchLines().size(), 3u);
}

// At namespace scope because FlakyLaunch is a plain function with no state of its own. It collects
// over both runs of the test below, which clears it first.
std::vector<std::u16string> seenByFlakyLaunch;

void FlakyLaunch(PendingCommand&& command) {
  seenByFlakyLaunch.emplace_back(command.line);
  // The line is recorded before the throw, so the failing call counts as an attempt. Only the
  // second call throws; the third, made by the next run, goes through.
  if (seenByFlakyLaunch.size() == 2) throw std::runtime_error("failure outside RunCommand");
}

TEST_F(CommandsTest, AFailureThatStopsTheRunNeverRelaunchesACommand) {
  seenByFlakyLaunch.clear();
  std::vector<PendingCommand> pending;
  for (const char16_t* line : {u"a", u"b", u"c"}) pending.push_back(Pending(line));
  RunCommands(pending, FlakyLaunch);
  EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception when running commands", 0));
  // "a" was launched and "b" threw, and both have left the vector. A command has to be taken out
  // before or despite its failure, otherwise the next run would start it again and "b" would
  // appear twice in the final list.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].line, u"c");
  RunCommands(pending, FlakyLaunch);
  EXPECT_EQ(seenByFlakyLaunch, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_TRUE(pending.empty());
}

TEST_F(CommandsTest, ManyLaunchesLeaveNoZombieAndLeaveOurOwnChildrenAlone) {
  // A child of the test's own, which the launches must not reap.
  pid_t own = 0;
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char exit7[] = "exit 7";
  char* argv[] = {sh, dashC, exit7, nullptr};
  // The child ends at once with status 7 and stays a zombie until the waitpid below. A launch that
  // reaped any child it found, as waitpid(-1) does, would take this status away from its owner.
  ASSERT_EQ(::posix_spawn(&own, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  constexpr int kLaunches = 40;
  std::vector<PendingCommand> pending;
  for (int i = 0; i < kLaunches; ++i) {
    pending.push_back(Pending(Line(touch, "\"" + (dir / ("done" + std::to_string(i))).string() + "\"")));
  }
  RunCommands(pending);
  // All 40 programs must have done their work before the children are counted, or the count could
  // miss one still running.
  ASSERT_TRUE(PollUntil([&] {
    for (int i = 0; i < kLaunches; ++i) {
      if (!Exists(dir / ("done" + std::to_string(i)))) return false;
    }
    return true;
  }));
  // Only our own child may be a zombie, and the launched programs are not
  // our children at all.
  EXPECT_TRUE(PollUntil([&] { return CountOwnChildren(true) <= 1 && CountOwnChildren(false) <= 1; }));
  EXPECT_LE(CountOwnChildren(false), 1);

  int status = 0;
  // This fails with ECHILD if something else has already reaped the child.
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Our own child is reaped now, so the allowance of one is gone and none may be left.
  EXPECT_EQ(CountOwnChildren(false), 0);
}

// The caller's signal state, restored when a test is done with it.
class SignalState {
 public:
  SignalState() {
    // Without a new set the call only reads the mask. The mask belongs to the calling thread and
    // the dispositions to the process, so the object has to be destroyed on the thread that made
    // it.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    for (int sig : kSignals) sigaction(sig, nullptr, &actions_[Index(sig)]);
  }
  ~SignalState() {
    // The dispositions come back before the mask, so a pending signal that the old mask lets
    // through meets the old handling and not the test's.
    for (int sig : kSignals) sigaction(sig, &actions_[Index(sig)], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  static constexpr int kSignals[] = {SIGUSR1, SIGUSR2, SIGCHLD};

 private:
  // The place of `sig` in kSignals. The loops above pass only members of that list, so the 0 at
  // the end is never used for a foreign signal.
  static size_t Index(int sig) {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (kSignals[i] == sig) return i;
    }
    return 0;
  }
  sigset_t mask_;
  struct sigaction actions_[std::size(kSignals)];
};

// A real handler, unlike SIG_IGN: exec sets a handled signal back to its default by itself, but
// leaves an ignored one ignored. The test sets up one of each.
void IgnoreSignal(int) {}

TEST_F(CommandsTest, TheProgramGetsDefaultSignalsAndOnlyTheStandardDescriptors) {
  const SignalState saved;
  // An ignored signal stays ignored across exec and a blocked one stays
  // blocked, unless the launch resets them; a descriptor without
  // close-on-exec stays open unless the launch closes it.
  ASSERT_EQ(std::signal(SIGUSR1, SIG_IGN), SIG_DFL);
  std::signal(SIGUSR2, IgnoreSignal);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  const fs::path marker = dir / "inherited";
  std::ofstream(marker) << "x";
  const int fd = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC
  // A lower number would be one of the standard streams, which every program has open.
  ASSERT_GE(fd, 3);

  // The pattern lets through the SigBlk and SigIgn lines of the shell's own status, in that order.
  // The third line is what the descriptor numbered by the second argument points to, or "closed"
  // if there is none.
  const fs::path probe = WriteScript("probe.sh",
                                     // Read with builtins only: while the shell waits for
                                     // a child it blocks every signal itself.
                                     "{ while IFS= read -r l; do case $l in Sig[BI][lg][kn]:*) echo \"$l\";; "
                                     "esac; done < /proc/$$/status\n"
                                     "  readlink /proc/$$/fd/$2 || echo closed\n"
                                     "} > \"$1.part\"\nmv \"$1.part\" \"$1\"\n");
  const fs::path out = dir / "probe.out";
  // The descriptor is still open here, and its number is passed on so that the script can look for
  // it among its own.
  RunCommand(Line(probe, "\"" + out.string() + "\" " + std::to_string(fd)));
  ::close(fd);
  ASSERT_TRUE(PollUntil([&] { return Exists(out); }));
  const std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(out);
  // No bit is set. SIGTERM, blocked by the caller, is signal 15 and would show as 4000 at the end.
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The C library's own two signals below SIGRTMIN stay ignored in every
  // program it spawns; no signal a program can use is.
  ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u) << lines[1];
  // The first 8 characters are the label and its tab. The mask is hexadecimal with signal n at bit
  // n - 1, so an ignored signal 10 would give 200.
  const uint64_t ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  for (int sig = 1; sig < 64; ++sig) {
    if (sig < 32 || sig >= SIGRTMIN) {
      EXPECT_EQ((ignored >> (sig - 1)) & 1u, 0u) << "signal " << sig << " ignored";
    }
  }
  EXPECT_EQ(lines[2], "closed");

  // The caller keeps its own mask and dispositions.
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  // SIGTERM is still blocked as the test left it, and the two signals that were not blocked have
  // not been added by the launch.
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 0);
  // std::signal returns the previous disposition, so this reads whether SIGUSR1 is still ignored
  // while changing it. `saved` restores the original state when the test ends.
  EXPECT_EQ(std::signal(SIGUSR1, SIG_DFL), SIG_IGN);
}

TEST_F(CommandsTest, TheAnswerHoldsWhateverTheHostDoesWithChildren) {
  const SignalState saved;
  // While SIGCHLD is ignored, the kernel discards ended children and waitpid fails with ECHILD.
  // The launch must still tell a started program from one that could not be started.
  for (const auto handler : {SIG_DFL, SIG_IGN}) {
    std::signal(SIGCHLD, handler);
    TheWorld().Reset();
    const fs::path done = dir / (handler == SIG_IGN ? "ignored" : "default");
    RunCommand(Line(touch, "\"" + done.string() + "\""));
    RunCommand(u"\"/nonexistent/lp-test/prog\" a");
    EXPECT_TRUE(TheWorld().Logged(u"Command: " + Line(touch, "\"" + done.string() + "\"") +
                                      u" successfully launched",
                                  0));
    EXPECT_TRUE(TheWorld().Logged(u"Error executing the command: /nonexistent/lp-test/prog under the "
                                  u"service user, error code " +
                                      U16(std::to_string(ENOENT)),
                                  0));
    EXPECT_TRUE(PollUntil([&] { return Exists(done); }));
  }
}

TEST_F(CommandsTest, SeveralThreadsLaunchAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the join, so no lock
  // is needed.
  std::vector<int> started(kThreads, 0);
  std::vector<int> refused(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        const std::string path = (dir / name).string();
        // The watch goes out of scope without being polled. The program must still do its work and
        // leave no child behind, which the two polls at the end of the test check.
        platform::ProgramWatch watch;
        started[t] += platform::Launch(U16(touch.string()), {U16(path)}, {}, watch).started;
        // Each thread alternates a launch that works with one that fails, so an error number or
        // result mixed up between threads would change one of the counts of 10.
        refused[t] += platform::Launch(u"/nonexistent/lp-test/prog", {}, {}, watch).error == ENOENT;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(started[t], kEach) << "thread " << t;
    EXPECT_EQ(refused[t], kEach) << "thread " << t;
  }
  EXPECT_TRUE(PollUntil([&] {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        if (!Exists(dir / ("t" + std::to_string(t) + "-" + std::to_string(i)))) return false;
      }
    }
    return true;
  }));
  // 4 threads made 10 good and 10 failing launches each; none of these 80 may leave a child, not
  // even the failing ones.
  EXPECT_TRUE(PollUntil([&] { return CountOwnChildren(false) == 0; }));
}

TEST_F(CommandsTest, TheProgramsStandardStreamsAreNeverTheHosts) {
  // Descriptors 0 and 1 of the program are the null device; what it writes
  // on 2 reaches the diagnostic log (or the null device when told so).
  const fs::path probe = WriteScript("streams.sh",
                                     "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                                     "printf '%s\\n' \"$i\" \"$o\" \"$e\" > \"$1.part\"\nmv \"$1.part\" \"$1\"\n"
                                     "echo 'oops: disk full' >&2\n");
  for (const bool capture : {true, false}) {
    TheWorld().Reset();
    CommandGate::Instance().Configure({0, 1000, 1000, 0}, capture);
    const fs::path out = dir / (capture ? "captured" : "discarded");
    std::vector<PendingCommand> pending;
    pending.push_back(Pending(Line(probe, "\"" + out.string() + "\"")));
    RunCommands(pending);
    // The gate learns of an end when it is polled. By the time nothing runs any more, the end and
    // the captured text are expected in the log.
    ASSERT_TRUE(PollUntil([&] {
      CommandGate::Instance().Poll();
      return CommandGate::Instance().GetCounts().running == 0;
    }));
    const std::vector<std::string> lines = Lines(ReadFile(out));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(out);
    // Within a command substitution $$ still names the script's own shell, so these are the
    // shell's descriptors and not the pipe of the substitution.
    EXPECT_EQ(lines[0], "/dev/null");
    EXPECT_EQ(lines[1], "/dev/null");
    // Linux shows a pipe as "pipe:" followed by its inode number, so only the beginning can be
    // compared.
    EXPECT_EQ(lines[2].rfind(capture ? "pipe:" : "/dev/null", 0), 0u) << lines[2];
    bool logged = false;
    for (const std::u16string& text : TheWorld().LogTexts()) {
      logged = logged || (text.find(u"wrote on standard error") != std::u16string::npos &&
                          text.find(u"oops: disk full") != std::u16string::npos);
    }
    EXPECT_EQ(logged, capture);
    // The end is logged in both modes; capturing decides only about the text from standard error.
    EXPECT_TRUE(TheWorld().Logged(u"Command: " + Line(probe, "\"" + out.string() + "\"") +
                                      u" ended with exit status 0",
                                  2));
  }
}

TEST_F(CommandsTest, AProgramPastItsTimeoutIsTerminatedThenKilled) {
  // One that ends on SIGTERM, one that ignores it and needs SIGKILL.
  struct Case {
    const char* body;
    int signal;
  };
  // exec puts sleep in the place of the shell, so SIGTERM reaches the launched process itself and
  // ends it. The second shell ignores SIGTERM and keeps looping until SIGKILL. With a timeout and
  // a grace of 1 second each, the first ends after about 1 second and the second after about 2.
  const Case cases[] = {
      {"exec sleep 60\n", SIGTERM},
      {"trap '' TERM\nwhile :; do sleep 0.05; done\n", SIGKILL},
  };
  for (const Case& c : cases) {
    const fs::path program = WriteScript("stubborn.sh", c.body);
    platform::LaunchOptions options;
    options.timeoutSeconds = 1;
    options.graceSeconds = 1;
    platform::ProgramWatch watch;
    ASSERT_TRUE(platform::Launch(U16(program.string()), {}, options, watch).started);
    platform::ProgramEnd end;
    ASSERT_TRUE(PollUntil([&] { return watch.Poll(end); }));
    EXPECT_FALSE(end.lost);
    EXPECT_TRUE(end.timedOut);
    EXPECT_TRUE(end.signalled);
    EXPECT_EQ(end.code, c.signal) << c.body;
  }
  EXPECT_TRUE(PollUntil([&] { return CountOwnChildren(false) == 0; }));

  // Through the gate the end is logged and counted.
  auto tally = std::make_shared<CommandTally>();
  std::vector<PendingCommand> pending;
  // Here the timeout of 1 second comes from the command's own limits, the first number, and not
  // from launch options.
  pending.push_back(Pending(Line(WriteScript("sleeper.sh", "exec sleep 60\n"), ""), {1, 4, 4, 0}, tally));
  RunCommands(pending);
  ASSERT_TRUE(PollUntil([&] {
    CommandGate::Instance().Poll();
    return tally->timedOut.load() == 1;
  }));
  bool logged = false;
  for (const std::u16string& text : TheWorld().LogTexts()) {
    // Signal 15 is SIGTERM: sleep ended on the first request, so SIGKILL was not needed.
    logged = logged || text.find(u"ran longer than its timeout of 1 s and was ended (signal 15)") !=
                           std::u16string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(CommandsTest, LaunchesBeyondTheLimitsWaitInABoundedQueueAndTheRestAreRefused) {
  const fs::path go = dir / "go";
  auto tally = std::make_shared<CommandTally>();
  // Two may run at once and one may wait: of five, two run, one waits, two are refused.
  std::vector<PendingCommand> pending;
  for (int i = 0; i < 5; ++i) {
    const fs::path out = dir / ("out" + std::to_string(i));
    pending.push_back(Pending(Line(waiter, "\"" + go.string() + "\" \"" + out.string() + "\""), {0, 2, 1, 0}, tally));
  }
  RunCommands(pending);
  // The scripts wait for a file that does not exist yet, so none of them ends meanwhile and the
  // counts hold still.
  EXPECT_EQ(CommandGate::Instance().GetCounts().running, 2u);
  EXPECT_EQ(CommandGate::Instance().GetCounts().waiting, 1u);
  EXPECT_EQ(tally->launched.load(), 2u);
  EXPECT_EQ(tally->refused.load(), 2u);
  // The first refusal of the rule is logged at once, the second within ten seconds is only counted.
  int refusals = 0;
  for (const std::u16string& text : TheWorld().LogTexts()) {
    // Adds 1 for each line that begins with the refusal.
    refusals += text.rfind(u"Commands of rule test refused (the rule's queue is full)", 0) == 0;
  }
  EXPECT_EQ(refusals, 1);

  // Once the running ones end, the waiting one takes a freed place.
  std::ofstream(go) << "go";
  ASSERT_TRUE(PollUntil([&] {
    CommandGate::Instance().Poll();
    const CommandGate::Counts counts = CommandGate::Instance().GetCounts();
    return counts.running == 0 && counts.waiting == 0;
  }));
  // The 2 launched at once and the 1 that waited. The refused two are not tried again when places
  // become free, so their output files never appear.
  EXPECT_EQ(tally->launched.load(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(dir / ("out" + std::to_string(i))), "released\n");
  EXPECT_FALSE(Exists(dir / "out3"));
  EXPECT_FALSE(Exists(dir / "out4"));

  // The limits of all rules together hold as well, and a launch rate: of
  // five, two start this second and three wait for the next.
  CommandGate::Instance().Configure({0, 1000, 1000, 2}, true);
  for (int i = 0; i < 5; ++i) pending.push_back(Pending(Line(touch, "\"" + (dir / ("r" + std::to_string(i))).string() + "\""), {0, 100, 100, 0}, tally));
  RunCommands(pending);
  // The tally goes on from before: 3 launches there and 2 of these five, which gives 5.
  EXPECT_EQ(tally->launched.load(), 5u);
  EXPECT_EQ(CommandGate::Instance().GetCounts().waiting, 3u);
  ASSERT_TRUE(PollUntil([&] {
    CommandGate::Instance().Poll();
    // 5 and the 3 that waited. At two a second they cannot all start in the same second, so the
    // test keeps polling until the last one is launched.
    return tally->launched.load() == 8u;
  }));

  // What still waits when the engine stops is refused and counted.
  ASSERT_TRUE(PollUntil([&] {
    CommandGate::Instance().Poll();
    return CommandGate::Instance().GetCounts().running == 0;
  }));
  // Takes the launch rate away again, so that only the command's own limits decide in the next
  // step.
  CommandGate::Instance().Configure({0, 1000, 1000, 0}, true);
  // With the file gone the scripts have to wait again, so the first of them keeps the only place
  // occupied.
  fs::remove(go);
  // One may run and ten may wait, so of the four commands one starts and three queue up.
  for (int i = 0; i < 4; ++i) pending.push_back(Pending(Line(waiter, "\"" + go.string() + "\" \"" + (dir / "late").string() + "\""), {0, 1, 10, 0}, tally));
  RunCommands(pending);
  EXPECT_EQ(CommandGate::Instance().GetCounts().waiting, 3u);
  CommandGate::Instance().Stop();
  // The 2 refused for the full queue earlier and the 3 still waiting at the stop. The three are
  // reported in one line that carries their number.
  EXPECT_EQ(tally->refused.load(), 5u);
  EXPECT_TRUE(TheWorld().Logged(u"Commands of rule test refused (the engine stopped): 3 never launched", 0));
  // Lets a script that still waits for the file end now instead of after its 30 seconds.
  std::ofstream(go) << "go";
}

TEST_F(CommandsTest, PlaceholdersFillWholeArgumentsAndNeverTheProgram) {
  fakes::FakeRowset rowset({{u"ZERO", FieldTypeText},
                            {u"ONE", FieldTypeText},
                            {u"SRC_IP", FieldTypeText},
                            {u"HOST", FieldTypeText}});
  const std::string pwned = (dir / "pwned").string();
  // The value has blanks, both kinds of quotes, shell syntax and even a placeholder. It has to
  // arrive as one argument, unchanged.
  const std::u16string hostile = U16("1.2.3.4; touch " + pwned + " $(touch " + pwned + ") `id` 'x' \"y\" %HOST%");
  fakes::FakeRow& row = rowset.AddRow({{u"ZERO", std::u16string(u"z")},
                                       {u"ONE", std::u16string(u"o")},
                                       {u"SRC_IP", hostile},
                                       {u"HOST", std::u16string(u"a b")}});
  const fs::path out = dir / "out";
  const CommandLine line = ParseCommandLine(
      Line(args, "\"" + out.string() + "\" %SRC_IP% 'ban %SRC_IP% now' x%HOST%y %NOSUCH% '%HOST%'"));
  std::vector<PendingCommand> pending;
  // The line was parsed without a row, and the values come in only here. They are put into
  // finished arguments, so a blank or quote in a value cannot split one.
  pending.push_back(MakePendingCommand(line, u"test", {0, 4, 4, 0}, nullptr, nullptr, &row, &rowset));
  RunCommands(pending);
  ASSERT_TRUE(PollUntil([&] { return Exists(out); }));
  // The %HOST% inside the value of SRC_IP stays, as filled-in text is not searched again. x%HOST%y
  // becomes the single argument "xa by" although the value has a blank, and a name that is no
  // column is left as written.
  EXPECT_EQ(Lines(ReadFile(out)),
            (std::vector<std::string>{fs::current_path().string(), text::ToUtf8(hostile),
                                      "ban " + text::ToUtf8(hostile) + " now", "xa by", "%NOSUCH%", "a b"}));
  EXPECT_FALSE(Exists(dir / "pwned"));
}

TEST_F(CommandsTest, ALaunchWhoseDescriptorsCannotBeArrangedNeverRuns) {
  // With no descriptor left above the standard ones, the report pipe cannot
  // be placed: the launch fails and says why, and nothing runs with the
  // host's descriptors.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  // Only the soft limit is lowered, to the descriptor numbers 0 to 7. The hard limit stays, so the
  // old value can be set again without privileges.
  few.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  platform::ProgramWatch watch;
  const platform::LaunchResult result =
      platform::Launch(U16(touch.string()), {U16((dir / "ran").string())}, {}, watch);
  // Restored before anything is checked: a failed assertion would leave the test early and the low
  // limit would stay for the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(result.started);
  // EMFILE means that no descriptor is free. EINVAL is what fcntl gives for a duplicate whose
  // lowest allowed number is at or above the limit.
  EXPECT_TRUE(result.error == EINVAL || result.error == EMFILE) << result.error;
  // A launch that failed leaves nothing to watch, so the watch has not become active.
  EXPECT_FALSE(watch.Active());
  EXPECT_FALSE(Exists(dir / "ran"));
}

}  // namespace
}  // namespace lp
