// mirl: shows what MIRL Proprietary files hold, converts them to PNG, PBM or TIFF, one file
// or whole folders at a time, and encodes bilevel images into the format.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "host/damage_analysis.h"
#include "host/input_source.h"
#include "host/plugin_host.h"
#include "tools/batch.h"
#include "tools/encode_command.h"
#include "tools/info_fields.h"
#include "tools/merge.h"
#include "tools/output_file.h"
#include "tools/output_formats.h"
#include "tools/resolution.h"

#ifndef MIRL_VERSION
// Used when the build defines no version, so that --version still has something to print.
#define MIRL_VERSION "0.0.0"
#endif

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// onInterrupt raises it. The info loop tests it before each file, and the loaders, the batch
// runners and the encoder are handed it too, so that a signal can stop a long run wherever it is.
std::atomic<bool> gInterrupted{false};
// The first signal caught, 0 until then. Kept apart from the flag because the exit status depends
// on which signal it was.
std::atomic<int> gSignal{0};
// A signal handler may share only lock-free atomics with the rest of the program: one that took a
// lock could deadlock against the very thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The first SIGINT or SIGTERM asks for a clean stop (no new files, temporary files removed;
// waits for input and output give up); a second one ends the process at once, removing the
// temporary files of the outputs being written. Either way the status is 128 + the signal.
extern "C" void onInterrupt(int signal) {
  // Only the swap from 0 succeeds, so SIGINT followed by SIGTERM leaves SIGINT recorded. The
  // signal is stored before the flag is raised, so code that sees the flag also finds the signal.
  int expected = 0;
  gSignal.compare_exchange_strong(expected, signal);
  // exchange gives the old value: false for the first signal, which just returns and lets the run
  // wind down, true for a later one.
  if (gInterrupted.exchange(true)) {
    // _exit runs no destructors and no atexit handlers, so the temporary files have to be removed
    // before it.
    OutputFile::removeTemporaries();
    ::_exit(exitForSignal(signal));
  }
}

// A stopped run's status names the signal that stopped it.
int interruptedStatus() {
  // 0 means that a run was reported as interrupted with no signal recorded; the general status
  // then serves.
  int signal = gSignal.load();
  return signal != 0 ? exitForSignal(signal) : kExitInterrupted;
}

// run calls this once the command line is accepted, right before the command starts, so a signal
// during parsing still has its default effect.
void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  // Without SA_RESTART a blocking read or write returns with EINTR when a signal arrives instead
  // of resuming unnoticed, which gives a wait on a pipe the chance to look at the flag.
  action.sa_flags = 0;
  // No further signals are blocked while the handler runs. SIGTERM can therefore interrupt the
  // handling of SIGINT, and the atomic exchange still lets exactly one of them count as the first.
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Messages go to stderr, so they don't mix with the text, JSON or image data on standard output.
void error(const std::string& message) {
  std::fprintf(stderr, "mirl: %s\n", message.c_str());
}

// ---- info ----------------------------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF);
// shown gets the text with each byte outside a valid sequence replaced by U+FFFD.
bool validUtf8(const std::string& text, std::string& shown) {
  // Goes through the text sequence by sequence: the lead byte gives the length, the continuation
  // bytes are folded in, and the resulting code point is tested. A valid sequence is copied whole.
  // Empty text is valid and gives empty output.
  bool valid = true;
  shown.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The top bits of the lead byte tell the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3 and
    // 11110xxx 4. A stray continuation byte, or anything from 0xF8 up, gives 0 and is rejected.
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
    // not read past it. E2 82 alone fails here because 3 bytes are needed and 2 are left; both end
    // up replaced.
    bool ok = length != 0 && i + length <= n;
    uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < length; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs each length, indexed by that length; anything lower has a
    // shorter form. C0 80 decodes to 0, which is below 0x80, and is rejected as overlong. Entry 0
    // is not used, as length 0 has already cleared ok.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      shown.append(text, i, length);
      i += length;
    } else {
      shown += "\xEF\xBF\xBD";
      valid = false;
      // Steps over one byte, not the length the lead byte claimed, so that a bad lead does not
      // swallow what follows: in C3 41 only C3 is replaced, and 41 is read next as the letter A.
      ++i;
    }
  }
  return valid;
}

// A file name as the JSON carries it: "file" holds it as UTF-8; a name that is not valid
// UTF-8 is shown there with U+FFFD for the bytes that are not, and "file_bytes" beside it
// holds every byte of the name, so that it can be told apart and reopened.
void putFileName(Json& object, const std::string& name) {
  std::string shown;
  const bool valid = validUtf8(name, shown);
  object["file"] = shown;
  if (!valid) {
    // Looping as unsigned char gives numbers from 0 to 255; plain char could give negative ones.
    // The key is added only for an invalid name, so its presence tells a reader that "file" is not
    // exact.
    Json bytes = Json::array();
    for (unsigned char c : name) bytes.push_back(c);
    object["file_bytes"] = std::move(bytes);
  }
}

// For messages, which are read but not used to reopen a file: the replaced text is enough, and
// whether it was valid is not passed on.
std::string shownText(const std::string& text) {
  std::string shown;
  validUtf8(text, shown);
  return shown;
}

