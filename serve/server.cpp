/*
 * Serves a folder of MIRL pages over HTTP through the IIIF Image and Presentation APIs, with an
 * index page, a viewer page and the viewer's own script files. runServer builds one Service,
 * blocks the stop signals, binds the socket and then sends GET requests to Service::handle, which
 * splits the path and picks a route. A page identifier goes through Service::page, which finds,
 * stamps and identifies the file; an image request then checks the client's copy, takes the
 * decoded page from the cache, reserves memory, renders, orients and encodes. Handler threads
 * share that one Service, so its summaries and its memory budget are each guarded by a mutex.
 */
#include "serve/server.h"

#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "convert/document_info.h"
#include "serve/archive.h"
#include "serve/connections.h"
#include "serve/encode.h"
#include "serve/page_cache.h"
#include "serve/render.h"

#ifndef MIRL_VIEWER_INSTALL_DIR
#define MIRL_VIEWER_INSTALL_DIR "/usr/local/share/mirl/node_modules"
#endif
#ifndef MIRL_SOURCE_DIR
#define MIRL_SOURCE_DIR ""
#endif

namespace mirl::serve {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Side of the tiles that info.json announces. It also ends the list of scale factors there:
// halving stops once the whole page fits in one tile.
constexpr int32_t kTileSize = 512;
constexpr char kImageContext[] = "http://iiif.io/api/image/3/context.json";
constexpr char kPresentationContext[] = "http://iiif.io/api/presentation/3/context.json";
constexpr char kLevel2[] = "http://iiif.io/api/image/3/level2.json";
// The namespace of what info.json says beyond the Image API: whether the page is damaged.
constexpr char kOwnNamespace[] = "urn:mirl:serve:";
// Path below a node_modules folder. findAssets takes the presence of this file as the sign that
// the viewer is installed, and asset serves from the folder that holds it, so the two paths must
// change together.
constexpr char kOsdFile[] = "openseadragon/build/openseadragon/openseadragon.min.js";
constexpr size_t kMostHeaderFields = 100;

// Set by the pre-routing handler, read by logLine and cleared by the logger, all on the thread
// that handles the request. The zero value means that no request has reached routing on this
// thread since the last one was logged.
thread_local std::chrono::steady_clock::time_point tRequestStart;

// Formats a time the way HTTP headers need it: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r
// fills the local tm, where gmtime would share one buffer between the handler threads.
std::string httpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The inverse of httpDate, for that one form of date; other text gives nullopt, which notModified
// treats as no date at all. timegm reads the fields as UTC, where mktime would shift them by the
// server's time zone.
std::optional<time_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  return timegm(&tm);
}

// Escapes both kinds of quote as well as the brackets and the ampersand, so the result fits inside
// a quoted attribute as well as in text. The ampersands it writes are not escaped again, since it
// reads the input and appends to a separate string.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JSON string that is also safe inside a script element.
std::string scriptString(const std::string& text) {
  // The third argument escapes everything outside ASCII, including the line separators that older
  // JavaScript refuses in a string. The replace handler turns invalid UTF-8 into a replacement
  // character, where the default would throw.
  std::string out = Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  // A "</script>" within the text would end the element early, so "</" becomes "<\/", which
  // JavaScript reads as the same two characters. The step of 3 passes over the replacement just
  // written.
  for (size_t at = 0; (at = out.find("</", at)) != std::string::npos; at += 3)
    out.replace(at, 2, "<\\/");
  return out;
}

// Splits at slashes and keeps empty segments: "/" gives one empty segment, and "/a/" gives "a" and
// an empty one. Callers rely on this to know the root and a trailing slash. The views point into
// the caller's text, which must outlive them, and are still percent-encoded, so an escaped slash
// does not split a segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// What page returns in place of a Page: the HTTP status and the reason, which callers either pass
// to fail or use as a sign to skip the file.
struct Failure {
  int status;
  std::string reason;
};

// Answers with one line of plain text. Reasons can carry a decoded identifier or the text of an
// exception, so newlines within them become spaces and one is added at the end.
void fail(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  std::string line = reason;
  std::replace(line.begin(), line.end(), '\n', ' ');
  res.set_content(line + "\n", "text/plain; charset=utf-8");
}

// Percent-decoded segments joined by slashes.
std::optional<std::string> decodedName(const std::vector<std::string_view>& segments, size_t from,
                                       size_t to) {
  // Takes the segments from "from" up to but not including "to". An empty range gives an empty
  // name, which is how /iiif/manifest alone reaches the top folder. Since decoding follows
  // splitting, "a%2Fb" and "a/b" both name "a/b".
  std::string out;
  for (size_t i = from; i < to; ++i) {
    std::optional<std::string> part = percentDecode(segments[i]);
    if (!part) return std::nullopt;
    if (i > from) out += '/';
    out += *part;
  }
  return out;
}

// "decode PATH WxH complete|damaged (...) whole|levels N ms": one line per decode of a page.
void logDecode(const std::string& path, const DecodedPage& page, double ms) {
  // The levels are looked at only for a page that is not whole. The temporary string made for them
  // lives until the end of the full expression, so its c_str() is still valid while fprintf runs.
  std::fprintf(stderr, "decode %s %dx%d %s%s%s %s %.1f ms\n", path.c_str(), page.width, page.height,
               page.damaged ? "damaged (" : "complete", page.damaged ? page.damage.c_str() : "",
               page.damaged ? ")" : "",
               page.whole ? "whole"
                          : ("levels from 1/" + std::to_string(page.levels.front().factor)).c_str(),
               ms);
}

