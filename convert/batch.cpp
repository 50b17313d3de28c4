/*
 * Expands command-line arguments into inputs, converts them one by one and runs such jobs on a
 * pool of threads, ending in a summary and an exit status. runBatch hands convertOne to runJobs,
 * whose workers claim indices from an atomic counter while the calling thread draws the bar.
 * Outcomes travel as JobResult values, and runJobs tallies them after the workers are joined.
 * doneMutex guards the results and counts, gStderrMutex the terminal; where both are held,
 * doneMutex is taken first.
 */
#include "convert/batch.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "convert/output_file.h"
#include "convert/progress_bar.h"
#include "convert/terminal_text.h"
#include "host/damage_analysis.h"
#include "host/input_source.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// The extension is lower-cased before the lookup, so "A.MIRL" matches ".mirl". A file named just
// ".mirl" has an empty extension by the rules of std::filesystem and is not taken.
bool takes(const InputFilter& filter, const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(filter.extensions.begin(), filter.extensions.end(), ext) !=
         filter.extensions.end();
}

// Standard error is shared by the progress bar and the messages of every worker.
std::mutex gStderrMutex;

// Clears the bar and prints under one lock, so a line never lands in the middle of a drawn bar.
// The mutex is not recursive: do not call this while holding gStderrMutex.
void report(ProgressBar& bar, const std::string& line) {
  std::lock_guard lock(gStderrMutex);
  bar.clear();
  std::fprintf(stderr, "mirl: %s\n", terminalText(line).c_str());
}

// Whether output exists and was modified after input (--skip-existing).
bool isUpToDate(const std::string& input, const std::string& output) {
  std::error_code error;
  if (input == "-" || !fs::exists(output, error)) return false;
  const fs::file_time_type made = fs::last_write_time(output, error);
  if (error) return false;
  const fs::file_time_type changed = fs::last_write_time(input, error);
  // Equal times count as out of date. convertOne relies on this when it gives a damaged file's
  // output the time of its input.
  return !error && made > changed;
}

