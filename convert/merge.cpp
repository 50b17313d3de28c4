#include "convert/merge.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "convert/documents.h"
#include "convert/output_file.h"
#include "convert/terminal_text.h"
#include "host/scratch_file.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::fprintf(stderr, "mirl: %s\n", terminalText(line).c_str());
}

// Pages converted by a pool of workers, each into a single-page file of its own without a
// name (a scratch file, which goes with the process however it ends), and handed out in
// order. A worker starts page i only while i < taken + window, so at most `window` finished
// pages wait on disk for the document, however slow its writing is.
class PagePool {
 public:
  PagePool(const FilterModule& module, const std::vector<Input>& inputs,
           const BatchOptions& options, const std::atomic<bool>& cancel)
      : module_(module),
        inputs_(inputs),
        options_(options),
        cancel_(cancel),
        results_(inputs.size()),
        files_(inputs.size(), -1),
        window_(std::max<size_t>(2, 2 * static_cast<size_t>(options.jobs))) {
    const unsigned threads =
        static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(options.jobs, inputs.size())));
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~PagePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
    for (int fd : files_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // What messages call page i's file.
  static std::string pageName(size_t i) {
    return "the temporary file of page " + std::to_string(i + 1) + " in " + scratchFolder();
  }

  // Waits for page i (in order: i is the page after the last one taken); false when a stop
  // was asked for first. `file` gets the page's file (-1 when it failed), the caller's to close.
  bool take(size_t i, JobResult& result, int& file) {
    std::unique_lock lock(mutex_);
    while (!results_[i]) {
      if (cancel_.load()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    result = std::move(*results_[i]);
    file = std::exchange(files_[i], -1);
    taken_ = i + 1;
    changed_.notify_all();
    return true;
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || cancel_.load() || next_ >= inputs_.size() || next_ < taken_ + window_;
        });
        if (stopping_ || cancel_.load() || next_ >= inputs_.size()) return;
        i = next_++;
      }
      JobResult result;
      int fd = -1;
      try {
        fd = openScratchFile(pageName(i));
        ConvertJob job{inputs_[i], pageName(i), outputFormatByName("tiff"), Resolution{}, fd};
        result = convertOne(module_, job, options_, &cancel_);
      } catch (const std::exception& e) {
        result = {Outcome::Failed, e.what()};
      }
      {
        std::lock_guard lock(mutex_);
        results_[i] = std::move(result);
        files_[i] = fd;
      }
      changed_.notify_all();
    }
  }

  const FilterModule& module_;
  const std::vector<Input>& inputs_;
  BatchOptions options_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<JobResult>> results_;
  std::vector<int> files_;  // each page's scratch file, until taken
  size_t window_;
  size_t next_ = 0;   // the next page a worker starts
  size_t taken_ = 0;  // pages handed to the document
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

int runMerge(const FilterModule& module, const std::vector<Input>& inputs,
             const MergeSettings& settings, const BatchOptions& options,
             const std::atomic<bool>& cancel) {
  const std::string outputName = settings.output == "-" ? "standard output" : settings.output;
  auto refuse = [&](const std::string& why) {
    say(why);
    say("nothing written to " + outputName + ": every input must convert to be merged");
    return kExitFailed;
  };
  // As cp -n: an output that exists is left, with a note, and that is not a failure.
  struct stat st {};
  if (settings.output != "-" && options.noClobber && ::lstat(settings.output.c_str(), &st) == 0) {
    say(settings.output + ": exists, not replaced (--no-clobber)");
    return kExitOk;
  }
  if (settings.output != "-") {
    for (const Input& input : inputs) {
      std::error_code error;
      if (fs::equivalent(input.path, settings.output, error)) {
        return refuse(input.path + ": the output would replace the input");
      }
    }
  }
  // Failures of the output itself (a full disk, a refused destination) are said as they are:
  // no input is to blame.
  std::unique_ptr<OutputFile> output;
  std::unique_ptr<DocumentWriter> document;
  try {
    output = std::make_unique<OutputFile>(settings.output, OutputRules{options.noClobber, &cancel});
    document = settings.format->makeDocument(output->fd(), outputName, settings.resolution,
                                             documentInfoFor(settings.output),
                                             static_cast<int>(inputs.size()));
  } catch (const std::exception& e) {
    say(e.what());
    return kExitFailed;
  }
  std::vector<std::string> damaged;
  {
    PagePool pool(module, inputs, options, cancel);
    for (size_t i = 0; i < inputs.size(); ++i) {
      JobResult result;
      int file = -1;
      if (!pool.take(i, result, file)) return kExitInterrupted;
      if (result.outcome != Outcome::Converted && result.outcome != Outcome::Damaged && file >= 0) {
        ::close(file);
      }
      if (result.outcome == Outcome::Interrupted) {
        say(result.message);
        return kExitInterrupted;
      }
      if (result.outcome == Outcome::Failed) return refuse(result.message);
      if (result.outcome == Outcome::Damaged) {
        say(result.message);
        damaged.push_back(inputs[i].path);
      }
      try {
        CodedPage page(file, PagePool::pageName(i));  // closes the file
        document->addPage(page);
      } catch (const std::exception& e) {
        say(e.what());
        return kExitFailed;
      }
    }
  }
  try {
    document->finish();
    output->commit();
  } catch (const LoadCancelled&) {
    say(outputName + ": interrupted");
    return kExitInterrupted;
  } catch (const std::exception& e) {
    say(e.what());
    return kExitFailed;
  }
  if (!options.quiet) {
    std::string summary = std::to_string(inputs.size()) + " page" +
                          (inputs.size() == 1 ? "" : "s") + " merged into " + outputName;
    if (!damaged.empty()) summary += ", " + std::to_string(damaged.size()) + " damaged";
    say(summary);
  }
  return damaged.empty() ? kExitOk : kExitDamaged;
}

}  // namespace mirl::tool