// Memory for the pictures being made: a request waits until its picture (and its turned copy
// and encoded form, about three times its pixels) fits, so that many large requests at once
// stay within the bound; one alone always goes ahead.
class PictureBudget {
 public:
  // Needs free_ and total_ to start equal: a Share asks for at most total_, so the wait ends once
  // the other shares have been given back.
  explicit PictureBudget(size_t bytes) : free_(bytes), total_(bytes) {}
  // Holds part of the budget for as long as it lives, so the memory is given back on an exception
  // too. Copying is deleted because a copy would give the same bytes back twice.
  class Share {
   public:
    // The amount is cut to the whole budget, since a larger one could never be met and the wait
    // would not end. A 4000 by 3000 picture asks for 36,000,000 bytes, is cut to 33,554,432 under
    // kPictureBytes, and so runs with no other share held.
    Share(PictureBudget& budget, size_t bytes)
        : budget_(budget), bytes_(std::min(bytes, budget.total_)) {
      std::unique_lock lock(budget_.mutex_);
      budget_.freed_.wait(lock, [&] { return budget_.free_ >= bytes_; });
      budget_.free_ -= bytes_;
    }
    ~Share() {
      {
        std::lock_guard lock(budget_.mutex_);
        budget_.free_ += bytes_;
      }
      // Wakes all waiters because they wait for different amounts: a single one woken might still
      // not fit while another would. The lock is released first, so that they can take it at once.
      budget_.freed_.notify_all();
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    PictureBudget& budget_;
    size_t bytes_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t free_;
  const size_t total_;
};

// 32 MiB, or 33,554,432 bytes. A 512 by 512 tile reserves 3 * 512 * 512 = 786,432 bytes, so 42
// such tiles can be in the making at once.
constexpr size_t kPictureBytes = size_t{32} << 20;

// Answers the GET routes. Handler threads call it concurrently, and it keeps references to the
// module and the options, so both must outlive it.
class Service {
 public:
  Service(const FilterModule& module, const ServeOptions& options)
      : module_(module),
        options_(options),
        archive_(options.root),
        slots_(std::max(1u, std::thread::hardware_concurrency())),
        cache_(module, options.cacheMb * size_t{1} << 20, slots_,
               options.quiet ? DecodeLog{} : DecodeLog(logDecode)),
        assets_(findAssets(options.viewerAssets)) {}

  // The node_modules folder found at construction, or an empty string when the viewer is not
  // installed. It does not change afterwards, so handlers read it without a lock.
  const std::string& assets() const { return assets_; }
  CacheFigures cacheFigures() const { return cache_.figures(); }
  const Archive& archive() const { return archive_; }

  // Works on the raw target, not on a decoded path, because an identifier may hold an escaped
  // slash that must not be taken for a separator. The query is cut off first, since a slash or a
  // dot in it would confuse the split.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.target;
    const size_t query = target.find('?');
    if (query != std::string_view::npos) target = target.substr(0, query);
    const std::vector<std::string_view> s = splitPath(target);
    const std::string base = baseUrl(req);
    if (s.size() == 1 && s[0].empty()) return index(base, res);
    if (s.size() >= 3 && s[0] == "iiif" && s[1] == "3") return image(req, res, base, s);
    if (s.size() >= 2 && s[0] == "iiif" && s[1] == "manifest") {
      std::optional<std::string> folder = decodedName(s, 2, s.size());
      if (!folder) return fail(res, 400, "malformed percent-escape in the folder name");
      // Makes /iiif/manifest/box/ name the same folder as /iiif/manifest/box: the trailing slash
      // leaves an empty last segment, which decodedName joins as "box/".
      if (!folder->empty() && folder->back() == '/') folder->pop_back();
      return manifest(base, *folder, res);
    }
    if (s.size() >= 2 && s[0] == "view") {
      std::optional<std::string> id = decodedName(s, 1, s.size());
      if (!id) return fail(res, 400, "malformed percent-escape in the identifier");
      return viewer(base, *id, res);
    }
    if (s.size() >= 3 && s[0] == "assets" && s[1] == "openseadragon") {
      std::optional<std::string> rest = decodedName(s, 2, s.size());
      if (!rest) return fail(res, 400, "malformed percent-escape");
      return asset(*rest, res);
    }
    fail(res, 404,
         "nothing here: the routes are /, /iiif/3/ID/..., /iiif/manifest/FOLDER, /view/ID");
  }

 private:
  // A page ready to be served: where the file is, the stamp that tells its versions apart, and the
  // summary that identify read. page returns one only if its width and height are above zero,
  // which the divisions in manifest rely on.
  struct Page {
    std::string path;
    FileStamp stamp;
    // Whole seconds, as HTTP dates carry nothing finer. Last-Modified and the If-Modified-Since
    // test both use it.
    time_t mtime = 0;
    FileSummary summary;
  };

