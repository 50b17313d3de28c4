// What every subcommand of the mirl command shares: how a run is stopped by a signal, and how
// a message reaches the user.
#ifndef MIRL_TOOLS_COMMAND_LINE_H
#define MIRL_TOOLS_COMMAND_LINE_H

#include <atomic>
#include <string>

namespace mirl::tool {

// Raised by the first SIGINT, SIGTERM or SIGHUP once catchInterrupts has run.
std::atomic<bool>& interruptFlag();

// A stopped run's status names the signal that stopped it.
int interruptedStatus();

// The first SIGINT, SIGTERM or SIGHUP asks for a clean stop (no new files, temporary files
// removed; waits for input and output give up); a second one ends the process at once,
// removing the temporary files of the outputs being written. Either way the status is 128 +
// the signal. SIGXFSZ and SIGPIPE are ignored: the write that met the limit or the closed
// pipe fails with EFBIG or EPIPE, and its output with it.
void catchInterrupts();

// "mirl: MESSAGE" on standard error, shown as terminalText shows it (file names in it may hold
// control characters).
void error(const std::string& message);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_COMMAND_LINE_H
