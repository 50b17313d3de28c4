/*
 * Encodes the pages of one input image, each into an output file of its own, and reports how that
 * went as a JobResult. encodeOne picks the page range, then decides for each page whether to leave
 * an existing output alone or to encode into an OutputFile and commit it. Notes are gathered on
 * the way, and the handlers at the end turn exceptions into an outcome. Pages committed before a
 * failure or an interruption are not taken back.
 */
#include "convert/encoding.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "convert/encoder_bridge.h"
#include "convert/image_io.h"
#include "convert/output_file.h"
#include "format/file_header.h"
#include "host/input_source.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// Whether `output` exists and was modified after `input`, to the nanosecond.
bool upToDate(const std::string& input, const std::string& output) {
  struct stat in {
  }, out{};
  // If either file cannot be examined, the output counts as out of date and is encoded.
  if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return false;
  if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
  // Equal times give false, so a tie leads to encoding again rather than to a stale output.
  return out.st_mtim.tv_nsec > in.st_mtim.tv_nsec;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to nothing still counts as existing and is
  // protected by --no-clobber.
  return ::lstat(path.c_str(), &st) == 0;
}

// A message about the copy of an input read from a pipe, with the copy's name replaced by the
// input's own.
std::string namedAsGiven(std::string message, const std::string& readFrom,
                         const std::string& name) {
  // Matches only at the start of the message, so the same text further on is left as it is.
  if (readFrom != name && message.rfind(readFrom, 0) == 0) {
    message.replace(0, readFrom.size(), name);
  }
  return message;
}

const char* kindName(PixelKind kind) {
  // Anything but colour is called greyscale, so callers must rule out Bilevel first.
  return kind == PixelKind::Colour ? "colour" : "greyscale";
}

}  // namespace

const InputFilter& imageFiles() {
  static const InputFilter filter{{".pbm", ".pgm", ".ppm", ".pnm", ".pam", ".png", ".tif", ".tiff"},
                                  "PBM, PGM, PPM, PAM, PNG and TIFF files"};
  return filter;
}

std::string pageOutput(const std::string& output, int page) {
  fs::path path(output);
  // Page 3 of out/scan.mirl goes to out/scan-3.mirl; only the last extension is split off, so
  // a.b.mirl gives a.b-3.mirl.
  const std::string stem = path.stem().string() + "-" + std::to_string(page);
  return (path.parent_path() / (stem + path.extension().string())).string();
}