  // Returns the first candidate that holds the viewer script. A folder named in the options is the
  // only candidate, so a wrong one leaves the viewer off and does not fall back to an installed
  // copy. The error_code overload turns an unreadable folder into a miss and not an exception.
  static std::string findAssets(const std::string& given) {
    std::vector<std::string> candidates =
        given.empty() ? viewerAssetCandidates() : std::vector<std::string>{given};
    for (const std::string& dir : candidates) {
      std::error_code error;
      if (fs::is_regular_file(fs::path(dir) / kOsdFile, error)) {
        return fs::weakly_canonical(dir, error).string();
      }
    }
    return {};
  }

  // The start of the absolute links in answers. A configured base wins, as it must behind a proxy
  // that changes the host or the scheme; otherwise the client's Host header is used, so that links
  // lead back the way the client came.
  std::string baseUrl(const httplib::Request& req) const {
    if (!options_.baseUrl.empty()) return options_.baseUrl;
    std::string host = req.get_header_value("Host");
    // The host ends up in headers, JSON and HTML, so only the characters of host names, ports and
    // bracketed IPv6 addresses are let through; anything else falls back to the bound address. The
    // lambda takes unsigned char because isalnum is undefined for negative values.
    const bool plain =
        !host.empty() && host.size() < 256 &&
        std::all_of(host.begin(), host.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        });
    if (!plain) host = options_.bind + ":" + std::to_string(port);
    return "http://" + host;
  }

 public:
  // The port really bound, which differs from the option when that is 0. runServer sets it after
  // binding and before any request is handled, so handlers read it without a lock.
  int port = 0;

 private:
  // The page an identifier names, identified; a failure with its status otherwise.
  std::variant<Page, Failure> page(const std::string& id) {
    std::optional<std::string> path = archive_.resolve(id);
    if (!path) return Failure{404, "no page " + id};
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Failure{404, "no page " + id};
    Page p;
    p.path = *path;
    p.stamp = FileStamp::of(st);
    p.mtime = st.st_mtim.tv_sec;
    // The key joins the stamp's tag and the path, so a file whose stamp has changed is identified
    // anew. As stat runs before identify, a summary read from a file replaced in between is kept
    // under the old stamp and not found under the new one.
    const std::string key = p.stamp.etag() + p.path;
    {
      std::lock_guard lock(identified_);
      if (auto it = summaries_.find(key); it != summaries_.end()) {
        p.summary = it->second;
        return p;
      }
    }
    // Runs without the lock, so that reading one file does not hold up requests for others. Two
    // threads may identify the same file at once; the later one just stores its result over the
    // first. Failures are not remembered, so a file that is refused is looked at again on the next
    // request.
    const Identification found = identify(module_, p.path);
    if (found.status == IdentifyStatus::NotThisFormat)
      return Failure{404, id + " is not a MIRL file"};
    if (found.status != IdentifyStatus::InFormat) return Failure{404, "no page " + id};
    if (found.summary.info.width <= 0 || found.summary.info.height <= 0) {
      return Failure{404, id + " holds an empty image"};
    }
    p.summary = found.summary;
    std::lock_guard lock(identified_);
    // Keys of changed files are never looked up again but stay in the map. Clearing it all bounds
    // the memory, at the cost of identifying the pages again when they are next asked for.
    if (summaries_.size() > 100000) summaries_.clear();
    summaries_[key] = p.summary;
    return p;
  }

  // Entity tag, date and caching headers; true when the client's copy is current (304).
  static bool notModified(const httplib::Request& req, httplib::Response& res, const Page& p,
                          const std::string& variant) {
    std::string etag = p.stamp.etag();
    // Puts the variant before the last character, the closing quote of an entity tag. This gives
    // the two media types of one info.json different tags, so that a cached copy of one does not
    // confirm the other.
    etag.insert(etag.size() - 1, variant);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", httpDate(p.mtime));
    res.set_header("Cache-Control", "public, max-age=86400");
    if (req.has_header("If-None-Match")) {
      std::stringstream list(req.get_header_value("If-None-Match"));
      for (std::string tag; std::getline(list, tag, ',');) {
        // Trims blanks around a list item. For an item of blanks only, the first erase empties it;
        // find_last_not_of then gives npos, npos + 1 wraps to 0, and the second erase has nothing
        // left to remove.
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        // If-None-Match compares weakly: W/"x" matches "x". Caches and proxies that compress an
        // answer may mark its tag as weak.
        if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
        if (tag == "*" || tag == etag) return true;
      }
      // When If-None-Match is present it alone decides, and If-Modified-Since is ignored, as HTTP
      // requires. The date is coarser than the tag and could miss a second change within one
      // second.
      return false;
    }
    if (req.has_header("If-Modified-Since")) {
      std::optional<time_t> since = parseHttpDate(req.get_header_value("If-Modified-Since"));
      // Not newer than the client's date means unchanged. A date that could not be parsed counts
      // as absent, so the client gets the full answer.
      return since && p.mtime <= *since;
    }
    return false;
  }

  // A 304 answer carries no body. The tag, date and caching headers that notModified set just
  // before are kept, since the client renews its copy with them.
  static void answerNotModified(httplib::Response& res) {
    res.status = 304;
    res.body.clear();
  }

