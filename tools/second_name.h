// `mirl convert IN OUT` and `mirl encode IN OUT`: whether the last of the names given is an
// output or one more input. A name is read as an output only when nothing else makes sense of
// it, and a name that could be either is refused before anything is written, so that no run
// writes a file the user did not name (or that -d and the naming rule do not give).
#ifndef MIRL_TOOLS_SECOND_NAME_H
#define MIRL_TOOLS_SECOND_NAME_H

#include <string>
#include <vector>

namespace mirl::tool {

enum class NameRole { Input, Output, Unclear };

struct NameReading {
  NameRole role = NameRole::Input;
  std::string why;  // for Unclear: both readings, and what to type for each
};

struct NameRules {
  bool encode = false;       // mirl encode (images in, MIRL out); else mirl convert
  bool recursive = false;    // -r: a folder is an input
  bool formatGiven = false;  // --format: any new name can be an output
  std::vector<std::string> outputExtensions;  // lower case, with the dot
  std::vector<std::string> inputExtensions;   // lower case, with the dot
};

// How to read `name`, the second of exactly two names.
NameReading readSecondName(const std::string& name, const NameRules& rules);

// For three names or more: Unclear when the last one is named as an output (a run would
// otherwise take it as an input, fail on it and write the others beside theirs).
NameReading readLastOfMany(const std::vector<std::string>& names, const NameRules& rules);

// Whether path is an existing character device, FIFO or socket: an output there is written
// to, in the default format when its name has no extension that says another.
bool isStream(const std::string& path);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_SECOND_NAME_H
