// The resolution written into outputs: PNG pHYs, the TIFF resolution tags and the PDF page
// size. The files carry no resolution the decoder interprets, so without --dpi every output
// says 300 dots per inch both ways, the usual resolution of scanned documents.
#ifndef MIRL_CONVERT_RESOLUTION_H
#define MIRL_CONVERT_RESOLUTION_H

#include <optional>
#include <string_view>

namespace mirl::tool {

inline constexpr double kDefaultDpi = 300;

// Dots per inch across (x) and down (y); fax pages have different values, such as 204 x 98.
struct Resolution {
  double x = kDefaultDpi;
  double y = kDefaultDpi;
};

// "X" for both directions or "XxY", each a positive number of at most 100000 (decimals
// allowed); nothing for anything else.
std::optional<Resolution> parseResolution(std::string_view text);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_RESOLUTION_H