  // Serves the three forms of address under /iiif/3: the info document, an image, and the bare
  // identifier, which redirects to the info document.
  void image(const httplib::Request& req, httplib::Response& res, const std::string& base,
             const std::vector<std::string_view>& s) {
    const size_t n = s.size() - 2;  // segments after /iiif/3
    enum class Kind { Info, Image, Base } kind;
    size_t idEnd;
    if (s.back() == "info.json") {
      kind = Kind::Info;
      idEnd = s.size() - 1;
    } else if (n >= 5) {
      kind = Kind::Image;
      idEnd = s.size() - 4;
    } else {
      kind = Kind::Base;
      idEnd = s.size();
    }
    // /iiif/3/info.json has three segments, so idEnd is 2 and nothing is left to be the
    // identifier.
    if (idEnd <= 2) return fail(res, 404, "no identifier");
    std::optional<std::string> id = decodedName(s, 2, idEnd);
    if (!id) return fail(res, 400, "malformed percent-escape in the identifier");
    if (kind == Kind::Base && !id->empty() && id->back() == '/') id->pop_back();
    auto found = page(*id);
    if (auto* f = std::get_if<Failure>(&found)) return fail(res, f->status, f->reason);
    const Page& p = std::get<Page>(found);
    const std::string service = base + "/iiif/3/" + percentEncode(*id);
    res.set_header("Link", "<" + std::string(kLevel2) + ">;rel=\"profile\"");
    if (kind == Kind::Base) {
      res.status = 303;
      res.set_header("Location", service + "/info.json");
      res.set_content("see " + service + "/info.json\n", "text/plain; charset=utf-8");
      return;
    }
    if (kind == Kind::Info) return info(req, res, service, p);

    // A parameter with a malformed escape is handed to planImage as "?" and judged there along
    // with the others, not refused here.
    auto planned = planImage(
        percentDecode(s[idEnd]).value_or("?"), percentDecode(s[idEnd + 1]).value_or("?"),
        percentDecode(s[idEnd + 2]).value_or("?"), percentDecode(s[idEnd + 3]).value_or("?"),
        p.summary.info.width, p.summary.info.height, options_.limits);
    if (auto* e = std::get_if<RequestError>(&planned)) return fail(res, e->status, e->reason);
    const ImagePlan& plan = std::get<ImagePlan>(planned);
    res.set_header("Link", "<" + std::string(kLevel2) + ">;rel=\"profile\", <" + service + "/" +
                               plan.canonical() + ">;rel=\"canonical\"");
    // Comes after planning, so that a malformed request still gets its error, and before the
    // decode, so that a client with a current copy costs neither a decode nor any picture memory.
    if (notModified(req, res, p, "")) return answerNotModified(res);
    std::shared_ptr<const DecodedPage> decoded;
    try {
      decoded = cache_.get(p.path, p.stamp, p.summary);
    } catch (const HostError& e) {
      return fail(res, 500, std::string("cannot decode ") + *id + ": " + e.what());
    }
    // Taken after the cache lookup, so a request still waiting for its page to be decoded holds
    // none of the budget. It is given back when the function returns, once the encoded picture has
    // been handed to the response.
    const PictureBudget::Share share(pictures_,
                                     size_t{3} * size_t(plan.width) * size_t(plan.height));
    const PageSource source{&module_, &slots_, p.path, p.summary};
    Picture picture = orient(renderRegion(*decoded, plan, source), plan.mirror, plan.rotation);
    tool::DocumentInfo documentInfo{fs::path(p.path).filename().string(), p.mtime};
    res.set_content(
        encodePicture(picture, plan.format, plan.quality == Quality::Bitonal, documentInfo),
        mediaType(plan.format));
  }

