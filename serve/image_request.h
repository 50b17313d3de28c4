// The parameters of an image request (region, size, rotation, quality, format), parsed from
// their path segments and laid onto an image of a given size under the server's limits. A
// request that cannot be served says why in one line, with the status to answer.
#ifndef MIRL_SERVE_IMAGE_REQUEST_H
#define MIRL_SERVE_IMAGE_REQUEST_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirl::serve {

struct Limits {
  int32_t maxWidth = 8192;
  int32_t maxHeight = 8192;
  int64_t maxArea = int64_t{4096} * 4096;
};

enum class Quality { Bitonal, Gray };  // default is bitonal for a bilevel page
enum class Format { Png, Jpg, Tif };

// A rectangle of the page in pixels.
struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// What to make: the region scaled to width x height, then mirrored (left to right) when
// asked, then turned clockwise by rotation degrees (0, 90, 180 or 270).
struct ImagePlan {
  Rect region;
  bool fullRegion = true;
  int32_t width = 0, height = 0;
  bool mirror = false;
  int rotation = 0;
  Quality quality = Quality::Bitonal;
  bool qualityNamedDefault = true;  // "default" was asked for (the canonical form names it)
  Format format = Format::Png;
  // The canonical form of the request: region/size/rotation/quality.format.
  std::string canonical() const;
};

struct RequestError {
  int status = 400;
  std::string reason;  // one line
};

// The segments as they appear after the identifier (percent-decoded).
std::variant<ImagePlan, RequestError> planImage(std::string_view region, std::string_view size,
                                                std::string_view rotation,
                                                std::string_view qualityAndFormat, int32_t width,
                                                int32_t height, const Limits& limits);

const char* formatExtension(Format format);
const char* mediaType(Format format);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_IMAGE_REQUEST_H
