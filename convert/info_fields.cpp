/*
 * Flattens a file summary into an ordered list of named values, some taken from its nested info
 * and the rest from the summary itself.
 */
#include "convert/info_fields.h"

namespace mirl::tool {

const char* colourName(bool black) {
  return black ? "black" : "white";
}

std::vector<InfoField> infoFields(const FileSummary& s) {
  const FileInfo& i = s.info;
  // The casts pick the variant's int64_t alternative. image_size goes through uint32_t first, so
  // it comes out from 0 to 4294967295, never negative. palette is indexed by pixel value: when
  // zeroIsBlack() is true it is black, white.
  return {
      {"format", std::string(i.formatName)},
      {"width", int64_t{i.width}},
      {"height", int64_t{i.height}},
      {"bits_per_pixel", int64_t{i.bitsPerPixel}},
      {"image_size", int64_t{static_cast<uint32_t>(i.imageSize)}},
      {"orientation", int64_t{i.orientation}},
      {"palette_polarity", int64_t{s.polarity}},
      {"palette",
       std::vector<std::string>{colourName(s.zeroIsBlack()), colourName(!s.zeroIsBlack())}},
      {"coding_variant", int64_t{s.codingVariant}},
      {"row_pair_flags", s.pairFlags()},
      {"tier3_width", int64_t{s.tier3Width}},
      {"file_size", int64_t{s.fileSize}},
  };
}

}  // namespace mirl::tool
