#include "convert/merge.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "convert/documents.h"
#include "convert/output_file.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::fprintf(stderr, "mirl: %s\n", line.c_str());
}

// A folder of its own in the temporary folder, removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "mirl-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw HostError("cannot make a temporary folder in " + base.string());
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Pages converted by a pool of workers, each into its own single-page file, and handed out in
// order. A worker starts page i only while i < taken + window, so at most `window` finished
// pages wait on disk for the document, however slow its writing is.
class PagePool {
 public:
  PagePool(const FilterModule& module, const std::vector<Input>& inputs, const fs::path& folder,
           const BatchOptions& options, const std::atomic<bool>& cancel)
      : module_(module),
        inputs_(inputs),
        folder_(folder),
        options_(options),
        cancel_(cancel),
        results_(inputs.size()),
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
  }
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  std::string pagePath(size_t i) const {
    return (folder_ / ("page-" + std::to_string(i) + ".tif")).string();
  }

  // Waits for page i (in order: i is the page after the last one taken); false when a stop
  // was asked for first.
  bool take(size_t i, JobResult& result) {
    std::unique_lock lock(mutex_);
    while (!results_[i]) {
      if (cancel_.load()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    result = std::move(*results_[i]);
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
      ConvertJob job{inputs_[i], pagePath(i), outputFormatByName("tiff"), Resolution{}};
      JobResult result = convertOne(module_, job, options_, &cancel_);
      {
        std::lock_guard lock(mutex_);
        results_[i] = std::move(result);
      }
      changed_.notify_all();
    }
  }

  const FilterModule& module_;
  const std::vector<Input>& inputs_;
  fs::path folder_;
  BatchOptions options_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<JobResult>> results_;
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
  std::unique_ptr<PrivateFolder> pages;
  try {
    output = std::make_unique<OutputFile>(settings.output, OutputRules{options.noClobber, &cancel});
    document = settings.format->makeDocument(output->fd(), outputName, settings.resolution,
                                             documentInfoFor(settings.output),
                                             static_cast<int>(inputs.size()));
    pages = std::make_unique<PrivateFolder>();
  } catch (const std::exception& e) {
    say(e.what());
    return kExitFailed;
  }
  std::vector<std::string> damaged;
  {
    PagePool pool(module, inputs, pages->path(), options, cancel);
    for (size_t i = 0; i < inputs.size(); ++i) {
      JobResult result;
      if (!pool.take(i, result)) return kExitInterrupted;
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
        CodedPage page = CodedPage::open(pool.pagePath(i));
        document->addPage(page);
      } catch (const std::exception& e) {
        say(e.what());
        return kExitFailed;
      }
      std::error_code ignored;
      fs::remove(pool.pagePath(i), ignored);
    }
  }
  try {
    document->finish();
    output->commit();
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