  void info(const httplib::Request& req, httplib::Response& res, const std::string& service,
            const Page& p) {
    const std::string accept = req.get_header_value("Accept");
    // Plain JSON is sent only to a client that names application/json and does not name
    // application/ld+json. With no Accept header the answer is JSON-LD. The choice also picks the
    // tag's variant, and Vary tells caches to keep the two apart.
    const bool plainJson = accept.find("application/json") != std::string::npos &&
                           accept.find("application/ld+json") == std::string::npos;
    res.set_header("Vary", "Accept");
    if (notModified(req, res, p, plainJson ? "-j" : "-i")) return answerNotModified(res);
    std::shared_ptr<const DecodedPage> decoded;
    try {
      // The damage is known only from a decode, so even the info document needs the decoded page.
      // This also leaves the page in the cache's hands before the tiles are asked for.
      decoded = cache_.get(p.path, p.stamp, p.summary);
    } catch (const HostError& e) {
      return fail(res, 500, std::string("cannot decode: ") + e.what());
    }
    const int32_t w = p.summary.info.width, h = p.summary.info.height;
    const Limits& limits = options_.limits;
    Json j = Json::object();
    // The Image API's context has to be the last in the list. The entry before it defines the
    // "mirl" prefix that the damage fields below use.
    j["@context"] = Json::array({Json{{"mirl", kOwnNamespace}}, kImageContext});
    j["id"] = service;
    j["type"] = "ImageService3";
    j["protocol"] = "http://iiif.io/api/image";
    j["profile"] = "level2";
    j["width"] = w;
    j["height"] = h;
    j["maxWidth"] = limits.maxWidth;
    j["maxHeight"] = limits.maxHeight;
    j["maxArea"] = limits.maxArea;
    Json sizes = Json::array();
    Json factors = Json::array();
    // Halves the page until it fits in one tile, rounding up so that a partial last pixel counts.
    // A page of 2480 by 3508 gives 1240 by 1754, 620 by 877 and 310 by 439, hence the factors 1,
    // 2, 4 and 8. The cap of 65536 ends the loop for extreme sizes.
    for (int64_t f = 1;; f *= 2) {
      const int64_t sw = (w + f - 1) / f, sh = (h + f - 1) / f;
      factors.push_back(f);
      // Only sizes that may be requested whole are listed. The factor is kept either way, since a
      // tile at that scale is small even where the full page would exceed the limits. The product
      // is taken in 64 bits.
      if (sw <= limits.maxWidth && sh <= limits.maxHeight && sw * sh <= limits.maxArea) {
        sizes.push_back(Json{{"width", sw}, {"height", sh}});
      }
      if ((sw <= kTileSize && sh <= kTileSize) || f >= (int64_t{1} << 16)) break;
    }
    // Gathered from largest to smallest and listed the other way round, smallest first.
    std::reverse(sizes.begin(), sizes.end());
    j["sizes"] = sizes;
    j["tiles"] =
        Json::array({Json{{"width", kTileSize}, {"height", kTileSize}, {"scaleFactors", factors}}});
    j["preferredFormats"] = Json::array({"png"});
    j["extraQualities"] = Json::array({"bitonal", "gray"});
    j["extraFormats"] = Json::array({"tif"});
    j["extraFeatures"] =
        Json::array({"mirroring", "sizeUpscaling", "profileLinkHeader", "canonicalLinkHeader"});
    j["mirl:complete"] = !decoded->damaged;
    if (decoded->damaged) {
      j["mirl:damage"] = decoded->damage;
      j["mirl:rowsDecoded"] = decoded->rowsDecoded;
    }
    res.set_content(
        j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
        plainJson ? "application/json"
                  : "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"");
  }

  // Describes a folder as one IIIF document with a canvas for each page. Each page is identified
  // but not decoded, so a long document stays cheap to list; damage shows only in a page's
  // info.json.
  void manifest(const std::string& base, const std::string& folder, httplib::Response& res) {
    std::optional<Document> doc = archive_.document(folder);
    if (!doc)
      return fail(res, 404, "no document " + (folder.empty() ? std::string("at the top") : folder));
    const std::string id = base + "/iiif/manifest/" + percentEncode(folder);
    Json m = Json::object();
    m["@context"] = kPresentationContext;
    m["id"] = id;
    m["type"] = "Manifest";
    m["label"] = Json{{"none", Json::array({folder.empty() ? std::string("/") : folder})}};
    Json items = Json::array();
    int n = 0;
    for (const PageEntry& entry : doc->pages) {
      auto found = page(entry.identifier);
      if (std::holds_alternative<Failure>(found)) continue;  // not a MIRL file after all
      const Page& p = std::get<Page>(found);
      // Counts only the pages kept, so canvas numbers run from 1 without gaps. They follow the
      // place in the list, so a file added or removed earlier in the folder changes the addresses
      // of later canvases.
      ++n;
      const std::string canvas = id + "/canvas/" + std::to_string(n);
      const std::string service = base + "/iiif/3/" + percentEncode(entry.identifier);
      const int32_t w = p.summary.info.width, h = p.summary.info.height;
      Json body = Json{
          {"id", service + "/full/max/0/default.png"},
          {"type", "Image"},
          {"format", "image/png"},
          {"width", w},
          {"height", h},
          {"service",
           Json::array({Json{{"id", service}, {"type", "ImageService3"}, {"profile", "level2"}}})}};
      Json annotation = Json{{"id", canvas + "/annotation/1"},
                             {"type", "Annotation"},
                             {"motivation", "painting"},
                             {"body", body},
                             {"target", canvas}};
      Json annotations = Json{{"id", canvas + "/page/1"},
                              {"type", "AnnotationPage"},
                              {"items", Json::array({annotation})}};
      // Viewers' page strips: grey, which stays legible where a threshold would not.
      const int64_t thumbHeight = 150;
      // The width that goes with a height of 150, rounded to the nearest pixel: 2480 by 3508 gives
      // (372000 + 1754) / 3508 = 106. Very narrow pages are held at 1, as a width of 0 is no valid
      // size. h is not zero because page refuses such images.
      const int64_t thumbWidth = std::max<int64_t>(1, (int64_t{w} * thumbHeight + h / 2) / h);
      Json thumbnail = Json{
          {"id", service + "/full/!" + std::to_string(thumbWidth) + "," +
                     std::to_string(thumbHeight) + "/0/gray.jpg"},
          {"type", "Image"},
          {"format", "image/jpeg"},
          {"service",
           Json::array({Json{{"id", service}, {"type", "ImageService3"}, {"profile", "level2"}}})}};
      items.push_back(Json{{"id", canvas},
                           {"type", "Canvas"},
                           {"label", Json{{"none", Json::array({entry.name})}}},
                           {"width", w},
                           {"height", h},
                           {"thumbnail", Json::array({thumbnail})},
                           {"items", Json::array({annotations})}});
    }
    m["items"] = items;
    // The folder may change at any time and the answer carries no tag, so clients must ask again
    // before using a stored copy.
    res.set_header("Cache-Control", "no-cache");
    // Folder and page names come from the file system and need not be UTF-8. With the default
    // handler dump would throw on such a name and the whole manifest would be lost.
    res.set_content(
        m.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
        "application/ld+json;profile=\"http://iiif.io/api/presentation/3/context.json\"");
  }

  void index(const std::string& base, httplib::Response& res) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>MIRL "
        "archive</title>\n"
        "<style>body{font-family:sans-serif;margin:2em}li{margin:.3em 0}"
        ".doc{display:flex;gap:1em;align-items:flex-start;margin-bottom:1.5em}"
        "img{border:1px solid #999;background:#fff}</style></head><body>\n"
        "<h1>MIRL archive</h1>\n";
    // Only files that are MIRL files count as pages.
    std::vector<Document> docs = archive_.documents();
    // Calls page for each entry, so the first visit reads something of every file; later visits
    // find the pages in summaries_. Folders left without pages must then be dropped, because the
    // loop below takes pages.front().
    for (Document& doc : docs) {
      std::erase_if(doc.pages, [this](const PageEntry& entry) {
        return std::holds_alternative<Failure>(page(entry.identifier));
      });
    }
    std::erase_if(docs, [](const Document& doc) { return doc.pages.empty(); });
    if (docs.empty()) html += "<p>No MIRL files under this folder.</p>\n";
    for (const Document& doc : docs) {
      const std::string name = doc.folder.empty() ? "/" : doc.folder;
      const std::string first = percentEncode(doc.pages.front().identifier);
      for (const std::string& piece :
           {std::string("<div class=\"doc\"><a href=\"/view/"), first,
            std::string("\"><img alt=\"\" src=\"/iiif/3/"), first,
            std::string("/full/!160,160/0/gray.png\"></a><div><h2>"), htmlEscape(name),
            std::string("</h2><p>"), std::to_string(doc.pages.size()),
            std::string(doc.pages.size() == 1 ? " page" : " pages"),
            std::string(" &middot; <a href=\"/iiif/manifest/"), percentEncode(doc.folder),
            std::string("\">IIIF manifest</a></p><ol>\n")}) {
        html += piece;
      }
      for (const PageEntry& entry : doc.pages) {
        const std::string encoded = percentEncode(entry.identifier);
        for (const std::string& piece :
             {std::string("<li><a href=\"/view/"), encoded, std::string("\">"),
              htmlEscape(entry.name), std::string("</a> (<a href=\"/iiif/3/"), encoded,
              std::string("/info.json\">info.json</a>)</li>\n")}) {
          html += piece;
        }
      }
      html += "</ol></div></div>\n";
    }
    html += "<p>Image service base: " + htmlEscape(base) + "/iiif/3/</p></body></html>\n";
    res.set_header("Cache-Control", "no-cache");
    res.set_content(html, "text/html; charset=utf-8");
  }