JobResult encodeOne(const EncodeJob& job, const EncodeSettings& settings,
                    const std::atomic<bool>* cancel) {
  const std::string& path = job.input.path;
  // What messages call the input.
  const std::string given = path == "-" ? "standard input" : path;
  if (!job.input.error.empty()) return {Outcome::Failed, given + ": " + job.input.error, {}};
  JobResult result{Outcome::Converted, {}, {}};
  // libpng's and libtiff's warnings, each said once however often the pages are read.
  std::set<std::string> warned;
  // Declared outside the try block because the last handler needs it to put the input's own name
  // into the message.
  std::string readFrom = path;  // the input, or the copy of one that cannot seek
  auto warn = [&](const std::string& line) {
    const std::string named = namedAsGiven(line, readFrom, given);
    if (warned.insert(named).second) result.notes.push_back("warning: " + named);
  };
  try {
    // An image from a pipe, a FIFO or standard input is read whole first: its pages are read
    // more than once.
    InputSource source(path, cancel);
    readFrom = source.path();
    std::unique_ptr<ImageFile> image = openImage(readFrom, warn);
    const int pages = image->pageCount();
    if (settings.page > pages) {
      result.outcome = Outcome::Failed;
      result.message = given + ": --page " + std::to_string(settings.page) +
                       " asked for, but it has " + std::to_string(pages) +
                       (pages == 1 ? " page" : " pages");
      return result;
    }
    // settings.page counts from 1, and 0 means all pages. Page 3 gives first = last = 2, so the
    // output keeps its plain name; a four-page input without a choice gives 0 to 3 and numbered
    // names.
    const int first = settings.page > 0 ? settings.page - 1 : 0;
    const int last = settings.page > 0 ? settings.page - 1 : pages - 1;
    const bool numbered = last > first;
    // Checked before the loop, so nothing has been written when this fails.
    if (numbered && job.output == "-") {
      result.outcome = Outcome::Failed;
      result.message = given + ": " + std::to_string(pages) +
                       " pages, and standard output takes one file: choose one with --page";
      return result;
    }
    PixelKind shaded = PixelKind::Bilevel;
    int written = 0, skipped = 0, kept = 0;
    for (int index = first; index <= last; ++index) {
      const std::string output = numbered ? pageOutput(job.output, index + 1) : job.output;
      const bool toStdout = output == "-";
      if (!toStdout) {
        if (settings.noClobber && exists(output)) {
          result.notes.push_back(output + ": exists, not replaced (--no-clobber)");
          ++kept;
          continue;
        }
        // A newer file without the expected first bytes is not accepted as an earlier result and
        // is encoded again. The times are compared with the input as given, not with its copy.
        if (settings.skipExisting && upToDate(path, output) && holdsMirl(output)) {
          ++skipped;
          continue;
        }
        std::error_code error;
        const fs::path folder = fs::path(output).parent_path();
        if (!folder.empty()) fs::create_directories(folder, error);
        // Compares the files themselves rather than their names, so a link or another spelling of
        // the input's path is caught as well. An output that does not exist yet gives false.
        if (fs::equivalent(path, output, error)) {
          result.outcome = Outcome::Failed;
          result.message = given + ": the output would replace the input";
          return result;
        }
      }
      OutputFile out(output, OutputRules{settings.noClobber, cancel});
      const std::string outputName = toStdout ? "standard output" : output;
      const EncodedFile encoded = encodePage(*image, index, settings.conversion, settings.options,
                                             out.fd(), outputName, cancel);
      // A Ctrl-C during the encode: the temporary file goes, nothing is renamed into place.
      if (cancel != nullptr && cancel->load()) throw EncodeCancelled{};
      out.commit();
      ++written;
      // Colour, once seen, stays: grey then colour and colour then grey both report colour. A page
      // of pure black and white pixels leaves the value alone, whatever its kind.
      if (encoded.sawShades && shaded != PixelKind::Colour) shaded = encoded.kind;
      if (settings.verbose) {
        // Bits are rounded up to whole bytes below, so 17 bits are shown as 3 bytes.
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
      result.notes.push_back(given + ": " + kindName(shaded) + " input thresholded at " +
                             std::to_string(settings.conversion.thresholdPercent) +
                             " %; --threshold or --dither to choose");
    }
    // One written page is enough to keep the outcome Converted. kept is set only if --no-clobber
    // alone held back the pages; a single up-to-date one clears it.
    if (written == 0 && skipped + kept > 0) {
      result.outcome = Outcome::Skipped;
      result.kept = skipped == 0;
    }
    return result;
  } catch (const EncodeCancelled&) {
    // EncodeCancelled does not derive from std::exception, so the last handler would not catch it.
    return {Outcome::Interrupted, given + ": interrupted", std::move(result.notes)};
  } catch (const LoadCancelled&) {
    return {Outcome::Interrupted, given + ": interrupted", std::move(result.notes)};
  } catch (const std::exception& e) {
    return {Outcome::Failed, namedAsGiven(e.what(), readFrom, given), std::move(result.notes)};
  }
}

bool holdsMirl(const std::string& path) {
  char head[sizeof kMagic] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // A file shorter than the magic fails on the count before the bytes are compared.
  return got == sizeof head && std::memcmp(head, kMagic, sizeof head) == 0;
}

}  // namespace mirl::tool
