// The archive a server shows: every MIRL file under a root folder. A page's identifier is its
// path under the root without the extension; a folder of pages is a document. An identifier
// never reaches outside the root: dot segments, empty segments, backslashes, control bytes,
// absolute paths and links that lead out name nothing.
#ifndef MIRL_SERVE_ARCHIVE_H
#define MIRL_SERVE_ARCHIVE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl::serve {

struct PageEntry {
  std::string identifier;  // folder/name, without the extension
  std::string name;        // the file name without the extension
  std::string path;        // the file, under the root
};

struct Document {
  std::string folder;            // under the root, "" for the root itself
  std::vector<PageEntry> pages;  // in natural order
};

class Archive {
 public:
  explicit Archive(const std::string& root);  // throws HostError when it is not a folder
  const std::string& root() const { return root_; }

  // The file the (percent-decoded) identifier names, as its real path (links resolved, so that
  // pages reached through links share one decode): a regular file inside the root; nothing
  // otherwise.
  std::optional<std::string> resolve(std::string_view identifier) const;
  // Every folder that holds pages, in natural order, with its pages.
  std::vector<Document> documents() const;
  // The pages directly in one folder ("" the root); nothing when the folder name is unsafe or
  // holds no pages.
  std::optional<Document> document(std::string_view folder) const;

 private:
  std::optional<std::string> inside(const std::string& path) const;
  std::string root_;  // canonical, without a trailing slash
};

// Whether a relative name is safe to join to the root: no empty, "." or ".." segments, no
// segment starting with a dot, no backslash, control byte or leading slash.
bool safeRelativeName(std::string_view name);

// One path segment, percent-decoded; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);
// Everything but letters, digits and -._~ escaped (so / becomes %2F).
std::string percentEncode(std::string_view text);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_ARCHIVE_H
