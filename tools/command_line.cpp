#include "tools/command_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "convert/batch.h"
#include "convert/output_file.h"
#include "convert/terminal_text.h"

namespace mirl::tool {
namespace {

std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signal) {
  int expected = 0;
  gSignal.compare_exchange_strong(expected, signal);
  if (gInterrupted.exchange(true)) {
    OutputFile::removeTemporaries();
    ::_exit(exitForSignal(signal));
  }
}

}  // namespace

std::atomic<bool>& interruptFlag() {
  return gInterrupted;
}

int interruptedStatus() {
  int signal = gSignal.load();
  return signal != 0 ? exitForSignal(signal) : kExitInterrupted;
}

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A file grown past `ulimit -f` and a pipe whose reader went away are failed writes of one
  // output (EFBIG, EPIPE), said with the output's name, not deaths of the whole run.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal : {SIGXFSZ, SIGPIPE}) sigaction(signal, &ignore, nullptr);
}

void error(const std::string& message) {
  std::fprintf(stderr, "mirl: %s\n", terminalText(message).c_str());
}

}  // namespace mirl::tool
