/*
 * Turns the text segments of an image request into an ImagePlan, or into a RequestError with a
 * status and a one-line reason. planImage resolves the region first, because the size is worked
 * out from the clipped region and not from the whole image; the size is then held against the
 * limits, and rotation, quality and format follow. The parsing helpers keep no state, and the
 * first refusal ends the work. ImagePlan::canonical goes the other way and writes a finished plan
 * as text, so different spellings of one plan come out the same.
 */
#include "serve/image_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <vector>

namespace mirl::serve {
namespace {

// Refusals made here carry 400; planImage builds its 501 for other angles itself.
RequestError bad(std::string reason) {
  return RequestError{400, std::move(reason)};
}

// Keeps empty parts, so n commas give n + 1 parts: "200," becomes "200" and "", which parseSize
// reads as a width without a height. The parts point into the caller's characters and are valid
// only as long as those are.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// A whole number of digits only, at most 2^31 - 1.
std::optional<int64_t> wholeNumber(std::string_view text) {
  // Ten characters are enough for 2147483647 and too few to overflow int64_t, so the result of
  // from_chars needs no check. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > INT32_MAX) return std::nullopt;
  return value;
}

// A decimal number: digits with at most one point, no sign or exponent.
std::optional<double> decimal(std::string_view text) {
  if (text.empty() || text.size() > 32 || text == ".") return std::nullopt;
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // strtod reads up to a terminating zero, which a string_view does not promise, hence the copy.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// Both notations are turned into edges x0, y0, x1, y1 in 64 bits, where sums of two 31-bit values
// cannot overflow, and then share the outside check and the clipping at the end.
std::variant<Rect, RequestError> parseRegion(std::string_view text, int32_t width, int32_t height) {
  if (text == "full") return Rect{0, 0, width, height};
  if (text == "square") {
    const int32_t side = std::min(width, height);
    return Rect{(width - side) / 2, (height - side) / 2, side, side};
  }
  const bool percent = text.substr(0, 4) == "pct:";
  const std::vector<std::string_view> parts = splitCommas(percent ? text.substr(4) : text);
  if (parts.size() != 4) {
    return bad("region must be full, square, x,y,w,h or pct:x,y,w,h: " + std::string(text));
  }
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (percent) {
    double v[4];
    for (int i = 0; i < 4; ++i) {
      const std::optional<double> n = decimal(parts[i]);
      if (!n) return bad("region percentages must be decimal numbers: " + std::string(text));
      v[i] = *n;
    }
    if (v[2] <= 0 || v[3] <= 0) return bad("region width and height must be above 0");
    // Edges at the nearest pixel: a region of 50 % and the one after it share their edge.
    auto edge = [](double pct, int32_t size) {
      // The cap at 100 clips a region that runs past the far edge: on a width of 1000, x 80 with
      // width 50 adds up to 130, is taken as 100 and ends at 1000.
      return static_cast<int64_t>(std::llround(std::min(pct, 100.0) * size / 100.0));
    };
    x0 = edge(v[0], width);
    y0 = edge(v[1], height);
    x1 = edge(v[0] + v[2], width);
    y1 = edge(v[1] + v[3], height);
    if (v[0] >= 100 || v[1] >= 100) return bad("region lies outside the image");
    // A sliver narrower than a pixel still has one.
    x1 = std::max(x1, x0 + 1);
    y1 = std::max(y1, y0 + 1);
  } else {
    int64_t v[4];
    for (int i = 0; i < 4; ++i) {
      const std::optional<int64_t> n = wholeNumber(parts[i]);
      if (!n) return bad("region values must be whole numbers: " + std::string(text));
      v[i] = *n;
    }
    if (v[2] == 0 || v[3] == 0) return bad("region width and height must be above 0");
    x0 = v[0];
    y0 = v[1];
    x1 = v[0] + v[2];
    y1 = v[1] + v[3];
  }
  // A percentage below 100 can still be refused here when it rounds to the far edge: 99.9 on a
  // width of 100 gives x0 = 100.
  if (x0 >= width || y0 >= height) return bad("region lies outside the image");
  // x0 is below width and x1 above x0, so clipping leaves at least one pixel. On a width of 1000,
  // 900,0,300,100 becomes 100 wide.
  x1 = std::min<int64_t>(x1, width);
  y1 = std::min<int64_t>(y1, height);
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
              static_cast<int32_t>(y1 - y0)};
}

// Rounds to the nearest pixel and may give 0, which parseSize refuses and confinedSize raises to
// 1.
int64_t roundedScale(int64_t value, double factor) {
  return std::max<int64_t>(0, std::llround(static_cast<double>(value) * factor));
}

// max: the region's size, or with upscale as large as the limits allow, in the region's
// aspect and within the limits.
std::pair<int64_t, int64_t> largest(const Rect& r, bool upscale, const Limits& limits) {
  double scale = upscale ? 1e300 : 1.0;
  scale = std::min(scale, static_cast<double>(limits.maxWidth) / r.width);
  scale = std::min(scale, static_cast<double>(limits.maxHeight) / r.height);
  const double area = static_cast<double>(r.width) * r.height;
  // Area grows with the square of the scale, hence the root. With the default limits a 10000 x
  // 5000 region gets scales of 0.8192, 1.6384 and about 0.5793, so the area decides and the result
  // is 5792 x 2896.
  scale = std::min(scale, std::sqrt(static_cast<double>(limits.maxArea) / area));
  if (scale >= 1.0 && !upscale) return {r.width, r.height};
  auto side = [&](int32_t n) {
    // Rounding down keeps the sides within the limits, and the small addend saves a product that
    // falls a hair short of a whole number, such as 8191.9999999999.
    return std::max<int64_t>(1, static_cast<int64_t>(std::floor(n * scale + 1e-9)));
  };
  return {side(r.width), side(r.height)};
}

// !w,h: the region's aspect within w x h, one side meeting its bound, never above the
// region's size without upscale.
std::pair<int64_t, int64_t> confinedSize(const Rect& r, int64_t w, int64_t h, bool upscale) {
  if (!upscale && w >= r.width && h >= r.height) return {r.width, r.height};
  // Compares w / r.width with h / r.height by cross-multiplying, which fits 64 bits as each factor
  // is below 2^31. The smaller ratio decides: a 2000 x 1000 region in 500 x 500 has 500000 <=
  // 1000000, so the width is met and the height becomes 250.
  if (w * static_cast<int64_t>(r.height) <= h * static_cast<int64_t>(r.width)) {
    return {w, std::clamp<int64_t>(roundedScale(r.height, static_cast<double>(w) / r.width), 1, h)};
  }
  return {std::clamp<int64_t>(roundedScale(r.width, static_cast<double>(h) / r.height), 1, w), h};
}

std::variant<std::pair<int64_t, int64_t>, RequestError> parseSize(std::string_view text,
                                                                  const Rect& r,
                                                                  const Limits& limits) {
  // ^ is read before !, so ^!w,h is understood, while !^w,h fails as a number.
  const bool upscale = !text.empty() && text[0] == '^';
  if (upscale) text.remove_prefix(1);
  if (text == "max") return largest(r, upscale, limits);
  int64_t w = 0, h = 0;
  if (text.substr(0, 4) == "pct:") {
    const std::optional<double> n = decimal(text.substr(4));
    if (!n || *n <= 0) return bad("size pct:n needs a number above 0: " + std::string(text));
    if (*n > 100 && !upscale) return bad("size above 100 % needs ^ to upscale");
    w = roundedScale(r.width, *n / 100);
    h = roundedScale(r.height, *n / 100);
  } else {
    const bool confined = !text.empty() && text[0] == '!';
    if (confined) text.remove_prefix(1);
    const std::vector<std::string_view> parts = splitCommas(text);
    if (parts.size() != 2 || (parts[0].empty() && parts[1].empty()) ||
        (confined && (parts[0].empty() || parts[1].empty()))) {
      return bad("size must be max, w,, ,h, pct:n, w,h or !w,h (each may start with ^): " +
                 std::string(text));
    }
    std::optional<int64_t> pw, ph;
    // Assigns and tests at once. An absent side leaves its optional empty, and that selects the
    // branch below.
    if (!parts[0].empty() && !(pw = wholeNumber(parts[0])))
      return bad("size values must be whole numbers: " + std::string(text));
    if (!parts[1].empty() && !(ph = wholeNumber(parts[1])))
      return bad("size values must be whole numbers: " + std::string(text));
    if ((pw && *pw == 0) || (ph && *ph == 0)) return bad("size width and height must be above 0");
    if (confined) {
      std::tie(w, h) = confinedSize(r, *pw, *ph, upscale);
    } else if (pw && ph) {
      w = *pw;
      h = *ph;
    } else if (pw) {
      w = *pw;
      // For a 2000 x 1000 region, "300," gives a height of 1000 * 300 / 2000 = 150.
      h = roundedScale(r.height, static_cast<double>(*pw) / r.width);
    } else {
      h = *ph;
      w = roundedScale(r.width, static_cast<double>(*ph) / r.height);
    }
  }
  // Rounding can lead here: "100," on a 1000 x 2 region gives a height of 0.2, rounded to 0.
  if (w == 0 || h == 0) return bad("the size asked for is less than one pixel");
  if (!upscale && (w > r.width || h > r.height)) {
    return bad("the size asked for is larger than the region: use ^ to upscale");
  }
  return std::pair{w, h};
}

}  // namespace

const char* formatExtension(Format format) {
  switch (format) {
    case Format::Png:
      return "png";
    case Format::Jpg:
      return "jpg";
    case Format::Tif:
      break;
  }
  return "tif";
}

const char* mediaType(Format format) {
  switch (format) {
    case Format::Png:
      return "image/png";
    case Format::Jpg:
      return "image/jpeg";
    case Format::Tif:
      break;
  }
  return "image/tiff";
}

// Works from the resolved plan and not from the request's text, so pct:0,0,100,100 comes back as
// full and a rotation of 360 as 0. A result looks like full/max/90/default.png.
std::string ImagePlan::canonical() const {
  std::string out;
  if (fullRegion) {
    out += "full";
  } else {
    out += std::to_string(region.x) + "," + std::to_string(region.y) + "," +
           std::to_string(region.width) + "," + std::to_string(region.height);
  }
  // Compares with the region before any turn, as width and height do not include the rotation. A
  // max that the limits made smaller is written as w,h.
  if (width == region.width && height == region.height) {
    out += "/max";
  } else {
    out += "/" + std::to_string(width) + "," + std::to_string(height);
  }
  out += std::string("/") + (mirror ? "!" : "") + std::to_string(rotation);
  out +=
      std::string("/") + (qualityNamedDefault || quality == Quality::Bitonal ? "default" : "gray");
  out += std::string(".") + formatExtension(format);
  return out;
}

std::variant<ImagePlan, RequestError> planImage(std::string_view region, std::string_view size,
                                                std::string_view rotation,
                                                std::string_view qualityAndFormat, int32_t width,
                                                int32_t height, const Limits& limits) {
  ImagePlan plan;
  auto rect = parseRegion(region, width, height);
  if (auto* e = std::get_if<RequestError>(&rect)) return *e;
  plan.region = std::get<Rect>(rect);
  // The region is clipped to the image, so sides equal to the image's imply the origin 0,0. The
  // same rectangle given in numbers therefore counts as full too.
  plan.fullRegion = plan.region.width == width && plan.region.height == height;

  auto sized = parseSize(size, plan.region, limits);
  if (auto* e = std::get_if<RequestError>(&sized)) return *e;
  const auto [w, h] = std::get<std::pair<int64_t, int64_t>>(sized);
  // The sides are tested first, so w * h is worked out only when both are within 32-bit limits and
  // cannot overflow. The casts below rely on the same test.
  if (w > limits.maxWidth || h > limits.maxHeight || w * h > limits.maxArea) {
    return bad("the size asked for, " + std::to_string(w) + " x " + std::to_string(h) +
               ", is over the limits (maxWidth " + std::to_string(limits.maxWidth) +
               ", maxHeight " + std::to_string(limits.maxHeight) + ", maxArea " +
               std::to_string(limits.maxArea) + ")");
  }
  plan.width = static_cast<int32_t>(w);
  plan.height = static_cast<int32_t>(h);

  std::string_view turn = rotation;
  plan.mirror = !turn.empty() && turn[0] == '!';
  if (plan.mirror) turn.remove_prefix(1);
  const std::optional<double> degrees = decimal(turn);
  if (!degrees || *degrees > 360) {
    return bad("rotation must be a number of degrees from 0 to 360, with ! to mirror: " +
               std::string(rotation));
  }
  // Makes 360 the same as 0. The comparisons are exact, so 90.0 passes and 90.5 gets the 501.
  const double whole = std::fmod(*degrees, 360.0);
  if (whole != 0 && whole != 90 && whole != 180 && whole != 270) {
    return RequestError{501, "rotation by " + std::string(turn) +
                                 " degrees is not offered: only 0, 90, 180 and 270"};
  }
  plan.rotation = static_cast<int>(whole);

  // The last point starts the format; an earlier one stays in the quality, which then matches no
  // name.
  const size_t dot = qualityAndFormat.rfind('.');
  if (dot == std::string_view::npos) {
    return bad("the last segment must be quality.format: " + std::string(qualityAndFormat));
  }
  const std::string_view quality = qualityAndFormat.substr(0, dot);
  const std::string_view format = qualityAndFormat.substr(dot + 1);
  if (quality == "default" || quality == "bitonal") {
    plan.quality = Quality::Bitonal;
    plan.qualityNamedDefault = quality == "default";
  } else if (quality == "gray") {
    plan.quality = Quality::Gray;
    plan.qualityNamedDefault = false;
  } else {
    return bad("quality must be default, bitonal or gray for a bilevel page: " +
               std::string(quality));
  }
  if (format == "png") {
    plan.format = Format::Png;
  } else if (format == "jpg") {
    plan.format = Format::Jpg;
  } else if (format == "tif") {
    plan.format = Format::Tif;
  } else {
    return bad("format must be png, jpg or tif: " + std::string(format));
  }
  return plan;
}

}  // namespace mirl::serve
