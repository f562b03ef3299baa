// The hook program and webhook forwarders against real processes: shell
// scripts written for each test, and a Python HTTP endpoint
// (tests/support/webhook_endpoint.py) on a free port, ended by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/exec_hook.h"
#include "control/webhook.h"
#include "tests/support/memory_log.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace sequelo::control {
namespace {

using testsupport::ReadFileText;
using testsupport::ScopedTempDir;
using Clock = std::chrono::steady_clock;

using testsupport::MemoryLog;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

AlarmEvent Event(int n) {
  AlarmEvent event;
  event.id = "1765245301123-" + std::to_string(n);
  event.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765245301123 + n));
  event.code = std::to_string(12345 + n);
  event.toneSet = "ZVEI";
  event.station = "Test \"station\"";
  return event;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) {
    fields.push_back(field);
  }
  return fields;
}

// Our children that have ended and not been reaped.
int Zombies() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadFileText(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    zombies += (state == 'Z' && parent == ::getpid()) ? 1 : 0;
  }
  return zombies;
}

// ---------------------------------------------------------------- splitting

TEST(SplitCommandLine, SplitsLikeAShellWithoutOne) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(/usr/local/bin/alarm "fire brigade" --code)",
       {"/usr/local/bin/alarm", "fire brigade", "--code"},
       ""},
      {" \tprog  a\n b ", {"prog", "a", "b"}, ""},
      {R"(p "say \"hi\" \\ \n" 'it\s "raw"')", {"p", R"(say "hi" \ \n)", R"(it\s "raw")"}, ""},
      {R"(p a"b c"'d e'f "" '')", {"p", "ab cd ef", "", ""}, ""},
      {R"(p a\ b $HOME;rm *)", {"p", R"(a\)", "b", "$HOME;rm", "*"}, ""},
      {R"(p "open)", {}, "unterminated double quote"},
      {R"(p "ends in \")", {}, "unterminated double quote"},
      {"p 'open", {}, "unterminated single quote"},
      {"   ", {}, "no program"},
      {R"("" arg)", {}, "no program"},
      {std::string("p a\0b", 5), {}, "NUL character"},
  };
  for (const Case& c : cases) {
    const CommandLineWords split = SplitCommandLine(c.line);
    EXPECT_EQ(split.words, c.words) << c.line;
    EXPECT_EQ(split.error, c.error) << c.line;
  }
}

// ---------------------------------------------------------------- exec hook

class ExecHookTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Path(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static ExecHookOptions Quick(std::uint32_t attempts) {
    ExecHookOptions options;
    options.limits.firstRetryMs = 10;
    options.limits.longestRetryMs = 10;
    options.limits.attempts = attempts;
    return options;
  }

  ScopedTempDir dir_;
  MemoryLog log_;
};

