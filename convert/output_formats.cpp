/*
 * Answers every question about formats from one constant table, so names, aliases and extensions
 * share the same matching. A path is cut down to its extension and looked up like a name, with
 * case ignored. Callers get pointers and a span into the table itself, not copies.
 */
#include "convert/output_formats.h"

#include <algorithm>
#include <cctype>

#include "convert/documents.h"

namespace mirl::tool {
namespace {

// PNG first: it is what `mirl convert` writes when nothing names a format.
const std::vector<OutputFormat> kFormats = {
    {"png", ".png", {}, &makePngWriter},
    {"pbm", ".pbm", {}, &makePbmWriter},
    {"tiff", ".tif", {"tif"}, &makeTiffWriter, &makeTiffDocument},
    {"pdf", ".pdf", {}, &makePdfWriter, &makePdfDocument},
};

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char other than EOF, so each byte goes in as
  // unsigned.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::span<const OutputFormat> outputFormats() {
  return kFormats;
}

const OutputFormat* outputFormatByName(std::string_view name) {
  const std::string lower = lowerCase(name);
  for (const OutputFormat& format : kFormats) {
    if (lower == format.name) return &format;
    for (std::string_view alias : format.aliases) {
      if (lower == alias) return &format;
    }
  }
  return nullptr;
}

const OutputFormat* outputFormatForPath(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder: out.d/page has its dot at 3 and its slash at
  // 5, so it names no format.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  return outputFormatByName(std::string_view(path).substr(dot + 1));
}

std::vector<std::string> outputFormatNames() {
  std::vector<std::string> names;
  for (const OutputFormat& format : kFormats) {
    names.emplace_back(format.name);
    for (std::string_view alias : format.aliases) names.emplace_back(alias);
  }
  return names;
}

}  // namespace mirl::tool
