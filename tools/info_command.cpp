#include "tools/info_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "convert/batch.h"
#include "convert/info_fields.h"
#include "convert/terminal_text.h"
#include "host/damage_analysis.h"
#include "host/input_source.h"
#include "tools/command_line.h"

namespace mirl::tool {
namespace {

using Json = nlohmann::ordered_json;

// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF);
// shown gets the text with each byte outside a valid sequence replaced by U+FFFD.
bool validUtf8(const std::string& text, std::string& shown) {
  bool valid = true;
  shown.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = length != 0 && i + length <= n;
    uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < length; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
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
    Json bytes = Json::array();
    for (unsigned char c : name) bytes.push_back(c);
    object["file_bytes"] = std::move(bytes);
  }
}

std::string shownText(const std::string& text) {
  std::string shown;
  validUtf8(text, shown);
  return shown;
}

// What --check found by decoding the whole file.
struct Check {
  enum class Verdict { Complete, Damaged, Failed } verdict = Verdict::Failed;
  std::string message;  // for Damaged and Failed
  int32_t rowsDecoded = 0;
};

class DiscardingSink : public RowSink {
 public:
  void begin(const RowFormat& /*format*/) override {}
  void row(const uint8_t* /*pixels*/, int32_t /*index*/) override {}
  void end() override {}
};

// Decodes every row, with the end of the file checked as `mirl convert` checks it.
Check checkWhole(const FilterModule& module, const std::string& path, const FileSummary& summary) {
  Check check;
  if (summary.info.width <= 0 || summary.info.height <= 0) {
    check.message = "the image is empty";
    return check;
  }
  DiscardingSink sink;
  LoadReport report = decodeFile(module, path, summary, sink, {}, &interruptFlag());
  switch (report.status) {
    case LoadStatus::Complete:
      check.verdict = Check::Verdict::Complete;
      break;
    case LoadStatus::EndedEarly:
    case LoadStatus::Truncated:
      check.verdict = Check::Verdict::Damaged;
      break;
    case LoadStatus::Failed:
      break;
  }
  check.message = report.message;
  check.rowsDecoded = report.rowsDecoded;
  return check;
}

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

void printText(const std::string& path, const FileSummary& s, const Check* check) {
  const FileInfo& i = s.info;
  std::printf("%s\n", terminalText(path).c_str());
  std::printf("  format          %s\n", i.formatName);
  std::printf("  size            %d x %d pixels, %d bit per pixel\n", i.width, i.height,
              i.bitsPerPixel);
  std::printf("  image size      %u bytes\n", static_cast<uint32_t>(i.imageSize));
  // The value is a label the file carries for its host; rows are stored, decoded and shown
  // top row first whatever it is.
  std::printf("  orientation     %d (%s; rows are stored and shown top row first either way)\n",
              i.orientation,
              i.orientation == 2 ? "flags bits 4-5 are 0 or 1" : "flags bits 4-5 are 2 or 3");
  std::printf("  palette         polarity %u: pixel value 0 is %s, 1 is %s\n", s.polarity,
              colourName(s.zeroIsBlack()), colourName(!s.zeroIsBlack()));
  std::printf("  coding variant  %u: %s, %s\n", s.codingVariant,
              s.pairFlags() ? "a flag bit per row pair" : "no row-pair flags",
              s.lineEndRule() ? "line-end rule" : "no line-end rule");
  std::printf("  tier-3 width    %d bits\n", s.tier3Width);
  std::printf("  file size       %lld bytes\n", static_cast<long long>(s.fileSize));
  if (check != nullptr) {
    std::printf("  check           %s%s%s\n", verdictName(check->verdict),
                check->message.empty() ? "" : ": ", terminalText(check->message).c_str());
  }
}

// One line, as image listings show files: "NAME: MIRL 1700x2200 variant 1, 19307 bytes".
void printShort(const std::string& path, const FileSummary& s, const Check* check) {
  std::printf("%s: MIRL %dx%d variant %u, %lld bytes", terminalText(path).c_str(), s.info.width,
              s.info.height, s.codingVariant, static_cast<long long>(s.fileSize));
  if (check != nullptr) {
    std::printf(", %s%s%s", verdictName(check->verdict), check->message.empty() ? "" : ": ",
                terminalText(check->message).c_str());
  }
  std::printf("\n");
}

Json jsonObject(const std::string& path, const FileSummary& s, const Check* check) {
  Json o = Json::object();
  putFileName(o, path);
  for (const InfoField& field : infoFields(s)) {
    std::visit([&](const auto& value) { o[field.name] = value; }, field.value);
  }
  if (check != nullptr) {
    o["check"] = verdictName(check->verdict);
    if (!check->message.empty()) o["damage"] = shownText(check->message);
  }
  return o;
}

// What reading one file gave: its summary, or why it could not be read, and --check's
// verdict.
struct FileReport {
  std::string reason;  // set when the file could not be read
  FileSummary summary;
  std::optional<Check> check;
};

FileReport readOne(const FilterModule& module, const Input& input, const InfoOptions& o) {
  FileReport report;
  report.reason = input.error;
  if (!report.reason.empty()) return report;
  try {
    InputSource source(input.path, &interruptFlag());
    Identification id = identify(module, source.path());
    if (id.status != IdentifyStatus::InFormat) {
      report.reason = id.reason;
      return report;
    }
    report.summary = id.summary;
    if (o.check) report.check = checkWhole(module, source.path(), id.summary);
  } catch (const LoadCancelled&) {
    throw;
  } catch (const HostError& e) {
    // The source names the input itself.
    std::string what = e.what();
    const std::string prefix = (input.path == "-" ? "standard input" : input.path) + ": ";
    if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
    report.reason = what;
  }
  return report;
}

int runInfoOn(const FilterModule& module, const std::vector<Input>& inputs, const InfoOptions& o) {
  std::vector<FileReport> reports(inputs.size());
  std::vector<std::string> names;
  names.reserve(inputs.size());
  for (const Input& input : inputs) names.push_back(input.path);
  Json objects = Json::array();
  bool first = true;

  auto runOne = [&](size_t i) -> JobResult {
    const Input& input = inputs[i];
    try {
      reports[i] = readOne(module, input, o);
    } catch (const LoadCancelled&) {
      return {Outcome::Interrupted, input.path + ": interrupted"};
    }
    const FileReport& r = reports[i];
    if (!r.reason.empty()) return {Outcome::Failed, input.path + ": " + r.reason};
    JobResult result{Outcome::Converted, {}};
    if (o.verbose && r.check) {
      result.notes.push_back(input.path + ": " + std::to_string(r.check->rowsDecoded) + " of " +
                             std::to_string(r.summary.info.height) + " rows decoded");
    }
    if (r.check && r.check->verdict == Check::Verdict::Failed) {
      result.outcome = Outcome::Failed;
      result.message = input.path + ": " + r.check->message;
    } else if (r.check && r.check->verdict == Check::Verdict::Damaged) {
      result.outcome = Outcome::Damaged;  // the listing says what the damage is
    }
    return result;
  };
  // Listings keep the order of the inputs, whatever order the files are read in.
  auto show = [&](size_t i, const JobResult& result) {
    if (result.outcome == Outcome::Interrupted) return;
    const Input& input = inputs[i];
    const FileReport& r = reports[i];
    if (!r.reason.empty()) {
      if (o.json) {
        Json failure = Json::object();
        putFileName(failure, input.path);
        failure["error"] = shownText(r.reason);
        objects.push_back(std::move(failure));
      }
      return;
    }
    const Check* shownCheck = r.check ? &*r.check : nullptr;
    if (o.json) {
      objects.push_back(jsonObject(input.path, r.summary, shownCheck));
    } else if (o.brief) {
      printShort(input.path, r.summary, shownCheck);
    } else {
      if (!first) std::printf("\n");
      printText(input.path, r.summary, shownCheck);
      first = false;
    }
  };

  BatchOptions batch;
  // Reading a header costs next to nothing; only --check decodes, on every core.
  batch.jobs = !o.check      ? 1
               : o.jobs != 0 ? o.jobs
                             : std::max(1u, std::thread::hardware_concurrency());
  batch.quiet = o.quiet || !o.check;
  batch.progress =
      o.check && !o.quiet && !o.noProgress && inputs.size() > 1 && ::isatty(STDERR_FILENO);
  const int status =
      runJobs(names, runOne, batch, interruptFlag(), BatchWords{"complete", true}, show);
  if (o.json && status != kExitInterrupted) {
    // One object to a line, so that line tools can take the output apart too.
    std::printf("[");
    for (size_t k = 0; k < objects.size(); ++k) {
      std::printf("%s\n  %s", k == 0 ? "" : ",",
                  objects[k].dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    std::printf("%s]\n", objects.empty() ? "" : "\n");
  }
  return status == kExitInterrupted ? interruptedStatus() : status;
}

}  // namespace

CLI::App* addInfoCommand(CLI::App& app, InfoCommand& c) {
  CLI::App* info = app.add_subcommand("info", "show what MIRL Proprietary files hold");
  info->add_option("FILE", c.files, "files (- for standard input), or folders with -r")->required();
  info->add_flag("--json", c.options.json,
                 "print a JSON array with one object per file (a name that is not UTF-8 comes "
                 "with its bytes in file_bytes)");
  info->add_flag("--check", c.options.check,
                 "decode every row and report the file complete or what is damaged (exit "
                 "status 3 when damaged)");
  info->add_flag("--short", c.options.brief, "one line per file")->excludes("--json");
  info->add_flag("-r,--recursive", c.recursive,
                 "take the .mirl files in folders and below, in natural order");
  info->add_option("-j,--jobs", c.options.jobs,
                   "files checked at once with --check (default: cores)")
      ->check(CLI::Range(1u, 1024u));
  info->add_flag("-q,--quiet", c.options.quiet, "no progress bar and no summary (with --check)");
  info->add_flag("--no-progress", c.options.noProgress, "no progress bar");
  info->add_flag("-v,--verbose", c.options.verbose,
                 "with --check, say how many rows each file gave");
  info->footer(
      "With --check and several files, a progress bar on a terminal and a summary line as "
      "mirl convert gives them; exit status 0 all complete, 1 a file could not be read, 3 "
      "damaged.");
  return info;
}

int runInfo(const FilterModule& module, const InfoCommand& c) {
  return runInfoOn(module, collectInputs(c.files, c.recursive), c.options);
}

}  // namespace mirl::tool