TEST_F(ExecHookTest, RunsTheProgramWithArgumentsEnvironmentAndInput) {
  const std::string d = dir_.path().string();
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  // The signal masks are read first, by the shell itself: its own forks
  // block signals for a moment.
  const std::string script = Script("hook", "D=" + d + "\nFD=" + std::to_string(leaked) + "\n" + R"(
while read -r name value; do
  case $name in SigBlk:|SigIgn:) echo "$name $value" ;; esac
done < /proc/$$/status > "$D/signals"
for a in "$@"; do printf '%s\n' "$a"; done > "$D/args"
env > "$D/env"
cat > "$D/stdin"
if [ -e /proc/$$/fd/$FD ]; then echo open; else echo closed; fi > "$D/fd"
)");
  ::setenv("SEQUELO_CODE", "stale", 1);
  ::setenv("SEQUELO_TEST_MARK", "kept", 1);

  // The station ignores SIGPIPE and blocks signals on its threads: the
  // program must get neither.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr2;
  sigset_t mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &mask);

  ExecHookForwarder hook(script + R"( "fire brigade" --code 'x "y"')", log_, Quick(1));
  ASSERT_TRUE(hook.Configured());
  hook.Start();  // its thread inherits the mask
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  const AlarmEvent event = Event(0);
  hook.OnAlarm(event);
  ASSERT_TRUE(hook.Delivery().WaitIdle(5000));
  hook.Stop();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  ::unsetenv("SEQUELO_CODE");
  ::unsetenv("SEQUELO_TEST_MARK");

  EXPECT_EQ(hook.Delivery().Delivered(), 1u);
  EXPECT_EQ(Lines(ReadFileText(d + "/args")),
            (std::vector<std::string>{"fire brigade", "--code", "x \"y\""}));
  EXPECT_EQ(ReadFileText(d + "/stdin"), AlarmEventJson(event) + "\n");
  const std::vector<std::string> env = Lines(ReadFileText(d + "/env"));
  for (const auto& [name, value] : AlarmEventEnvironment(event)) {
    EXPECT_EQ(std::count(env.begin(), env.end(), name + "=" + value), 1) << name;
  }
  EXPECT_EQ(std::count(env.begin(), env.end(), "SEQUELO_CODE=12345"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "SEQUELO_TEST_MARK=kept"), 1);
  EXPECT_EQ(ReadFileText(d + "/fd"), "closed\n");

  // SigBlk and SigIgn are hexadecimal masks, bit n-1 for signal n.
  const std::vector<std::string> signals = Lines(ReadFileText(d + "/signals"));
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(std::stoull(signals[0].substr(7), nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ(std::stoull(signals[1].substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(Zombies(), 0);
}

TEST_F(ExecHookTest, FailuresAreRetriedReportedAndReaped) {
  const std::string d = dir_.path().string();
  {
    // A program that fails (not reading its input) is tried three times,
    // its standard error escaped into the log.
    ExecHookForwarder failing(
        Script("fail", "echo try >> " + d + "/tries\nprintf 'no pager\\033[2J\\n' >&2\nexit 1\n"),
        log_, Quick(3));
    failing.Start();
    failing.OnAlarm(Event(1));
    ASSERT_TRUE(failing.Delivery().WaitIdle(5000));
    EXPECT_EQ(failing.Delivery().GivenUp(), 1u);
    EXPECT_EQ(ReadFileText(d + "/tries"), "try\ntry\ntry\n");
    EXPECT_TRUE(
        log_.Has("Exec hook: alarm 1765245301123-1 given up after 3 attempts "
                 "(exit status 1: no pager\\x1b[2J)"));
  }
  {
    // One that ignores SIGTERM, and leaves a child of its own: both killed
    // at the time-out (SIGKILL to its process group).
    ExecHookOptions options = Quick(1);
    options.timeoutMs = 150;
    options.killAfterMs = 150;
    ExecHookForwarder slow(
        Script("slow", "trap '' TERM\nsleep 30 &\necho $! > " + d + "/child\nwait\nwait\n"), log_,
        options);
    slow.Start();
    slow.OnAlarm(Event(2));
    ASSERT_TRUE(slow.Delivery().WaitIdle(5000));
    EXPECT_TRUE(log_.Has("given up after 1 attempts (killed after 150 ms time-out)"));
    const std::string child = ReadFileText(d + "/child");
    ASSERT_FALSE(child.empty());
    // Gone, or a zombie of whoever adopted it.
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string stat =
              ReadFileText("/proc/" + child.substr(0, child.size() - 1) + "/stat");
          return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(2)));
  }
  {
    ExecHookForwarder missing(d + "/no-such-hook arg", log_, Quick(1));
    missing.Start();
    missing.OnAlarm(Event(3));
    ASSERT_TRUE(missing.Delivery().WaitIdle(5000));
    EXPECT_TRUE(log_.Has("(cannot start: No such file or directory)"));
  }
  {
    // Stop does not wait for the time-out of a program still running.
    ExecHookForwarder waiting(Script("wait", "echo started > " + d + "/started\nexec sleep 30\n"),
                              log_, Quick(1));
    waiting.Start();
    waiting.OnAlarm(Event(4));
    ASSERT_TRUE(
        WaitFor([&] { return std::filesystem::exists(d + "/started"); }, std::chrono::seconds(5)));
    const auto stopStart = Clock::now();
    waiting.Stop();
    EXPECT_LT(Clock::now() - stopStart, std::chrono::seconds(5));  // the time-out is 10 s
    EXPECT_TRUE(log_.Has("given up after 1 attempts (stopped at shut-down)"));
  }
  EXPECT_EQ(Zombies(), 0);

  ExecHookForwarder broken(R"(/bin/hook "fire brigade)", log_);
  EXPECT_FALSE(broken.Configured());
  EXPECT_EQ(broken.ConfigError(), "Exec hook not used: unterminated double quote in ExecHook");
  broken.Start();
  broken.OnAlarm(Event(5));
}

// ---------------------------------------------------------------- webhook

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(address.sin_port);
}

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    ::setenv("no_proxy", "127.0.0.1", 1);  // a proxy of the machine's is not ours
  }
  void TearDown() override { StopEndpoint(); }

  void StartEndpoint() {
    std::vector<std::string> args = {
        "python3",   SEQUELO_WEBHOOK_ENDPOINT, "--port",     std::to_string(port_),
        "--record",  dir_.Path("record"),      "--arrivals", dir_.Path("arrivals"),
        "--control", dir_.Path("control"),     "--ready",    dir_.Path("ready")};
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&endpoint_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.Path("ready")); },
                        std::chrono::seconds(10)));
  }
  void StopEndpoint() {
    if (endpoint_ > 0) {
      ::kill(endpoint_, SIGKILL);
      ::waitpid(endpoint_, nullptr, 0);
      endpoint_ = -1;
    }
  }
  void Control(const std::string& text) { std::ofstream(dir_.Path("control")) << text; }
  std::string Url() const {
    return "http://user:secret@127.0.0.1:" + std::to_string(port_) + "/alarm?token=hidden";
  }
  static WebhookOptions Quick(std::size_t capacity = 1000) {
    WebhookOptions options;
    options.timeoutMs = 2000;
    options.limits.capacity = capacity;
    options.limits.firstRetryMs = 20;
    options.limits.longestRetryMs = 100;
    return options;
  }
  std::vector<std::string> RecordedBodies() {
    std::vector<std::string> bodies;
    for (const std::string& line : Lines(ReadFileText(dir_.Path("record")))) {
      bodies.push_back(Fields(line).back());
    }
    return bodies;
  }
  void ExpectNoSecretsLogged() {
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
    }
  }

  ScopedTempDir dir_;
  MemoryLog log_;
  int port_ = 0;
  pid_t endpoint_ = -1;
};

