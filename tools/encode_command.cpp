#include "tools/encode_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "tools/encoder_bridge.h"
#include "tools/image_io.h"
#include "tools/output_file.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// Whether `output` exists and was modified after `input`, to the nanosecond.
bool upToDate(const std::string& input, const std::string& output) {
  struct stat in {
  }, out{};
  if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return false;
  if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
  return out.st_mtim.tv_nsec > in.st_mtim.tv_nsec;
}

const char* kindName(PixelKind kind) {
  return kind == PixelKind::Colour ? "colour" : "greyscale";
}

}  // namespace

const InputFilter& imageFiles() {
  static const InputFilter filter{{".pbm", ".pgm", ".ppm", ".pnm", ".png", ".tif", ".tiff"},
                                  "PBM, PGM, PPM, PNG and TIFF files"};
  return filter;
}

std::string pageOutput(const std::string& output, int page) {
  fs::path path(output);
  const std::string stem = path.stem().string() + "-" + std::to_string(page);
  return (path.parent_path() / (stem + path.extension().string())).string();
}

JobResult encodeOne(const EncodeJob& job, const EncodeSettings& settings,
                    const std::atomic<bool>* cancel) {
  const std::string& path = job.input.path;
  if (!job.input.error.empty()) return {Outcome::Failed, path + ": " + job.input.error, {}};
  JobResult result{Outcome::Converted, {}, {}};
  // libpng's and libtiff's warnings, each said once however often the pages are read.
  std::set<std::string> warned;
  auto warn = [&](const std::string& line) {
    if (warned.insert(line).second) result.notes.push_back("warning: " + line);
  };
  try {
    std::unique_ptr<ImageFile> image = openImage(path, warn);
    const int pages = image->pageCount();
    if (settings.page > pages) {
      result.outcome = Outcome::Failed;
      result.message = path + ": --page " + std::to_string(settings.page) +
                       " asked for, but it has " + std::to_string(pages) +
                       (pages == 1 ? " page" : " pages");
      return result;
    }
    const int first = settings.page > 0 ? settings.page - 1 : 0;
    const int last = settings.page > 0 ? settings.page - 1 : pages - 1;
    const bool numbered = last > first;
    if (numbered && job.output == "-") {
      result.outcome = Outcome::Failed;
      result.message = path + ": " + std::to_string(pages) +
                       " pages, and standard output takes one file: choose one with --page";
      return result;
    }
    PixelKind shaded = PixelKind::Bilevel;
    int written = 0, skipped = 0;
    for (int index = first; index <= last; ++index) {
      const std::string output = numbered ? pageOutput(job.output, index + 1) : job.output;
      const bool toStdout = output == "-";
      if (!toStdout) {
        if (settings.skipExisting && upToDate(path, output)) {
          ++skipped;
          continue;
        }
        std::error_code error;
        const fs::path folder = fs::path(output).parent_path();
        if (!folder.empty()) fs::create_directories(folder, error);
        if (fs::equivalent(path, output, error)) {
          result.outcome = Outcome::Failed;
          result.message = path + ": the output would replace the input";
          return result;
        }
      }
      OutputFile out(output);
      const std::string outputName = toStdout ? "standard output" : output;
      const EncodedFile encoded = encodePage(*image, index, settings.conversion, settings.options,
                                             out.fd(), outputName, cancel);
      // A Ctrl-C during the encode: the temporary file goes, nothing is renamed into place.
      if (cancel != nullptr && cancel->load()) throw EncodeCancelled{};
      out.commit();
      ++written;
      if (encoded.sawShades && shaded != PixelKind::Colour) shaded = encoded.kind;
      if (settings.verbose) {
        const EncodeStatistics& stats = encoded.statistics;
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s: %u x %u, coding variant %u, %llu coded lines, %llu rows left out "
                      "and rebuilt, tier-3 width %d, %llu bytes of coded data",
                      outputName.c_str(), encoded.width, encoded.height,
                      settings.options.codingVariant,
                      static_cast<unsigned long long>(stats.codedLines),
                      static_cast<unsigned long long>(stats.interpolatedRows), stats.tier3Width,
                      static_cast<unsigned long long>((stats.streamBits + 7) / 8));
        result.notes.emplace_back(line);
      }
    }
    if (shaded != PixelKind::Bilevel && !settings.conversionChosen) {
      result.notes.push_back(path + ": " + kindName(shaded) + " input thresholded at " +
                             std::to_string(settings.conversion.thresholdPercent) +
                             " %; --threshold or --dither to choose");
    }
    if (written == 0 && skipped > 0) result.outcome = Outcome::Skipped;
    return result;
  } catch (const EncodeCancelled&) {
    return {Outcome::Interrupted, path + ": interrupted", std::move(result.notes)};
  } catch (const std::exception& e) {
    return {Outcome::Failed, e.what(), std::move(result.notes)};
  }
}

}  // namespace mirl::tool