// What --check found by decoding the whole file.
struct Check {
  // Starts as Failed, so a path that sets no verdict reports a failure and not a complete file.
  enum class Verdict { Complete, Damaged, Failed } verdict = Verdict::Failed;
  std::string message;  // for Damaged and Failed
};

// Lets checkWhole run the real decoder without keeping the rows; the report that decodeFile
// returns is all it needs.
class DiscardingSink : public RowSink {
 public:
  void begin(const RowFormat& /*format*/) override {}
  void row(const uint8_t* /*pixels*/, int32_t /*index*/) override {}
  void end() override {}
};

// Decodes every row, with the end of the file checked as `mirl convert` checks it.
Check checkWhole(const FilterModule& module, const std::string& path, const FileSummary& summary) {
  Check check;
  // There are no rows to decode, so the answer is given here. The verdict stays Failed, and
  // runInfo counts the file as failed.
  if (summary.info.width <= 0 || summary.info.height <= 0) {
    check.message = "the image is empty";
    return check;
  }
  DiscardingSink sink;
  // The interrupt flag goes along so that a signal can end a long decode; runInfo catches
  // LoadCancelled around this call.
  LoadReport report = decodeFile(module, path, summary, sink, {}, &gInterrupted);
  switch (report.status) {
    case LoadStatus::Complete:
      check.verdict = Check::Verdict::Complete;
      break;
    // Both count as damage and not as failure, so the command ends with kExitDamaged unless some
    // other input failed.
    case LoadStatus::EndedEarly:
    case LoadStatus::Truncated:
      check.verdict = Check::Verdict::Damaged;
      break;
    // Nothing to set: Failed is the verdict the check started with.
    case LoadStatus::Failed:
      break;
  }
  check.message = report.message;
  return check;
}

// Gives the word used in both the text and the JSON output. The switch has no default label, so
// compilers that warn about unhandled enum values will point here when a verdict is added; the
// last return serves Failed.
const char* verdictName(Check::Verdict verdict) {
  switch (verdict) {
    case Check::Verdict::Complete:
      return "complete";
    case Check::Verdict::Damaged:
      return "damaged";
    case Check::Verdict::Failed:
      break;
  }
  return "failed";
}

// check is null when --check was not given, and its line is then left out. The colon and the
// message follow the verdict only when there is a message.
void printText(const std::string& path, const FileSummary& s, const Check* check) {
  const FileInfo& i = s.info;
  std::printf("%s\n", path.c_str());
  std::printf("  format          %s\n", i.formatName);
  std::printf("  size            %d x %d pixels, %d bit per pixel\n", i.width, i.height,
              i.bitsPerPixel);
  // Converted as in infoFields, so the text and the JSON show the same number.
  std::printf("  image size      %u bytes\n", static_cast<uint32_t>(i.imageSize));
  std::printf("  orientation     %d\n", i.orientation);
  // With two colours, the colour of pixel value 0 settles that of 1, hence the second call with
  // the opposite answer.
  std::printf("  palette         polarity %u: pixel value 0 is %s, 1 is %s\n", s.polarity,
              colourName(s.zeroIsBlack()), colourName(!s.zeroIsBlack()));
  std::printf("  coding variant  %u: %s, %s\n", s.codingVariant,
              s.pairFlags() ? "a flag bit per row pair" : "no row-pair flags",
              s.lineEndRule() ? "line-end rule" : "no line-end rule");
  std::printf("  tier-3 width    %d bits\n", s.tier3Width);
  std::printf("  file size       %lld bytes\n", static_cast<long long>(s.fileSize));
  if (check != nullptr) {
    std::printf("  check           %s%s%s\n", verdictName(check->verdict),
                check->message.empty() ? "" : ": ", check->message.c_str());
  }
}

// One line, as image listings show files: "NAME: MIRL 1700x2200 variant 1, 19307 bytes".
void printShort(const std::string& path, const FileSummary& s, const Check* check) {
  // The cast makes the argument match %lld whatever integer type the size has.
  std::printf("%s: MIRL %dx%d variant %u, %lld bytes", path.c_str(), s.info.width, s.info.height,
              s.codingVariant, static_cast<long long>(s.fileSize));
  if (check != nullptr) {
    std::printf(", %s%s%s", verdictName(check->verdict), check->message.empty() ? "" : ": ",
                check->message.c_str());
  }
  std::printf("\n");
}

// The name is put in first because infoFields leaves it out. ordered_json keeps insertion order,
// so the remaining fields appear as infoFields lists them, with the check's result last.
Json jsonObject(const std::string& path, const FileSummary& s, const Check* check) {
  Json o = Json::object();
  putFileName(o, path);
  for (const InfoField& field : infoFields(s)) {
    // The generic lambda is compiled for each type in the variant, so a number, a flag, a text and
    // a list of texts each become the matching JSON type.
    std::visit([&](const auto& value) { o[field.name] = value; }, field.value);
  }
  if (check != nullptr) {
    o["check"] = verdictName(check->verdict);
    // "damage" is present only when the check left a message, made valid UTF-8 first because JSON
    // strings have to be.
    if (!check->message.empty()) o["damage"] = shownText(check->message);
  }
  return o;
}