TEST_F(WebhookTest, PostsEventsInOrderAsJson) {
  StartEndpoint();
  WebhookForwarder hook(Url(), log_, Quick());
  ASSERT_TRUE(hook.Configured());
  EXPECT_EQ(hook.SafeUrl(), "http://127.0.0.1:" + std::to_string(port_) + "/alarm");
  hook.Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    hook.OnAlarm(Event(i));
    sent.push_back(AlarmEventJson(Event(i)));
  }
  ASSERT_TRUE(hook.Delivery().WaitIdle(5000));
  EXPECT_EQ(RecordedBodies(), sent);
  const std::vector<std::string> first = Fields(Lines(ReadFileText(dir_.Path("record")))[0]);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0], "/alarm?token=hidden");
  EXPECT_EQ(first[1], "application/json");
  EXPECT_EQ(first[2].rfind("Sequelo/", 0), 0u) << first[2];
  EXPECT_EQ(first[3], "Basic dXNlcjpzZWNyZXQ=");  // user:secret

  for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1:80/x",
                                "http://", "https://user:secret@/x", ""}) {
    WebhookForwarder wrong(url, log_);
    EXPECT_FALSE(wrong.Configured()) << url;
    EXPECT_EQ(wrong.ConfigError().find("secret"), std::string::npos);
    wrong.Start();
    wrong.OnAlarm(Event(9));
  }
  EXPECT_TRUE(WebhookForwarder("https://h.example:8443/p", log_).Configured());
}

