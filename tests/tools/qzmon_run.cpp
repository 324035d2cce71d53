/*
 * Starts qzmon as a child process and gathers its exit status, stdout and stderr for the tests to
 * judge. run_qzmon builds the argument and environment lists, redirects the streams into a
 * temporary folder or a Terminal, then polls the child until it ends, calling the test's callback
 * between polls. On a terminal the text is drained from the master side and copied to the stdout
 * file, so callbacks read a file in both modes. The folder is removed on return, so the results
 * are copied into ToolRun first.
 */
#include "qzmon_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace qzmontest {

using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// The master side of a pseudo-terminal for the child's stdout.
class Terminal {
 public:
  // Each early return leaves slave_ empty, which is what ok() reports; a master that was opened is
  // still closed by the destructor.
  explicit Terminal(int columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) return;
    const char* name = ::ptsname(master_);
    if (name) slave_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ok() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  // Reads what is there; the terminal's CR LF line ends come back as LF.
  void drain() {
    char buffer[4096];
    ssize_t n;
    // The master is non-blocking, so read returns -1 once nothing is waiting and the loop ends; a
    // later drain carries on from there.
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') text_ += buffer[i];
  }
  const std::string& text() const { return text_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::string text_;
};

}  // namespace

ToolRun run_qzmon(const std::vector<std::string>& args,
                  const std::function<bool(const fs::path&, pid_t)>& while_running, const RunOptions& options) {
  qztest::TempDir dir;
  const bool on_terminal = options.terminal_columns > 0;
  // Built with 80 columns even when unused; ok() matters just for terminal runs.
  Terminal terminal(on_terminal ? options.terminal_columns : 80);
  if (on_terminal && !terminal.ok()) {
    ADD_FAILURE() << "no pseudo-terminal";
    return ToolRun{};
  }
  const fs::path out = dir.path() / "stdout", err = dir.path() / "stderr";
  std::vector<std::string> argv_text = {QZMON_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text's strings, so that vector must stay unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Names are compared up to and including the equals sign, so adding PATH=x replaces PATH but
    // leaves PATHS alone.
    for (const std::string& added : options.env)
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == added.substr(0, added.find('=') + 1);
    for (const std::string& prefix : options.env_dropped) replaced = replaced || entry.rfind(prefix, 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (on_terminal)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.slave().c_str(), O_WRONLY | O_NOCTTY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QZMON_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) {
    // posix_spawn returns the error number itself, so that is what the message shows.
    ADD_FAILURE() << "cannot start " << QZMON_PATH << ": " << spawned;
    return run;
  }
  const Clock::time_point give_up = Clock::now() + options.give_up;
  // Without a callback the loop just waits for the exit.
  bool done_early = !while_running;
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qzmon did not finish; killed";
      // Lets the code below decode the status: a child ended by the kill gives exited false and
      // signal SIGKILL.
      waited = pid;
      break;
    }
    if (on_terminal) {
      terminal.drain();  // a full terminal would stall the child
      // The stdout file is the callback's view of the terminal.
      if (!done_early) std::ofstream(out, std::ios::trunc) << terminal.text();
    }
    if (!done_early) done_early = while_running(out, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Picks up what the child wrote between the last poll and its exit.
  if (on_terminal) terminal.drain();
  run.out = on_terminal ? terminal.text() : read_file(out);
  run.err = read_file(err);
  // If waitpid failed, neither branch runs and the defaults stand: not exited, signal 0.
  if (waited == pid && WIFEXITED(status)) {
    run.exited = true;
    run.status = WEXITSTATUS(status);
  } else if (waited == pid && WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace qzmontest