  // Checks the page first, so that a wrong identifier gives a 404 and not an empty viewer. The
  // identifier is escaped by where it goes: htmlEscape for the title, percentEncode for the
  // address, and scriptString for the address within the script.
  void viewer(const std::string& base, const std::string& id, httplib::Response& res) {
    auto found = page(id);
    if (auto* f = std::get_if<Failure>(&found)) return fail(res, f->status, f->reason);
    const std::string info = base + "/iiif/3/" + percentEncode(id) + "/info.json";
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                       htmlEscape(id) +
                       "</title>\n<style>html,body{margin:0;height:100%;background:#333;color:#eee;"
                       "font-family:sans-serif}#viewer{position:absolute;inset:0}"
                       "p{margin:2em}a{color:#9cf}</style></head><body>\n";
    if (assets_.empty()) {
      html +=
          "<p>The viewer needs OpenSeadragon, which is not installed. Install it with "
          "<code>scripts/install-deps</code> (it runs <code>npm ci</code> in the source "
          "tree), or start the server with <code>--viewer-assets DIR</code> naming a "
          "node_modules folder that holds openseadragon.</p>\n<p>The page's image service: "
          "<a href=\"" +
          htmlEscape(info) + "\">" + htmlEscape(info) + "</a></p>\n";
    } else {
      html +=
          "<div id=\"viewer\"></div>\n"
          "<script src=\"/assets/openseadragon/openseadragon.min.js\"></script>\n"
          "<script>\nwindow.mirlTilesLoaded = 0;\n"
          "window.mirlViewer = OpenSeadragon({id: \"viewer\", prefixUrl: "
          "\"/assets/openseadragon/images/\", showNavigator: true, "
          "crossOriginPolicy: \"Anonymous\"});\n"
          "window.mirlViewer.addHandler(\"tile-loaded\", function () { "
          "window.mirlTilesLoaded += 1; });\n"
          // Grey tiles: reduced views keep thin strokes that a threshold would drop.
          "fetch(" +
          scriptString(info) +
          ").then(function (r) { return r.json(); }).then(function (info) {\n"
          "  info.tileQuality = \"gray\";\n  window.mirlViewer.open(info);\n});\n</script>\n";
    }
    html += "</body></html>\n";
    res.set_content(html, "text/html; charset=utf-8");
  }