// The command line does not accept --json and --short together; with both set, runInfo would
// follow json.
struct InfoOptions {
  bool json = false;
  bool check = false;  // decode every row and say whether the file is complete
  bool brief = false;  // one line per file
};

int runInfo(const FilterModule& module, const std::vector<Input>& inputs, const InfoOptions& o) {
  // An input that fails is reported and the loop goes on to the next. Text is printed as each file
  // is done, but JSON objects are gathered and printed after the loop, so an interrupted --json
  // run prints no array at all.
  bool failed = false, damaged = false;
  Json objects = Json::array();
  bool first = true;
  for (const Input& input : inputs) {
    if (gInterrupted.load()) return interruptedStatus();
    // An input that could not be collected arrives with its error set. It skips the opening step
    // and is reported further down, along with files that are not in the format.
    std::string reason = input.error;
    Identification id;
    std::optional<Check> check;
    if (reason.empty()) {
      try {
        // Reading goes through source.path(), while messages and JSON use input.path, the name the
        // user gave. source lives to the end of this block, so identify and checkWhole have to
        // stay inside it.
        InputSource source(input.path, &gInterrupted);
        id = identify(module, source.path());
        // Not being in the format is a result and not an exception: the reason is carried out of
        // the try block and reported there with the input's name in front.
        if (id.status != IdentifyStatus::InFormat) {
          reason = id.reason;
        } else if (o.check) {
          check = checkWhole(module, source.path(), id.summary);
        }
      } catch (const LoadCancelled&) {
        return interruptedStatus();
      } catch (const HostError& e) {
        // The source names the input itself.
        error(e.what());
        failed = true;
        if (o.json) {
          Json failure = Json::object();
          putFileName(failure, input.path);
          std::string what = e.what();
          const std::string prefix = (input.path == "-" ? "standard input" : input.path) + ": ";
          // The JSON object already has the name under "file", so it is cut from the message:
          // "a.mirl: cannot read" becomes "cannot read". rfind with position 0 matches only at the
          // start, and text without the prefix is kept whole.
          if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
          failure["error"] = shownText(what);
          objects.push_back(std::move(failure));
        }
        continue;
      }
    }
    // Unlike a HostError's text, the reason does not name the input here, so the name is added for
    // stderr while the JSON takes the reason bare.
    if (!reason.empty()) {
      error(input.path + ": " + reason);
      failed = true;
      if (o.json) {
        Json failure = Json::object();
        putFileName(failure, input.path);
        failure["error"] = shownText(reason);
        objects.push_back(std::move(failure));
      }
      continue;
    }
    const Check* shownCheck = check ? &*check : nullptr;
    if (check && check->verdict == Check::Verdict::Damaged) damaged = true;
    // The file was identified even though its check failed, so it is reported on stderr and still
    // listed below with its fields and verdict.
    if (check && check->verdict == Check::Verdict::Failed) {
      error(input.path + ": " + check->message);
      failed = true;
    }
    if (o.json) {
      objects.push_back(jsonObject(input.path, id.summary, shownCheck));
    } else if (o.brief) {
      printShort(input.path, id.summary, shownCheck);
    } else {
      // The blank line goes between blocks. first is cleared only when a block is printed, so
      // failed inputs at the start leave no empty line on top.
      if (!first) std::printf("\n");
      printText(input.path, id.summary, shownCheck);
      first = false;
    }
  }
  if (o.json) {
    // One object to a line, so that line tools can take the output apart too.
    std::printf("[");
    // The separator is written before each object: a bare line break for the first, a comma and a
    // line break for the others. With no objects the output is just [].
    for (size_t k = 0; k < objects.size(); ++k) {
      // An indent of -1 keeps the object on a single line. The replace handler puts U+FFFD for
      // invalid UTF-8, where the default handler would throw halfway through the array.
      std::printf("%s\n  %s", k == 0 ? "" : ",",
                  objects[k].dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    std::printf("%s]\n", objects.empty() ? "" : "\n");
  }
  // Failure outranks damage: one unreadable file and one damaged file give kExitFailed.
  if (failed) return kExitFailed;
  return damaged ? kExitDamaged : kExitOk;
}

// ---- convert -------------------------------------------------------------------------------

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::string output;
  std::string folder;
  std::string format;
  bool recursive = false;
  bool strict = false;
  bool verify = true;
  bool quiet = false;
  bool noProgress = false;
  bool noClobber = false;
  bool skipExisting = false;
  // 0 means not given, and the number of cores is used; the command line accepts only 1 to 1024.
  unsigned jobs = 0;
  std::string merge;  // --merge OUTPUT
  std::string dpi;    // --dpi X[xY], checked by the command line
};

// "png, pbm or tiff": the names --format takes.
std::string formatList() {
  // The separator is chosen by what follows it: " or " before the last name, ", " before the
  // others. Three names give "a, b or c", and a single name gets no separator.
  std::string out;
  const auto formats = outputFormats();
  for (size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) out += i + 1 == formats.size() ? " or " : ", ";
    out += formats[i].name;
  }
  return out;
}

