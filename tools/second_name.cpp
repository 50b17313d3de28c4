/*
 * Works out, from what exists on disk, the extension and sometimes the file's content, whether the
 * last name on a command line is to be read or written. The two readers share small helpers for
 * extensions and return a NameReading without creating or changing a file. A name they cannot
 * settle comes back as Unclear, with a message made for the command in use. The order of the tests
 * matters, since the first one that matches decides.
 */
#include "tools/second_name.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "convert/encoding.h"
#include "format/file_header.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// Gives "scan.TIFF" as ".tiff", which fits the lower-case lists in NameRules. A name without a dot
// gives an empty string, and so does a bare ".mirl", which std::filesystem takes for a stem.
std::string extensionOf(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool listed(const std::vector<std::string>& extensions, const std::string& ext) {
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Three entries read ".a, .b or .c", two read ".a or .b", and an empty list gives an empty string.
std::string extensionList(const std::vector<std::string>& extensions) {
  std::string out;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) out += i + 1 == extensions.size() ? " or " : ", ";
    out += extensions[i];
  }
  return out;
}

}  // namespace

// stat follows symbolic links, so a link to a FIFO counts too; a path that cannot be examined
// gives false.
bool isStream(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 &&
         (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

NameReading readSecondName(const std::string& name, const NameRules& rules) {
  const char* inputs = rules.encode ? "the images" : "the .mirl files";
  const char* command = rules.encode ? "encode" : "convert";
  if (name == "-") return {NameRole::Output, {}};
  const std::string ext = extensionOf(name);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    // A name that does not exist: its extension says which it is, or nothing does.
    if (listed(rules.outputExtensions, ext)) return {NameRole::Output, {}};
    // Tested after the outputs, so an extension in both lists counts as an output, and before
    // formatGiven, so --format does not turn a missing input into a new output.
    if (listed(rules.inputExtensions, ext)) return {NameRole::Input, {}};
    if (rules.formatGiven) return {NameRole::Output, {}};
    return {NameRole::Unclear,
            name + " does not exist: as an input it is missing, and as an output " +
                (rules.encode
                     ? std::string("it is not named .mirl")
                     : "its name gives no format (" + extensionList(rules.outputExtensions) + ")") +
                (rules.encode ? "; to write it, use -o " + name
                              : std::string("; to write it, add --format"))};
  }
  if (S_ISDIR(st.st_mode)) {
    if (rules.recursive) return {NameRole::Input, {}};
    return {NameRole::Unclear, name + " is a folder: use -d " + name + " to write into it, or -r " +
                                   "to " + command + " " + inputs + " in it"};
  }
  if (!S_ISREG(st.st_mode)) return {NameRole::Output, {}};  // a device, FIFO or socket
  // The extension is tested first, so an existing .mirl file counts as one whatever it holds;
  // holdsMirl is asked only about other names.
  const bool mirl = ext == ".mirl" || holdsMirl(name);
  if (rules.encode) return {mirl ? NameRole::Output : NameRole::Input, {}};
  if (mirl && listed(rules.outputExtensions, ext)) {
    return {NameRole::Unclear,
            name + " holds a MIRL Proprietary file but is named as an output: " + "use -o " + name +
                " to replace it, or rename it .mirl to " + "convert it"};
  }
  return {mirl ? NameRole::Input : NameRole::Output, {}};
}

NameReading readLastOfMany(const std::vector<std::string>& names, const NameRules& rules) {
  if (names.size() < 3) return {};
  const std::string& last = names.back();
  const std::string ext = extensionOf(last);
  struct stat st {};
  const bool regular = ::stat(last.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const bool asOutput = rules.encode
                            ? ext == ".mirl"
                            : listed(rules.outputExtensions, ext) && !(regular && holdsMirl(last));
  if (!asOutput) return {};
  return {NameRole::Unclear,
          std::to_string(names.size() - 1) + " inputs and " + last +
              ", named as an output: one output takes one input; " +
              (rules.encode ? std::string("use -d DIR for several")
                            : "use --merge " + last + " to join them, or -d DIR for several")};
}

}  // namespace mirl::tool