  void asset(const std::string& rest, httplib::Response& res) {
    if (assets_.empty()) return fail(res, 404, "OpenSeadragon is not installed");
    // A first filter on the name alone: letters, digits and a few signs, on top of what
    // safeRelativeName demands. The check on the resolved path below still matters, because a link
    // inside the folder can lead out of it.
    const bool plain =
        safeRelativeName(rest) && std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/';
        });
    if (!plain) return fail(res, 404, "no such file");
    const fs::path folder = fs::path(assets_) / "openseadragon/build/openseadragon";
    std::error_code error;
    const fs::path real = fs::canonical(folder / rest, error);
    // This call resets error, so a failure of the one before shows only as an empty path, which
    // then fails the prefix test. If this call itself fails, error stays set and refuses the
    // request.
    const fs::path realFolder = fs::canonical(folder, error);
    // The slash at the end keeps a sibling folder whose name merely begins the same way from
    // matching.
    const std::string prefix = realFolder.string() + "/";
    if (error || real.string().compare(0, prefix.size(), prefix) != 0 ||
        !fs::is_regular_file(real, error) || fs::file_size(real, error) > (size_t{16} << 20)) {
      return fail(res, 404, "no such file");
    }
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string ext = real.extension().string();
    const char* type = ext == ".js"    ? "text/javascript"
                       : ext == ".png" ? "image/png"
                       : ext == ".map" ? "application/json"
                       : ext == ".css" ? "text/css"
                       : ext == ".svg" ? "image/svg+xml"
                                       : "application/octet-stream";
    res.set_header("Cache-Control", "public, max-age=86400");
    res.set_content(bytes, type);
  }

  const FilterModule& module_;
  const ServeOptions& options_;
  Archive archive_;
  // Must stay above cache_: members are built in the order of declaration, and the cache is given
  // the slots in its constructor.
  DecodeSlots slots_;
  PageCache cache_;
  PictureBudget pictures_{kPictureBytes};
  std::string assets_;
  // Guards summaries_. It is held only for lookups and inserts, not while a file is read.
  std::mutex identified_;
  std::map<std::string, FileSummary> summaries_;
};

// Writes the method, target, status, body size and time of one request to stderr. Missing parts
// are shown as "-".
void logLine(const httplib::Request& req, const httplib::Response& res) {
  // A request the library refused before routing (a malformed request line) has no start
  // time, method or path of its own.
  const bool routed = tRequestStart != std::chrono::steady_clock::time_point{};
  const double ms = routed ? std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - tRequestStart)
                                 .count()
                           : 0.0;
  // One write per line, so that lines of different threads do not mix.
  std::fprintf(stderr, "%s %s %d %zu %.1f ms\n", req.method.empty() ? "-" : req.method.c_str(),
               req.target.empty() ? "-" : req.target.c_str(), res.status, res.body.size(), ms);
}

}  // namespace