// ".png, .pbm, .tiff or .tif": the extensions that name an output format.
std::string extensionList() {
  // Joined as in formatList, but from outputFormatNames, which can hold more than one name for a
  // format, each with a dot in front.
  std::vector<std::string> names = outputFormatNames();
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += "." + names[i];
  }
  return out;
}

// Two inputs of the same name converted into one folder would overwrite each other's output.
std::string outputClash(const std::vector<ConvertJob>& jobs) {
  // From each output path to the input that claimed it first. The pointers refer to elements of
  // jobs, which does not change during the loop.
  std::map<std::string, const std::string*> seen;
  for (const ConvertJob& job : jobs) {
    if (job.output == "-") continue;
    std::error_code error;
    // Resolves symbolic links in the part of the path that exists and tidies the rest, so
    // out/a.png and out/../out/a.png give one key. If the file system reports an error, a purely
    // textual form is used instead.
    std::string key = fs::weakly_canonical(fs::absolute(job.output), error).string();
    if (error) key = fs::absolute(job.output).lexically_normal().string();
    auto [it, added] = seen.emplace(key, &job.input.path);
    if (!added) {
      return *it->second + " and " + job.input.path + " would both be written to " + job.output +
             "; convert them into different folders";
    }
  }
  return {};
}

// --merge: one document of every input, in the order given.
int runMergeCommand(const FilterModule& module, const std::vector<Input>& inputs,
                    const ConvertOptions& o, const Resolution& resolution) {
  MergeSettings settings{o.merge, nullptr, resolution};
  // --format comes first. Without it, - has no extension to go by and gives null, and any other
  // output is judged by its extension. Null, or a format without makeDocument, is refused below.
  settings.format = !o.format.empty() ? outputFormatByName(o.format)
                    : o.merge == "-"  ? nullptr
                                      : outputFormatForPath(o.merge);
  if (settings.format == nullptr || settings.format->makeDocument == nullptr) {
    error(
        "--merge writes a multipage TIFF or PDF: name the output .tif, .tiff or .pdf, or "
        "use --format tiff or --format pdf");
    return kExitUsage;
  }
  BatchOptions batch;
  // hardware_concurrency may return 0 when the number of cores is not known, hence the minimum of
  // 1.
  batch.jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.strict = o.strict;
  batch.verify = o.verify;
  batch.quiet = o.quiet;
  batch.noClobber = o.noClobber;
  const int status = runMerge(module, inputs, settings, batch, gInterrupted);
  // runMerge reports only that it was interrupted; the status that names the signal is put in
  // here.
  return status == kExitInterrupted ? interruptedStatus() : status;
}

int runConvert(const FilterModule& module, const ConvertOptions& o) {
  // All checks on inputs, format and output names come before the first job starts, so a wrong
  // command line is refused before any file is converted.
  std::vector<Input> inputs = collectInputs(o.inputs, o.recursive);
  if (inputs.empty()) {
    error("no .mirl files found");
    return kExitFailed;
  }
  // The dereference relies on the command line having passed --dpi through parseResolution
  // already. Text from any other source would have to be checked before it gets here.
  const Resolution resolution = o.dpi.empty() ? Resolution{} : *parseResolution(o.dpi);
  // Merging leaves before the checks on -o and on output names, as it takes any number of inputs
  // and makes a single output.
  if (!o.merge.empty()) return runMergeCommand(module, inputs, o, resolution);
  // With -o a single unusable input ends the run as a usage error. Otherwise such an input stays
  // in the job list and carries its error along.
  if (!o.output.empty() && inputs.size() == 1 && !inputs[0].error.empty()) {
    error(inputs[0].path + ": " + inputs[0].error);
    return kExitUsage;
  }
  // Counted after collection, so a folder given with -r is accepted with -o when exactly one file
  // is found in it.
  if (!o.output.empty() && inputs.size() != 1) {
    error("-o takes exactly one input file; use -d DIR for several");
    return kExitUsage;
  }
  if (o.output.empty()) {
    for (const Input& input : inputs) {
      // Output names are made from input names, so standard input is refused even with -d.
      if (input.path == "-") {
        error(
            "standard input has no name to give its output: use -o OUTPUT (- for standard "
            "output)");
        return kExitUsage;
      }
    }
  }
  // The first format in the table is the default. It stands when neither --format nor an output
  // file name decides, which includes -o - without --format.
  const OutputFormat* format = &outputFormats().front();
  if (!o.format.empty()) {
    // --format wins over the extension: -o x.tif --format png writes PNG data to x.tif.
    format = outputFormatByName(o.format);
  } else if (!o.output.empty() && o.output != "-") {
    format = outputFormatForPath(o.output);
    if (format == nullptr) {
      error("cannot tell the output format from " + o.output + " (use " + extensionList() +
            " or --format)");
      return kExitUsage;
    }
  }
  std::vector<ConvertJob> jobs;
  for (const Input& input : inputs) {
    ConvertJob job{input, o.output, format, resolution};
    if (job.output.empty()) {
      fs::path name =
          input.relative.empty() ? fs::path(input.path).filename() : fs::path(input.relative);
      // Only the last extension is replaced: scan.v2.mirl becomes scan.v2.png when the format is
      // PNG.
      name.replace_extension(format->extension);
      fs::path folder = o.folder.empty() ? fs::path(input.path).parent_path() : fs::path(o.folder);
      // With -d the relative path is kept, so a/p.mirl goes to DIR/a/p.png. Without it the folder
      // is already the input's own, and keeping the relative part would repeat the a.
      if (o.folder.empty()) name = name.filename();
      job.output = (folder / name).string();
    }
    jobs.push_back(std::move(job));
  }
  // Compares all outputs with each other, so it needs the finished list and has to come before the
  // jobs run.
  if (std::string clash = outputClash(jobs); !clash.empty()) {
    error(clash);
    return kExitUsage;
  }
  BatchOptions batch;
  batch.jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.strict = o.strict;
  batch.verify = o.verify;
  batch.quiet = o.quiet;
  batch.noClobber = o.noClobber;
  batch.skipExisting = o.skipExisting;
  // The bar is drawn only for more than one job and only when stderr is a terminal, so a
  // redirected log does not fill with it.
  batch.progress = !o.quiet && !o.noProgress && jobs.size() > 1 && ::isatty(STDERR_FILENO);
  const int status = runBatch(module, jobs, batch, gInterrupted);
  return status == kExitInterrupted ? interruptedStatus() : status;
}

