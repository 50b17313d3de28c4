// Conversion of one file and of a batch: inputs found on the command line (and in folders with
// -r), converted by a pool of threads, each load independent, with a progress bar on a
// terminal, messages for every damaged or failed file and a summary at the end.
#ifndef MIRL_CONVERT_BATCH_H
#define MIRL_CONVERT_BATCH_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "convert/output_formats.h"
#include "host/plugin_host.h"

namespace mirl::tool {

// Exit statuses of the mirl command.
enum ExitStatus {
  kExitOk = 0,             // every input done cleanly
  kExitFailed = 1,         // at least one input failed (or was damaged, with --strict)
  kExitUsage = 2,          // the command line is wrong
  kExitDamaged = 3,        // at least one input was damaged, none failed
  kExitInterrupted = 130,  // SIGINT (128 + 2); SIGTERM gives 128 + 15
};

// The status for a run stopped by `signal`: 128 plus its number, as shells report it.
inline int exitForSignal(int signal) {
  return 128 + signal;
}

// One input as named on the command line or found in a folder.
struct Input {
  std::string path;
  std::string relative;  // under the folder it was found in, or the file's name
  std::string error;     // set when it cannot be taken at all (a folder without -r)
};

// The files a folder gives: those with one of `extensions` (lower case, with the dot, matched
// in any case), called `what` in messages.
struct InputFilter {
  std::vector<std::string> extensions;
  std::string what;
};
const InputFilter& mirlFiles();

// Inputs in the order given ("-" is standard input); folders (with recursive) give the files
// `filter` takes, in natural order (see naturalLess). Such a file name on a link that leads
// nowhere is an input with an error, not left out.
std::vector<Input> collectInputs(const std::vector<std::string>& args, bool recursive,
                                 const InputFilter& filter = mirlFiles());

// Natural order of names: runs of digits compare by their value (page2 before page10), the
// rest byte by byte; names equal so (page01, page1) fall back to plain byte order.
bool naturalLess(const std::string& a, const std::string& b);

struct ConvertJob {
  Input input;
  std::string output;  // a path, or "-" for standard output
  const OutputFormat* format = nullptr;
  Resolution resolution;  // written into the output where the format has a place for it
  // When set, the output is written to this descriptor (a scratch file the caller owns, such
  // as a page of --merge) instead of to a file named `output`, which then only names it.
  int scratchFd = -1;
};

enum class Outcome { Converted, Damaged, Failed, Interrupted, Skipped };

struct JobResult {
  Outcome outcome = Outcome::Failed;
  std::string message;                  // for Damaged and Failed: the cause
  std::vector<std::string> notes = {};  // lines for standard error whatever the outcome
  int32_t rowsDecoded = 0;              // for Converted and Damaged
  bool notThisFormat = false;           // Failed because the input is not a file of the format
  bool kept = false;                    // Skipped because the output exists (-n)
};

struct BatchOptions {
  unsigned jobs = 1;
  bool strict = false;
  bool progress = false;   // draw a progress bar on standard error
  bool verbose = false;    // a line for every output written
  bool quiet = false;      // no summary
  bool noClobber = false;  // leave outputs that exist, with a note (as cp -n does)
  // Leave outputs that exist, are of the job's format and are newer than their input. A
  // damaged input's output is given the input's time, so it is converted (and reported
  // damaged) again.
  bool skipExisting = false;
};

JobResult convertOne(const FilterModule& module, const ConvertJob& job, const BatchOptions& options,
                     const std::atomic<bool>* cancel);

// Runs every job and returns the exit status.
int runBatch(const FilterModule& module, const std::vector<ConvertJob>& jobs,
             const BatchOptions& options, const std::atomic<bool>& cancel);

// The pool, the progress bar and the summary of runBatch, for any kind of job: runOne(i) does
// job i, names[i] is its input. `done` names the outcome Converted in the summary
// ("converted", "encoded"); damaged files are counted there only when `damage` is set.
struct BatchWords {
  const char* done = "converted";
  bool damage = true;
};
// inOrder(i, result), when given, is called for every finished job in the order of the jobs,
// each as soon as it and all before it are done, with the progress bar cleared: for output
// that must keep the order of the inputs.
int runJobs(const std::vector<std::string>& names, const std::function<JobResult(size_t)>& runOne,
            const BatchOptions& options, const std::atomic<bool>& cancel,
            const BatchWords& words = {},
            const std::function<void(size_t, const JobResult&)>& inOrder = {});

// The summary printed at the end of a batch: counts, then the damaged and the failed inputs by
// name; skipped (up to date), `interrupted` (not done) and `kept` inputs (output not replaced
// under -n) are counted when there are any.
std::string batchSummary(size_t converted, const std::vector<std::string>& damaged,
                         const std::vector<std::string>& failed, size_t skipped, size_t interrupted,
                         const BatchWords& words = {}, size_t kept = 0);
// The exit status of a batch with these outcomes.
int batchExitStatus(bool interrupted, size_t failed, size_t damaged);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_BATCH_H
