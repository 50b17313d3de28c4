/*
 * Maps names from a client to MIRL files below one folder and lists those files as documents. The
 * constructor fixes the canonical root, and each lookup builds on it. A name is first checked as
 * text by safeRelativeName, then the path built from it goes through inside(), which follows links
 * and compares the real path with the root. Listings read the disk anew at each call, so no cache
 * has to be kept in step.
 */
#include "serve/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "convert/batch.h"
#include "host/host_error.h"

namespace mirl::serve {
namespace {

namespace fs = std::filesystem;

// A bare ".mirl" has exactly 5 characters and is refused, so an accepted name has a stem of at
// least one character; "a.MIRL" passes.
bool isMirlName(const std::string& name) {
  if (name.size() <= 5) return false;
  std::string ext = name.substr(name.size() - 5);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".mirl";
}

// Call only after isMirlName has accepted the name: with fewer than 5 characters the subtraction
// would wrap around.
std::string withoutExtension(const std::string& name) {
  return name.substr(0, name.size() - 5);
}

}  // namespace

bool safeRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view segment =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty segment covers "a//b" as well as a trailing slash: in "a/" the last segment starts
    // at the end of the name.
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative as a
  // signed char and fail the test against 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" gives i + 2 = 2, not below the size 2, so the whole text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. Decoding can thus bring in separators and
    // control bytes, so name checks belong after it.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep both table indexes within 0 to 15: 0xE9 gives 14 and 9, written "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Archive::Archive(const std::string& root) {
  // realpath allocates the result, so it is copied into root_ and freed before the constructor can
  // throw.
  char* real = ::realpath(root.c_str(), nullptr);
  struct stat st {};
  const bool folder = real != nullptr && ::stat(real, &st) == 0 && S_ISDIR(st.st_mode);
  if (real != nullptr) root_ = real;
  std::free(real);
  if (!folder) throw HostError(root + ": not a folder");
  // The root "/" keeps its slash, since removing it would leave an empty path; inside() treats
  // that case separately.
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> Archive::inside(const std::string& path) const {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved = real;
  std::free(real);
  // The slash at the end of the prefix stops sibling folders from matching: with root "/srv/a",
  // the path "/srv/ab/x" is outside. The root itself does not match either, so callers must not
  // ask about it.
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (resolved.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return resolved;
}

std::optional<std::string> Archive::resolve(std::string_view identifier) const {
  if (!safeRelativeName(identifier)) return std::nullopt;
  const std::string base = root_ + "/" + std::string(identifier);
  std::optional<std::string> found;
  // The two common spellings are tried directly, which saves reading the folder; if both exist,
  // ".mirl" wins.
  for (const char* ext : {".mirl", ".MIRL"}) {
    if (auto real = inside(base + ext)) {
      found = real;
      break;
    }
  }
  if (!found) {
    // Any other case of the extension, as the listing shows such files.
    const fs::path wanted(base);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(wanted.parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (isMirlName(name) && withoutExtension(name) == wanted.filename().string()) {
        found = inside(entry.path().string());
        if (found) break;
      }
    }
  }
  if (!found) return std::nullopt;
  struct stat st {};
  // The type is checked on the resolved path, so a folder named like a page gives nothing.
  if (::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return found;
}

std::vector<Document> Archive::documents() const {
  // Keyed by folder because a walk gives entries in no fixed order, and pages of one folder may
  // come apart.
  std::map<std::string, Document> folders;
  std::error_code error;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, error);
  // A failed step ends the walk, and what was gathered so far is still returned.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.empty() && name.front() == '.') {
      // Skipping the entry alone would still let the walk descend into the hidden folder.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (!isMirlName(name)) continue;
    const std::string relative = fs::relative(path, root_, error).string();
    // An error from fs::relative drops just this file: the increment sets error afresh before the
    // loop tests it again.
    if (error || !safeRelativeName(relative) || !inside(path.string())) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string folder = fs::path(relative).parent_path().string();
    Document& doc = folders[folder];
    doc.folder = folder;
    const std::string stem = withoutExtension(name);
    // A page in the root has no folder part: "p1" there, but "book/p1" inside "book".
    std::string identifier = folder;
    if (!identifier.empty()) identifier += '/';
    identifier += stem;
    doc.pages.push_back({std::move(identifier), stem, path.string()});
  }
  std::vector<Document> out;
  for (auto& [folder, doc] : folders) {
    std::sort(doc.pages.begin(), doc.pages.end(), [](const PageEntry& a, const PageEntry& b) {
      return tool::naturalLess(a.name, b.name);
    });
    out.push_back(std::move(doc));
  }
  // The map is ordered by plain string comparison, so the folders need sorting again by
  // naturalLess.
  std::sort(out.begin(), out.end(), [](const Document& a, const Document& b) {
    return tool::naturalLess(a.folder, b.folder);
  });
  return out;
}

std::optional<Document> Archive::document(std::string_view folder) const {
  if (!folder.empty() && !safeRelativeName(folder)) return std::nullopt;
  const std::string dir = folder.empty() ? root_ : root_ + "/" + std::string(folder);
  // The root is left out of this test because inside() accepts only paths below it.
  if (!folder.empty() && !inside(dir)) return std::nullopt;
  Document doc;
  doc.folder = std::string(folder);
  std::error_code error;
  // Unlike documents(), this reads one level only. If the folder cannot be opened the loop has no
  // entries, and the check after it returns nothing.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.' || !isMirlName(name)) continue;
    if (!inside(entry.path().string())) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string stem = withoutExtension(name);
    doc.pages.push_back(
        {folder.empty() ? stem : std::string(folder) + "/" + stem, stem, entry.path().string()});
  }
  if (error || doc.pages.empty()) return std::nullopt;
  std::sort(doc.pages.begin(), doc.pages.end(), [](const PageEntry& a, const PageEntry& b) {
    return tool::naturalLess(a.name, b.name);
  });
  return doc;
}

}  // namespace mirl::serve