// Four threads to a core, but at least 64: 16 cores or fewer give 64, and 32 give 128.
// hardware_concurrency may return 0 when it cannot tell, which is taken as 1.
unsigned defaultThreads() {
  return std::max(64u, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

// Lists places in order of preference, without checking that they exist; findAssets does that. The
// first goes by the running program: /usr/local/bin/mirl gives /usr/local/share/mirl/node_modules.
// If the link cannot be read, that place is left out.
std::vector<std::string> viewerAssetCandidates() {
  std::vector<std::string> out;
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) out.push_back((exe.parent_path().parent_path() / "share/mirl/node_modules").string());
  out.push_back(MIRL_VIEWER_INSTALL_DIR);
  if (std::string(MIRL_SOURCE_DIR).size() > 0)
    out.push_back(std::string(MIRL_SOURCE_DIR) + "/node_modules");
  return out;
}

int runServer(const FilterModule& module, const ServeOptions& options) {
  // An optional lets the constructor run inside the try block while the object lives to the end of
  // the function. It is declared before the server, so it is destroyed after it, and the handlers'
  // reference to it stays valid.
  std::optional<Service> service;
  try {
    service.emplace(module, options);
  } catch (const HostError& e) {
    std::fprintf(stderr, "mirl serve: %s\n", e.what());
    return 1;
  }
  // Each thread would get a malloc arena of its own, and keep the memory it freed there: a few
  // arenas keep the server's footprint near what it holds.
  mallopt(M_ARENA_MAX, 4);
  // Signals are taken by one thread of their own; every other thread has them blocked.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // a closed terminal: a clean stop too
  sigaddset(&signals, SIGUSR1);
  // Has to come before the waiter and the pool's threads start, since a new thread inherits the
  // signal mask. A thread with the signals open could take SIGTERM by default action, and the
  // process would end without the clean stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  const unsigned threads = options.threads != 0 ? options.threads : defaultThreads();
  // The listening socket, kept when the library makes it: to listen again with a longer
  // backlog, and for the connection pool to tell accepted sockets by its port.
  socket_t listening = -1;
  // Setting this callback replaces the library's own, so its default options are applied by hand
  // first.
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  ConnectionLimits limits;
  limits.threads = threads;
  limits.maxConnections = options.maxConnections;
  limits.headTime = std::chrono::seconds(options.timeoutSeconds);
  if (!options.quiet) {
    limits.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  int boundPort = -1;
  uint64_t listeningInode = 0;
  // The port and inode are captured by reference because they are not known yet: the library calls
  // this only once listening starts, after both are filled in below. The library owns the returned
  // pool and deletes it.
  server.new_task_queue = [&boundPort, &listeningInode, limits] {
    return new ConnectionPool(boundPort, listeningInode, limits);
  };
  server.set_keep_alive_timeout(options.keepAliveSeconds);
  server.set_keep_alive_max_count(100000);
  server.set_read_timeout(options.timeoutSeconds, 0);
  server.set_write_timeout(options.timeoutSeconds, 0);
  // Nothing served here reads a request body, so 64 KiB is ample.
  server.set_payload_max_length(64 * 1024);
  server.set_tcp_nodelay(true);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Expose-Headers", "ETag, Link, Location"}});
  // Runs for each request once its header is read and before a route is chosen, so it covers
  // refused methods as well as GET. Returning Handled ends the request with the answer already
  // set.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = std::chrono::steady_clock::now();
    ConnectionPool::requestStarted();
    if (req.headers.size() > kMostHeaderFields) {
      fail(res, 431, "more than " + std::to_string(kMostHeaderFields) + " header fields");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Service& s = *service;
  // The library sends HEAD requests to the GET handlers too and leaves out the body, so HEAD needs
  // no route of its own.
  server.Get(".*",
             [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  // Answers a browser's preflight request. The headers it asks for are echoed back when the list
  // is under 1024 characters, as the service has no list of its own to compare them with.
  server.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    const std::string asked = req.get_header_value("Access-Control-Request-Headers");
    if (!asked.empty() && asked.size() < 1024)
      res.set_header("Access-Control-Allow-Headers", asked);
    res.set_header("Access-Control-Max-Age", "86400");
  });
  auto refuse = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD, OPTIONS");
    fail(res, 405, req.method + " is not served: GET, HEAD and OPTIONS are");
  };
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
  // Catches what handlers let through: image guards only the cache lookup, so an exception from
  // rendering or encoding ends up here and becomes a 500 answer.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        fail(res, 500, what);
      });
  const bool quiet = options.quiet;
  server.set_logger([quiet](const httplib::Request& req, const httplib::Response& res) {
    ConnectionPool::answered();
    if (!quiet) logLine(req, res);
    // Without this, a request refused before routing on the same thread would be timed from the
    // start of the one before it.
    tRequestStart = {};
  });

  int port = options.port;
  // Port 0 asks the system for a free port, and the call returns the one it chose. Both branches
  // leave port at or below 0 on failure.
  if (port == 0) {
    port = server.bind_to_any_port(options.bind);
  } else if (!server.bind_to_port(options.bind, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "mirl serve: cannot listen on %s port %d\n", options.bind.c_str(),
                 options.port);
    return 1;
  }
  s.port = port;
  // The library listens with a backlog of 5 connections: a burst of new connections (a
  // browser opens several, a balancer many) would see theirs dropped and retried a second
  // later.
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  // Must be set before listen_after_bind, which creates the pool from these two values.
  boundPort = port;
  listeningInode = listening >= 0 ? socketInode(listening) : 0;
  const bool v6 = options.bind.find(':') != std::string::npos;
  std::fprintf(
      stderr,
      "mirl serve: listening on http://%s%s%s:%d/ (archive %s, cache %zu MB, %u threads%s)\n",
      v6 ? "[" : "", options.bind.c_str(), v6 ? "]" : "", port, s.archive().root().c_str(),
      options.cacheMb, threads, s.assets().empty() ? ", viewer not installed" : "");
  std::fflush(stderr);

  // Waits for one signal and then stops the server, which makes listen_after_bind return. SIGUSR1
  // is the private wake-up sent below; it stops the server as well, but without the message.
  std::thread waiter([&server, &signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) std::fprintf(stderr, "mirl serve: stopping (%s)\n", strsignal(signal));
    server.stop();
  });
  const bool ok = server.listen_after_bind();
  // If listening ended by itself, the waiter is still in sigwait and the join would never return.
  // If a signal ended it, the extra one does no harm, as it is blocked. It must precede the join,
  // after which the handle is no longer valid.
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  if (!options.quiet) {
    // Read after listening has ended, so the figures cover the whole run.
    const CacheFigures f = s.cacheFigures();
    std::fprintf(stderr,
                 "cache: %llu hits, %llu misses, %llu decodes, %llu evictions, %zu pages (%zu "
                 "bytes) at the end\n",
                 static_cast<unsigned long long>(f.hits), static_cast<unsigned long long>(f.misses),
                 static_cast<unsigned long long>(f.decodes),
                 static_cast<unsigned long long>(f.evictions), f.pages, f.bytes);
  }
  return ok ? 0 : 1;
}

}  // namespace mirl::serve