// Whether anything is at path (a link to nothing counts).
bool outputExists(const std::string& path) {
  // lstat does not follow links, which is why a link to nothing still counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives the file open at fd the modification time of the file at input.
void keepInputTime(const std::string& input, int fd) {
  struct stat st {};
  if (input == "-" || ::stat(input.c_str(), &st) != 0) return;
  // UTIME_OMIT leaves the access time alone. The modification time is copied with its nanoseconds,
  // since a rounded one could compare as newer or older than the input.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(fd, times);
}

// Whether the file at path begins as files of `format` begin: an output of another format
// under the same name (-o, --format) is not up to date, whatever its age.
bool holdsFormat(const OutputFormat& format, const std::string& path) {
  // The TIFF entries, one for each byte order, need the explicit length 4: built from a plain
  // literal, the string would stop at its zero byte.
  static const std::map<std::string, std::vector<std::string>> kSignatures = {
      {"png", {"\x89PNG\r\n\x1a\n"}},
      {"pbm", {"P4"}},
      {"tiff", {std::string("II*\0", 4), std::string("MM\0*", 4)}},
      {"pdf", {"%PDF-"}},
  };
  const auto found = kSignatures.find(format.name);
  // A format with no signature here never counts as up to date, so its outputs are converted again
  // each time.
  if (found == kSignatures.end()) return false;
  char head[8] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  for (const std::string& signature : found->second) {
    // The length is tested first, so an empty or very short file matches nothing.
    if (got >= signature.size() && std::memcmp(head, signature.data(), signature.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += "\n  " + terminalText(name);
  return out;
}

}  // namespace

const InputFilter& mirlFiles() {
  static const InputFilter filter{{".mirl"}, ".mirl files"};
  return filter;
}

// Walks both names together, treating a digit run in each as one unit. For page2 and page10 the
// runs have 1 and 2 digits, so page2 comes first without any number being parsed; runs of any
// length therefore cannot overflow.
bool naturalLess(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ia = i, jb = j;
      while (ia < a.size() && a[ia] == '0') ++ia;
      while (jb < b.size() && b[jb] == '0') ++jb;
      size_t ea = ia, eb = jb;
      while (ea < a.size() && digit(a[ea])) ++ea;
      while (eb < b.size() && digit(b[eb])) ++eb;
      // Without their leading zeros, the longer number is the larger; of two as long, the
      // first digit that differs decides.
      if (ea - ia != eb - jb) return ea - ia < eb - jb;
      int order = a.compare(ia, ea - ia, b, jb, eb - jb);
      if (order != 0) return order < 0;
      // The two positions advance separately because equal values can differ in width, as 007 and
      // 7 do.
      i = ea;
      j = eb;
      continue;
    }
    // Compared as unsigned, so that bytes above 0x7F sort after ASCII whether or not char is
    // signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One name has run out, and the shorter goes first: "page" before "page1". When both end
  // together the names are equal in natural order, and the plain comparison below puts page01
  // before page1.
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

std::vector<Input> collectInputs(const std::vector<std::string>& args, bool recursive,
                                 const InputFilter& filter) {
  std::vector<Input> out;
  for (const std::string& arg : args) {
    std::error_code error;
    // A path that does not exist is not a directory either, so it is passed on as an input and its
    // failure is reported when it is converted.
    if (arg == "-" || !fs::is_directory(arg, error)) {
      out.push_back({arg, fs::path(arg).filename().string(), {}});
      continue;
    }
    if (!recursive) {
      out.push_back({arg, {}, "is a folder (use -r to take the " + filter.what + " in it)"});
      continue;
    }
    std::vector<Input> found;
    fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, error);
    if (error) {
      out.push_back({arg, {}, error.message()});
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (!takes(filter, it->path())) continue;
      // The path as found: a link is named by where it is, never by where it leads, so that
      // its output stays under -d (or beside the link) and two links to one file do not
      // collide.
      std::string relative = it->path().lexically_relative(arg).string();
      // is_regular_file follows links, so a link to a file is taken. A folder whose name has the
      // extension matches neither branch and is no input itself.
      if (it->is_regular_file(error)) {
        found.push_back({it->path().string(), relative, {}});
      } else if (it->is_symlink(error) && !fs::exists(it->path(), error)) {
        found.push_back({it->path().string(), relative, "a symbolic link to nothing"});
      }
    }
    // Directory iteration has no specified order. Only this folder's finds are sorted, so the
    // arguments keep the order they were given in.
    std::sort(found.begin(), found.end(),
              [](const Input& a, const Input& b) { return naturalLess(a.path, b.path); });
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Checks that need no decoding come first, then the input is identified, and only then is an
// output opened, so a rejected input creates none. Failures derived from std::exception come back
// as results; one escaping into a pool thread would end the program.
JobResult convertOne(const FilterModule& module, const ConvertJob& job, const BatchOptions& options,
                     const std::atomic<bool>* cancel) {
  const bool strict = options.strict;
  const std::string& path = job.input.path;
  // What messages call the input.
  const std::string given = path == "-" ? "standard input" : path;
  if (!job.input.error.empty()) return {Outcome::Failed, given + ": " + job.input.error};
  try {
    // Tested ahead of skipExisting, so with both options an existing output is reported as kept,
    // not as up to date.
    if (job.output != "-" && options.noClobber && outputExists(job.output)) {
      return {.outcome = Outcome::Skipped,
              .message = {},
              .notes = {job.output + ": exists, not replaced (--no-clobber)"},
              .rowsDecoded = 0,
              .notThisFormat = false,
              .kept = true};
    }
    if (options.skipExisting && job.output != "-" && isUpToDate(path, job.output) &&
        holdsFormat(*job.format, job.output)) {
      return {Outcome::Skipped, {}};
    }
    if (job.output != "-" && job.scratchFd < 0) {
      std::error_code error;
      // Compares the files themselves, not their names, so a link to the input is caught too. An
      // output that does not exist yet gives false.
      if (fs::equivalent(path, job.output, error)) {
        return {Outcome::Failed, given + ": the output would replace the input"};
      }
    }
    // Inputs that cannot seek (pipes, FIFOs, standard input) are read whole first.
    InputSource source(path, cancel);
    const std::string& input = source.path();
    Identification id = identify(module, input);
    if (id.status != IdentifyStatus::InFormat) {
      return {.outcome = Outcome::Failed,
              .message = given + ": " + id.reason,
              .notThisFormat = id.status == IdentifyStatus::NotThisFormat};
    }
    const FileInfo& info = id.summary.info;
    if (info.width <= 0 || info.height <= 0) {
      return {Outcome::Failed, given + ": the image is empty (" + std::to_string(info.width) +
                                   " x " + std::to_string(info.height) + ")"};
    }
    std::optional<OutputFile> output;
    // The rule is passed on although it was checked above, because something may have appeared at
    // the path since then.
    if (job.scratchFd < 0) output.emplace(job.output, OutputRules{options.noClobber, cancel});
    const std::string outputName = output ? output->name() : job.output;
    const DocumentInfo document = documentInfoFor(path);
    LoadReport load;
    {
      // The writer is destroyed at the end of this block, before the output's time is set and the
      // file committed. A later write through the descriptor would change the time again.
      std::unique_ptr<RowSink> writer = job.format->makeWriter(
          output ? output->fd() : job.scratchFd, outputName, job.resolution, document);
      load = decodeFile(module, input, id.summary, *writer, {}, cancel);
    }
    // A failed decode leaves the output unfinished: it is never renamed into place.
    if (load.status == LoadStatus::Failed) return {Outcome::Failed, given + ": " + load.message};
    bool damaged = load.status != LoadStatus::Complete;
    if (damaged && strict) {
      // Returning here skips commit, just as a failed decode does.
      return {Outcome::Failed,
              given + ": damaged, " + load.message + " (--strict: nothing written)"};
    }
    // A damaged file's output gets its input's time, so that it is never newer than the
    // input: --skip-existing converts it again and reports it damaged again.
    if (output) {
      if (damaged) keepInputTime(path, output->fd());
      output->commit();
    }
    std::vector<std::string> notes;
    if (options.verbose) {
      notes.push_back(given + " -> " + outputName + ": " + job.format->name + ", " +
                      std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
                      std::to_string(load.rowsDecoded) + " rows decoded");
    }
    if (damaged) {
      return {.outcome = Outcome::Damaged,
              .message = given + ": damaged, " + load.message +
                         "; the other rows are filled with pixel value 1",
              .notes = std::move(notes),
              .rowsDecoded = load.rowsDecoded};
    }
    return {.outcome = Outcome::Converted,
            .message = {},
            .notes = std::move(notes),
            .rowsDecoded = load.rowsDecoded};
  } catch (const LoadCancelled&) {
    // Caught ahead of the general handler, so a cancelled load is counted as interrupted and not
    // as failed.
    return {Outcome::Interrupted, given + ": interrupted"};
  } catch (const std::exception& e) {
    return {Outcome::Failed, e.what()};
  }
}

int runBatch(const FilterModule& module, const std::vector<ConvertJob>& jobs,
             const BatchOptions& options, const std::atomic<bool>& cancel) {
  std::vector<std::string> names;
  names.reserve(jobs.size());
  for (const ConvertJob& job : jobs) names.push_back(job.input.path);
  // Capturing by reference is sound because runJobs joins its threads before it returns.
  return runJobs(
      names, [&](size_t i) { return convertOne(module, jobs[i], options, &cancel); }, options,
      cancel);
}

// The calling thread only draws and waits while the workers run. Once they are joined it reads the
// results without a lock, prints the summary and returns the exit status.
int runJobs(const std::vector<std::string>& names, const std::function<JobResult(size_t)>& runOne,
            const BatchOptions& options, const std::atomic<bool>& cancel, const BatchWords& words,
            const std::function<void(size_t, const JobResult&)>& inOrder) {
  const size_t count = names.size();
  std::vector<JobResult> results(count);
  // Set when a job has finished, despite the name. vector<bool> packs its elements into shared
  // words, so even writes to different indices need doneMutex.
  std::vector<bool> started(count, false);
  std::atomic<size_t> next{0};
  size_t done = 0;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  ProgressBar bar(options.progress, count);
  size_t emitted = 0;  // jobs given to inOrder, all those before the first not finished

  auto worker = [&] {
    for (;;) {
      // Cancel is looked at only before a job is claimed. A claimed job always runs to a result,
      // so the finished jobs end up as an unbroken range from 0.
      if (cancel.load()) return;
      // Each index goes to one worker. Workers that find no job left push the counter past count,
      // which the next test absorbs.
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      JobResult result = runOne(i);
      for (const std::string& note : result.notes) report(bar, note);
      // Messages of other outcomes are not printed; an interrupted job shows up only in the
      // counts.
      if ((result.outcome == Outcome::Failed || result.outcome == Outcome::Damaged) &&
          !result.message.empty()) {
        report(bar, result.message);
      }
      std::lock_guard lock(doneMutex);
      results[i] = std::move(result);
      started[i] = true;
      ++done;
      if (inOrder) {
        std::lock_guard out(gStderrMutex);
        bar.clear();
        // If jobs 1 and 2 finish before job 0, nothing is emitted until job 0 is done, and then
        // all three go out in order. The callback runs with both mutexes held, so it must not take
        // either.
        for (; emitted < count && started[emitted]; ++emitted) inOrder(emitted, results[emitted]);
      }
      doneChanged.notify_all();
    }
  };

  // At least one thread and no more than there are jobs: 8 requested for 3 files gives 3, and an
  // empty batch gets one that returns at once.
  unsigned threads = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(count)));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  {
    std::unique_lock lock(doneMutex);
    for (;;) {
      size_t shown = done;
      // Released while drawing, so that workers can record results and the two mutexes are never
      // taken in the opposite order to the worker's.
      lock.unlock();
      {
        std::lock_guard out(gStderrMutex);
        bar.draw(shown);
      }
      lock.lock();
      // Tested after relocking: the last job may have finished during the drawing, when nobody was
      // waiting for its notification.
      if (done == count) break;
      // Wakes for every finished file, and every 200 ms for the rate and a raised cancel.
      doneChanged.wait_for(lock, std::chrono::milliseconds(200));
      if (cancel.load()) break;
    }
  }
  // After a cancel this still waits for the jobs under way.
  for (std::thread& t : pool) t.join();
  {
    std::lock_guard out(gStderrMutex);
    // The loop can end with an older count on the bar, so the final one is drawn before the bar is
    // removed.
    bar.draw(done);
    bar.clear();
  }

  size_t converted = 0, skipped = 0, kept = 0;
  std::vector<std::string> damaged, failed;
  size_t interrupted = 0;
  for (size_t i = 0; i < count; ++i) {
    // Jobs never claimed because of a cancel have only a default result, whose outcome is Failed,
    // so they must be sorted out before the switch.
    if (!started[i]) {
      ++interrupted;
      continue;
    }
    switch (results[i].outcome) {
      case Outcome::Converted:
        ++converted;
        break;
      case Outcome::Skipped:
        ++(results[i].kept ? kept : skipped);
        break;
      case Outcome::Damaged:
        damaged.push_back(names[i]);
        break;
      case Outcome::Failed:
        failed.push_back(names[i]);
        break;
      case Outcome::Interrupted:
        ++interrupted;
        break;
    }
  }
  // A cancel raised after every job had finished changes nothing, so the run ends with its
  // ordinary status.
  bool wasInterrupted = cancel.load() && interrupted > 0;
  // A single input gets no summary unless it was interrupted; its own message already says what
  // happened.
  if (!options.quiet && (count > 1 || wasInterrupted)) {
    std::fprintf(stderr, "mirl: %s\n",
                 batchSummary(converted, damaged, failed, skipped, wasInterrupted ? interrupted : 0,
                              words, kept)
                     .c_str());
  }
  return batchExitStatus(wasInterrupted, failed.size(), damaged.size());
}

// The failed count is always given, the later ones only when above zero: "3 converted, 1 damaged,
// 0 failed, 2 skipped (up to date)".
std::string batchSummary(size_t converted, const std::vector<std::string>& damaged,
                         const std::vector<std::string>& failed, size_t skipped, size_t interrupted,
                         const BatchWords& words, size_t kept) {
  std::string summary = std::to_string(converted) + " " + words.done + ", ";
  if (words.damage) summary += std::to_string(damaged.size()) + " damaged, ";
  summary += std::to_string(failed.size()) + " failed";
  if (skipped > 0) summary += ", " + std::to_string(skipped) + " skipped (up to date)";
  if (kept > 0) summary += ", " + std::to_string(kept) + " not replaced (--no-clobber)";
  if (interrupted > 0) summary += ", " + std::to_string(interrupted) + " not done (interrupted)";
  if (!damaged.empty()) summary += "\ndamaged:" + joinNames(damaged);
  if (!failed.empty()) summary += "\nfailed:" + joinNames(failed);
  return summary;
}

// The first match wins, so one failed and five damaged inputs give kExitFailed.
int batchExitStatus(bool interrupted, size_t failed, size_t damaged) {
  if (interrupted) return kExitInterrupted;
  if (failed > 0) return kExitFailed;
  if (damaged > 0) return kExitDamaged;
  return kExitOk;
}

}  // namespace mirl::tool
