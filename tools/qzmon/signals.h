// Stop requests: Ctrl-C, SIGTERM and a closed stdout end a command's loop.
#ifndef QZMON_SIGNALS_H
#define QZMON_SIGNALS_H

#include <csignal>

namespace qzmon {

// Set by SIGINT/SIGTERM or a failed write to stdout; commands poll it.
extern volatile sig_atomic_t g_stop;

void install_stop_handlers();

}  // namespace qzmon

#endif  // QZMON_SIGNALS_H
