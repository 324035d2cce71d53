#include "signals.h"

#include <signal.h>

#include <cstring>

namespace qzmon {

volatile sig_atomic_t g_stop = 0;

namespace {
void on_stop_signal(int) { g_stop = 1; }
}  // namespace

void install_stop_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe (qzmon monitor | head) must end the run like Ctrl-C, with
  // the streams stopped, not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace qzmon
