/*
 * Merges the inputs into one document, in their given order. Each input is converted to a TIFF
 * page in a private temporary folder, opened again as a CodedPage, added to the document and
 * deleted before the next one starts. The output is committed only after every page is in, so a
 * failure or an interruption returns before commit().
 */
#include "tools/merge.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "tools/documents.h"
#include "tools/output_file.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// Goes to stderr because standard output may be carrying the document.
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
    // mkdtemp() writes the final name over the X characters, so the pattern has to be a modifiable
    // string.
    std::string pattern = (base / "mirl-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw HostError("cannot make a temporary folder in " + base.string());
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    // The error_code overload is used so that a failed removal doesn't throw out of the
    // destructor.
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
  try {
    if (settings.output != "-") {
      for (const Input& input : inputs) {
        std::error_code error;
        // Compares the files themselves, so ./a and a match, as do links. An output that doesn't
        // exist yet gives false. This has to run before OutputFile is made.
        if (fs::equivalent(input.path, settings.output, error)) {
          return refuse(input.path + ": the output would replace the input");
        }
      }
    }
    const OutputFormat* tiff = outputFormatByName("tiff");
    PrivateFolder pages;
    // Declared before document, which holds its descriptor: locals are destroyed in reverse order,
    // so the writer goes first.
    OutputFile output(settings.output);
    std::unique_ptr<DocumentWriter> document = settings.format->makeDocument(
        output.fd(), outputName, settings.resolution, documentInfoFor(settings.output),
        static_cast<int>(inputs.size()));
    std::vector<std::string> damaged;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (cancel.load()) return kExitInterrupted;
      ConvertJob job{inputs[i], (pages.path() / ("page-" + std::to_string(i) + ".tif")).string(),
                     tiff, Resolution{}};
      JobResult result = convertOne(module, job, options, &cancel);
      if (result.outcome == Outcome::Interrupted) {
        say(result.message);
        return kExitInterrupted;
      }
      if (result.outcome == Outcome::Failed) return refuse(result.message);
      // A damaged page is still merged and affects only the messages and the exit status.
      if (result.outcome == Outcome::Damaged) {
        say(result.message);
        damaged.push_back(inputs[i].path);
      }
      CodedPage page = CodedPage::open(job.output);
      document->addPage(page);
      // Keeps at most one page file on disk, however many inputs there are.
      fs::remove(job.output);
    }
    // The writer has to complete the document before the output is committed.
    document->finish();
    output.commit();
    if (!options.quiet) {
      std::string summary = std::to_string(inputs.size()) + " page" +
                            (inputs.size() == 1 ? "" : "s") + " merged into " + outputName;
      if (!damaged.empty()) summary += ", " + std::to_string(damaged.size()) + " damaged";
      say(summary);
    }
    return damaged.empty() ? kExitOk : kExitDamaged;
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

}  // namespace mirl::tool
