// What `mirl info --json` says of a file, as a list of named values, so that every face that
// describes a file (the JSON output, the Python binding) gives the same fields in the same order.
#ifndef MIRL_CONVERT_INFO_FIELDS_H
#define MIRL_CONVERT_INFO_FIELDS_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/plugin_host.h"

namespace mirl::tool {

struct InfoField {
  std::string name;
  // A number, a flag, a text, or a list of texts.
  std::variant<int64_t, bool, std::string, std::vector<std::string>> value;
};

// Every field but the file's name, which the caller puts first.
std::vector<InfoField> infoFields(const FileSummary& summary);

// The name of the colour a palette polarity gives pixel value 0 (black) or 1.
const char* colourName(bool black);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_INFO_FIELDS_H