// ---- encode --------------------------------------------------------------------------------

struct EncodeCommand {
  std::vector<std::string> inputs;
  std::string output;
  std::string folder;
  bool recursive = false;
  unsigned jobs = 0;
  bool quiet = false;
  bool noProgress = false;
  int variant = -1;  // not given: the encoder's default, or 2 with --lossy
  int polarity = 0;  // 0: pixel value 0 is black; 1: it is white
  // -1 and not 0 marks it as not given, because 0 is a setting of its own: it selects variant 2
  // yet permits no wrong pixels.
  int lossy = -1;    // not given: lossless
  std::string tier3 = "auto";
  int threshold = -1;  // not given: 50, with a note when it made a choice
  bool dither = false;
  // Pages are numbered from 1 on the command line, so 0 is free to mean that none was picked.
  int page = 0;
  bool skipExisting = false;
  bool best = false;
  bool verbose = false;
  bool noClobber = false;
};

// Accepts .mirl and .MIRL but no mixed case such as .Mirl. runEncode uses it to tell whether the
// second of two names is an output.
bool endsWithMirl(const std::string& name) {
  return fs::path(name).extension() == ".mirl" || fs::path(name).extension() == ".MIRL";
}

int runEncode(const EncodeCommand& c) {
  EncodeSettings settings;
  EncodeOptions& options = settings.options;
  options.zeroIsWhite = c.polarity != 0;
  // An explicit --variant wins. With --lossy alone the variant becomes 2, the lowest that can
  // leave rows out; with neither, the encoder's default stands.
  if (c.variant >= 0) {
    options.codingVariant = static_cast<uint16_t>(c.variant);
  } else if (c.lossy >= 0) {
    options.codingVariant = 2;
  }
  // --lossy 0 leaves maxSkippedRowErrors as it is and skips the variant test, so --variant 1
  // --lossy 0 passes, while --variant 1 --lossy 5 is refused.
  if (c.lossy > 0) {
    if (options.codingVariant < 2) {
      error("--lossy needs a coding variant of 2 or more: only there can rows be left out");
      return kExitUsage;
    }
    options.maxSkippedRowErrors = static_cast<uint32_t>(c.lossy);
  }
  // The command line admits only auto, 3 and 6, so the last branch stands for auto.
  options.tier3 = c.tier3 == "3"   ? Tier3Width::Narrow
                  : c.tier3 == "6" ? Tier3Width::Wide
                                   : Tier3Width::Automatic;
  options.best = c.best;
  // --threshold 50 counts as a choice although it equals the default; the initial -1 is what tells
  // the two cases apart.
  settings.conversionChosen = c.dither || c.threshold >= 0;
  if (c.dither) settings.conversion.method = BilevelConversion::Method::Dither;
  if (c.threshold >= 0) settings.conversion.thresholdPercent = c.threshold;
  settings.page = c.page;
  settings.skipExisting = c.skipExisting;
  settings.noClobber = c.noClobber;
  settings.verbose = c.verbose;

  // `mirl encode INPUT OUTPUT.mirl`: two names, the second a .mirl file or -, is one input
  // and its output.
  std::vector<std::string> names = c.inputs;
  std::string output = c.output;
  // Applies only without -o and -d: a.png b.mirl becomes one input and its output, while a.png
  // b.png stays two inputs.
  if (output.empty() && c.folder.empty() && names.size() == 2 &&
      (names[1] == "-" || endsWithMirl(names[1]))) {
    output = names[1];
    // Has to happen before collectInputs, which would otherwise take the output's name for another
    // input.
    names.pop_back();
  }
  // imageFiles() replaces the default kind of file that the other two commands collect.
  std::vector<Input> inputs = collectInputs(names, c.recursive, imageFiles());
  if (inputs.empty()) {
    error("no images found");
    return kExitFailed;
  }
  if (!output.empty() && inputs.size() == 1 && !inputs[0].error.empty()) {
    error(inputs[0].path + ": " + inputs[0].error);
    return kExitUsage;
  }
  if (!output.empty() && inputs.size() != 1) {
    error("-o takes exactly one input file; use -d DIR for several");
    return kExitUsage;
  }
  for (const Input& input : inputs) {
    if (output.empty() && input.path == "-") {
      error("standard input has no name to give its output: use mirl encode - OUTPUT.mirl");
      return kExitUsage;
    }
  }
  std::vector<EncodeJob> jobs;
  std::map<std::string, const std::string*> seen;
  for (const Input& input : inputs) {
    EncodeJob job{input, output};
    // Names are built as in runConvert, with the extension fixed to .mirl.
    if (job.output.empty()) {
      fs::path name =
          input.relative.empty() ? fs::path(input.path).filename() : fs::path(input.relative);
      name.replace_extension(".mirl");
      fs::path folder = c.folder.empty() ? fs::path(input.path).parent_path() : fs::path(c.folder);
      if (c.folder.empty()) name = name.filename();
      job.output = (folder / name).string();
    }
    // Two inputs of one name (page.png and page.tif) would write the same file.
    if (job.output != "-" && input.error.empty()) {
      const std::string key = fs::absolute(job.output).lexically_normal().string();
      auto [it, added] = seen.emplace(key, &job.input.path);
      if (!added) {
        error(*it->second + " and " + input.path + " would both be written to " + job.output +
              "; encode them into different folders");
        return kExitUsage;
      }
    }
    jobs.push_back(std::move(job));
  }
  BatchOptions batch;
  batch.jobs = c.jobs != 0 ? c.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.quiet = c.quiet;
  batch.progress = !c.quiet && !c.noProgress && jobs.size() > 1 && ::isatty(STDERR_FILENO);
  // Kept in step with jobs: runJobs passes an index, and the lambda uses it to pick the job, so
  // both lists need the same order and length.
  std::vector<std::string> inputNames;
  inputNames.reserve(jobs.size());
  for (const EncodeJob& job : jobs) inputNames.push_back(job.input.path);
  // The lambda refers to jobs and settings directly, and several calls may run at once, so neither
  // may change until runJobs returns.
  const int status = runJobs(
      inputNames, [&](size_t i) { return encodeOne(jobs[i], settings, &gInterrupted); }, batch,
      gInterrupted, BatchWords{"encoded", false});
  return status == kExitInterrupted ? interruptedStatus() : status;
}

