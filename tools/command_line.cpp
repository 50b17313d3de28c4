#include "tools/command_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "convert/batch.h"
#include "convert/output_file.h"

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
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void error(const std::string& message) {
  std::fprintf(stderr, "mirl: %s\n", message.c_str());
}

}  // namespace mirl::tool