TEST_F(WebhookTest, EventsWaitForAnEndpointThatIsDown) {
  WebhookForwarder hook(Url(), log_, Quick());
  hook.Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    hook.OnAlarm(Event(i));
    sent.push_back(AlarmEventJson(Event(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return log_.Has("(connection refused), retrying in 1 s"); },
                      std::chrono::seconds(5)));
  StartEndpoint();
  ASSERT_TRUE(hook.Delivery().WaitIdle(5000));
  EXPECT_EQ(RecordedBodies(), sent);
  EXPECT_TRUE(log_.Has("Webhook: delivering again after"));
  ExpectNoSecretsLogged();
}

TEST_F(WebhookTest, EventsWaitForAnEndpointAnswering500) {
  Control("status 500\n");
  StartEndpoint();
  WebhookForwarder hook(Url(), log_, Quick());
  hook.Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    hook.OnAlarm(Event(i));
    sent.push_back(AlarmEventJson(Event(i)));
  }
  ASSERT_TRUE(
      WaitFor([&] { return log_.Has("not delivered (HTTP 500)"); }, std::chrono::seconds(5)));
  Control("");
  ASSERT_TRUE(hook.Delivery().WaitIdle(5000));
  EXPECT_EQ(RecordedBodies(), sent);
  ExpectNoSecretsLogged();
}

TEST_F(WebhookTest, ASlowEndpointTimesOutAndNeverHoldsTheCaller) {
  Control("delay 3\n");
  StartEndpoint();
  WebhookOptions shortWait = Quick();
  shortWait.timeoutMs = 200;
  {
    WebhookForwarder hook(Url(), log_, shortWait);
    hook.Start();
    hook.OnAlarm(Event(0));
    EXPECT_TRUE(
        WaitFor([&] { return log_.Has("(timeout after 200 ms)"); }, std::chrono::seconds(5)));
  }
  WebhookOptions longWait = Quick();
  longWait.timeoutMs = 10000;  // the request would wait for the answer, 3 s
  WebhookForwarder hook(Url(), log_, longWait);
  hook.Start();
  hook.OnAlarm(Event(1));
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFileText(dir_.Path("arrivals")).find("12346") != std::string::npos; },
      std::chrono::seconds(5)));
  const auto start = Clock::now();
  for (int i = 2; i < 102; ++i) {
    hook.OnAlarm(Event(i));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
  // Stop cuts the request under way short.
  const auto stopStart = Clock::now();
  hook.Stop();
  EXPECT_LT(Clock::now() - stopStart, std::chrono::milliseconds(500));
  EXPECT_EQ(hook.Delivery().TakeWaiting().size(), 101U) << "kept for a successor";
}

TEST_F(WebhookTest, AFullQueueDropsTheOldestAndSaysSo) {
  WebhookForwarder hook(Url(), log_, Quick(5));
  hook.Start();
  for (int i = 0; i < 12; ++i) {
    hook.OnAlarm(Event(i));
  }
  EXPECT_GE(hook.Delivery().Dropped(), 6u);
  EXPECT_TRUE(log_.Has("Webhook: queue full (5 events), the oldest dropped: alarm "));
  StartEndpoint();
  ASSERT_TRUE(hook.Delivery().WaitIdle(5000));
  // What was kept arrives in order: the newest five among it.
  const std::vector<std::string> bodies = RecordedBodies();
  ASSERT_EQ(bodies.size(), 12 - hook.Delivery().Dropped());
  std::vector<std::string> newest;
  for (int i = 7; i < 12; ++i) {
    newest.push_back(AlarmEventJson(Event(i)));
  }
  EXPECT_EQ(std::vector<std::string>(bodies.end() - 5, bodies.end()), newest);
}

}  // namespace
}  // namespace sequelo::control