// The first word that is not an option (or the value of --module), when it names no command.
std::string unknownCommand(int argc, char** argv, const CLI::App& app) {
  // Looks at the raw words before CLI11 parses them. Empty text means that the first plain word is
  // a command or that there is none, and leaves the verdict to the parser.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The value is a word of its own and must not be taken for a command: in --module x.so info it
    // is x.so. The form --module=x.so begins with a dash and is passed over below.
    if (arg == "--module") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    // The empty filter makes CLI11 list every declared command. Called without an argument,
    // get_subcommands would list only parsed ones, and nothing has been parsed yet.
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->check_name(arg)) return {};
    }
    return arg;
  }
  return {};
}

int run(int argc, char** argv) {
  // The options below are bound to local variables of this function, which parse fills in; they
  // have to stay in scope until then. Checks that span several options follow the parse, and the
  // chosen command runs last.
  CLI::App app{"mirl: reads, converts and writes MIRL Proprietary bilevel images", "mirl"};
  app.set_version_flag("-V,--version", std::string("mirl ") + MIRL_VERSION);
  app.require_subcommand(1);
  std::string modulePath;
  app.add_option("--module", modulePath,
                 "the filter module to load (default: $MIRL_MODULE; without it, mirl/ in the "
                 "library folder beside mirl's bin folder, then the install location)")
      ->type_name("PATH");
  app.footer(
      "Inputs may be pipes, FIFOs or - for standard input; -o - writes to standard output.\n"
      "Exit status: 0 all done, 1 something failed, 2 wrong command line, 3 damaged input "
      "(converted as far as it goes, or found by info --check), 130 interrupted (SIGINT), 143 "
      "terminated (SIGTERM).");

  InfoOptions infoOptions;
  bool infoRecursive = false;
  std::vector<std::string> infoFiles;
  CLI::App* info = app.add_subcommand("info", "show what MIRL Proprietary files hold");
  info->add_option("FILE", infoFiles, "files (- for standard input), or folders with -r")
      ->required();
  info->add_flag("--json", infoOptions.json,
                 "print a JSON array with one object per file (a name that is not UTF-8 comes "
                 "with its bytes in file_bytes)");
  info->add_flag("--check", infoOptions.check,
                 "decode every row and report the file complete or what is damaged (exit "
                 "status 3 when damaged)");
  // excludes looks the other option up by its name, so --json has to be declared before this line.
  info->add_flag("--short", infoOptions.brief, "one line per file")->excludes("--json");
  info->add_flag("-r,--recursive", infoRecursive,
                 "take the .mirl files in folders and below, in natural order");

  ConvertOptions convertOptions;
  CLI::App* convert = app.add_subcommand("convert", "convert MIRL Proprietary files");
  convert
      ->add_option("INPUT", convertOptions.inputs,
                   "files (- for standard input), or folders with -r")
      ->required();
  // The pointer is kept so that --dir and --merge can each be declared as excluding this option.
  auto* out = convert
                  ->add_option("-o,--output", convertOptions.output,
                               "output file for a single input; - for standard output")
                  ->type_name("OUTPUT");
  convert->add_option("-d,--dir", convertOptions.folder, "folder for the outputs")
      ->type_name("DIR")
      ->excludes(out);
  // check tests the word without changing it, so --format PNG is accepted and reaches runConvert
  // in capitals.
  convert
      ->add_option("-f,--format", convertOptions.format,
                   formatList() + " (default: from the output's extension, else " +
                       outputFormats().front().name + ")")
      ->check(CLI::IsMember(outputFormatNames(), CLI::ignore_case));
  convert->add_flag("-r,--recursive", convertOptions.recursive,
                    "convert the .mirl files in folders and below, in natural order (page2 "
                    "before page10)");
  convert->add_flag("-n,--no-clobber", convertOptions.noClobber,
                    "never replace or write to an output that exists");
  convert->add_flag("--skip-existing", convertOptions.skipExisting,
                    "leave outputs that exist and are newer than their input, so that an "
                    "interrupted run resumes where it stopped");
  bool convertForce = false;
  convert->add_flag("--force", convertForce, "write binary output to a terminal all the same");
  convert
      ->add_option("-j,--jobs", convertOptions.jobs,
                   "files (or --merge pages) converted at once (default: cores)")
      ->check(CLI::Range(1u, 1024u));
  convert->add_flag("--strict", convertOptions.strict,
                    "treat damaged files as failures and write nothing for them");
  // A flag sets its variable to true, so the negative form is held here and turned into
  // convertOptions.verify after the parse.
  bool noVerify = false;
  convert->add_flag("--no-verify", noVerify,
                    "decode each file once only: faster, but the rows decoded from the last "
                    "block of a file cut short (or all of them) can then be made up from bytes "
                    "that are not in the file, and such a file can pass as complete");
  convert->add_flag("-q,--quiet", convertOptions.quiet, "no progress bar and no summary");
  convert->add_flag("--no-progress", convertOptions.noProgress, "no progress bar");
  convert
      ->add_option("--merge", convertOptions.merge,
                   "join every input, in the order given, into one multipage TIFF or PDF; - for "
                   "standard output (then give --format)")
      ->type_name("OUTPUT")
      ->excludes(out)
      ->excludes("--dir");
  // The parsed resolution is thrown away here; the lambda returns either no text, which CLI11
  // takes as valid, or the error message. runConvert parses the text again and depends on this
  // check.
  convert
      ->add_option("--dpi", convertOptions.dpi,
                   "resolution written into PNG, TIFF and PDF outputs, such as 300 or 204x98 "
                   "(default: " +
                       std::to_string(static_cast<int>(kDefaultDpi)) + ")")
      ->type_name("X[xY]")
      ->check(
          [](const std::string& text) {
            return parseResolution(text) ? std::string()
                                         : "a resolution is X or XxY dots per inch, each above "
                                           "0 and at most 100000: " +
                                               text;
          },
          "X[xY]");

  EncodeCommand encodeCommand;
  CLI::App* encode = app.add_subcommand(
      "encode",
      "encode PBM, PGM, PPM, PNG or TIFF images into MIRL Proprietary files (lossless by "
      "default)");
  encode->footer(
      "Forms: mirl encode INPUT OUTPUT.mirl (or -), and mirl encode INPUT... [-o OUTPUT | -d "
      "DIR]. Bilevel inputs are encoded as they are; grey and colour ones are thresholded "
      "(with a note unless --threshold or --dither is given) or dithered.");
  encode
      ->add_option("INPUT", encodeCommand.inputs,
                   "images (netpbm P1 to P6, PNG, TIFF), or folders with -r; each is written "
                   "beside its input as NAME.mirl unless -o or -d says otherwise")
      ->required();
  auto* encodeOut =
      encode
          ->add_option("-o,--output", encodeCommand.output,
                       "output file for a single input; - for standard output. An image of "
                       "several pages gives OUTPUT-1.mirl, OUTPUT-2.mirl ...")
          ->type_name("OUTPUT");
  encode->add_option("-d,--dir", encodeCommand.folder, "folder for the outputs (made if missing)")
      ->type_name("DIR")
      ->excludes(encodeOut);
  encode->add_flag("-r,--recursive", encodeCommand.recursive,
                   "encode the images in folders and below (.pbm, .pgm, .ppm, .pnm, .png, .tif, "
                   ".tiff)");
  encode->add_option("-j,--jobs", encodeCommand.jobs, "files encoded at once (default: cores)")
      ->check(CLI::Range(1u, 1024u));
  encode->add_flag("-q,--quiet", encodeCommand.quiet, "no progress bar and no summary");
  encode->add_flag("--no-progress", encodeCommand.noProgress, "no progress bar");
  auto* threshold =
      encode
          ->add_option("--threshold", encodeCommand.threshold,
                       "grey and colour pixels darker than N % of white (Rec. 709 luminance, "
                       "transparency over white) are black (default 50)")
          ->type_name("N")
          ->check(CLI::Range(0, 100));
  encode
      ->add_flag("--dither", encodeCommand.dither,
                 "make grey and colour pixels black and white by error diffusion "
                 "(Floyd-Steinberg) instead of a threshold")
      ->excludes(threshold);
  encode
      ->add_option("--page", encodeCommand.page,
                   "encode only page N (from 1) of a multipage TIFF or netpbm file; without "
                   "it every page is encoded")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 30));
  // The upper limit is the largest uint16_t, so the cast in runEncode loses nothing.
  encode
      ->add_option("--variant", encodeCommand.variant,
                   "coding variant: 0, 1, or 2 and above for a flag bit per row pair (default " +
                       std::to_string(EncodeOptions{}.codingVariant) + ", 2 with --lossy)")
      ->check(CLI::Range(0, 65535));
  encode
      ->add_option("--polarity", encodeCommand.polarity,
                   "palette polarity: 0 (default) stores black as pixel value 0, 1 stores it as 1")
      ->check(CLI::Range(0, 1));
  encode
      ->add_option("--lossy", encodeCommand.lossy,
                   "leave out the first row of a row pair when the row rebuilt from its "
                   "neighbours has at most MAX pixels wrong (0: only when it comes back exactly)")
      ->type_name("MAX")
      ->check(CLI::Range(0, 65535));
  encode
      ->add_option("--tier3", encodeCommand.tier3,
                   "escape width of long runs: auto (default: 6 bits only when a run needs it), "
                   "3 or 6")
      ->check(CLI::IsMember({"auto", "3", "6"}));
  encode->add_flag("--skip-existing", encodeCommand.skipExisting,
                   "leave alone outputs that exist and are newer than their input");
  encode->add_flag("--best", encodeCommand.best,
                   "search each line for its cheapest coding: files 2-9 % smaller on document "
                   "pages, more on scans; some tens of times slower, the image held in memory");
  encode->add_flag("-v,--verbose", encodeCommand.verbose, "say what was written");
  encode->add_flag("-n,--no-clobber", encodeCommand.noClobber,
                   "never replace or write to an output that exists");
  bool encodeForce = false;
  encode->add_flag("--force", encodeForce, "write binary output to a terminal all the same");

  // Has to come before parse, so that a mistyped command gets this message, with the list of
  // commands, in place of the parser's own.
  if (std::string unknown = unknownCommand(argc, argv, app); !unknown.empty()) {
    error("unknown command '" + unknown +
          "': the commands are info, convert and encode (see mirl --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as ParseError too; app.exit prints their text and returns 0. Any
    // other code it returns is turned into kExitUsage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  convertOptions.verify = !noVerify;

  // Like compressors, binary data is not written to a terminal unless asked for.
  const bool toStdout =
      (*convert && (convertOptions.output == "-" || convertOptions.merge == "-") &&
       !convertForce) ||
      (*encode && !encodeForce &&
       (encodeCommand.output == "-" ||
        (encodeCommand.inputs.size() == 2 && encodeCommand.inputs[1] == "-")));
  // Tested before any input is opened. The form mirl encode x.png - is recognised from the raw
  // names, because runEncode separates input and output only later.
  if (toStdout && ::isatty(STDOUT_FILENO)) {
    error(
        "standard output is a terminal: not writing binary data to it (redirect it, or use "
        "--force)");
    return kExitUsage;
  }

  catchInterrupts();
  // runEncode takes no filter module, so it starts before locate is called and does not depend on
  // one being found.
  if (*encode) return runEncode(encodeCommand);
  try {
    FilterModule module = FilterModule::locate(modulePath);
    if (*info) return runInfo(module, collectInputs(infoFiles, infoRecursive), infoOptions);
    return runConvert(module, convertOptions);
  } catch (const HostError& e) {
    // Errors that concern the whole run and not one input, such as a module that can't be located,
    // end here.
    error(e.what());
    return kExitFailed;
  }
}

// What went to standard output must have reached it: a full disk or a closed pipe is a
// failure, not a success.
int checkStandardOutput(int status) {
  // Cleared first because fflush may succeed while ferror still reports an earlier failed write.
  // errno then stays 0, and the message says "write error" instead of quoting an unrelated cause.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  error(std::string("standard output: ") + (errno != 0 ? std::strerror(errno) : "write error"));
  // Only success and damage turn into kExitFailed. A usage error or an interruption keeps its own
  // status, which says more.
  return status == kExitOk || status == kExitDamaged ? kExitFailed : status;
}

}  // namespace
}  // namespace mirl::tool

int main(int argc, char** argv) {
  // Whatever a command did not handle ends the run with a message, not an abort.
  try {
    // The check wraps run, so it comes after the command's last output, whichever way run
    // returned.
    return mirl::tool::checkStandardOutput(mirl::tool::run(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirl: an unexpected error ended the run\n");
  }
  // Reached only through the catch blocks, with the status the help text gives for something that
  // failed.
  return 1;
}
