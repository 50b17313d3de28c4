#include "tools/info_command.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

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
  std::printf("  orientation     %d\n", i.orientation);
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

int runInfoOn(const FilterModule& module, const std::vector<Input>& inputs, const InfoOptions& o) {
  bool failed = false, damaged = false;
  Json objects = Json::array();
  bool first = true;
  for (const Input& input : inputs) {
    if (interruptFlag().load()) return interruptedStatus();
    std::string reason = input.error;
    Identification id;
    std::optional<Check> check;
    if (reason.empty()) {
      try {
        InputSource source(input.path, &interruptFlag());
        id = identify(module, source.path());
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
          if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
          failure["error"] = shownText(what);
          objects.push_back(std::move(failure));
        }
        continue;
      }
    }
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
    if (check && check->verdict == Check::Verdict::Failed) {
      error(input.path + ": " + check->message);
      failed = true;
    }
    if (o.json) {
      objects.push_back(jsonObject(input.path, id.summary, shownCheck));
    } else if (o.brief) {
      printShort(input.path, id.summary, shownCheck);
    } else {
      if (!first) std::printf("\n");
      printText(input.path, id.summary, shownCheck);
      first = false;
    }
  }
  if (o.json) {
    // One object to a line, so that line tools can take the output apart too.
    std::printf("[");
    for (size_t k = 0; k < objects.size(); ++k) {
      std::printf("%s\n  %s", k == 0 ? "" : ",",
                  objects[k].dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
    std::printf("%s]\n", objects.empty() ? "" : "\n");
  }
  if (failed) return kExitFailed;
  return damaged ? kExitDamaged : kExitOk;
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
  return info;
}

int runInfo(const FilterModule& module, const InfoCommand& c) {
  return runInfoOn(module, collectInputs(c.files, c.recursive), c.options);
}

}  // namespace mirl::tool
