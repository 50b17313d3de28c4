// Identifying a file through the module's fltInfo, and the switches of its header.
#ifndef MIRL_HOST_IDENTIFICATION_H
#define MIRL_HOST_IDENTIFICATION_H

#include <cstdint>
#include <string>

#include "abi/mirl_abi.h"
#include "format/file_header.h"
#include "host/module_location.h"

namespace mirl {

// What a file holds, from fltInfo and the header's switches.
struct FileSummary {
  FileInfo info{};       // as fltInfo filled it
  uint8_t flags = 0;     // header flags byte
  uint8_t polarity = 0;  // bits 0-3: 0 means pixel value 0 is black
  uint16_t codingVariant = 0;
  int32_t tier3Width = 3;  // bits of the tier-3 run escape literal
  int64_t fileSize = 0;
  bool zeroIsBlack() const { return polarity == 0; }
  bool pairFlags() const { return variantHasPairFlags(codingVariant); }
  bool lineEndRule() const { return variantAppliesLineEndRule(codingVariant); }
};

enum class IdentifyStatus { InFormat, NotThisFormat, CannotOpen };

struct Identification {
  IdentifyStatus status = IdentifyStatus::CannotOpen;
  FileSummary summary;  // filled for InFormat
  std::string reason;   // why not, for the other two
  int error = 0;        // for CannotOpen: the errno of the failed stat or open
};

// Opens the file through the host kernel, asks fltInfo, reads the header's switches and
// closes the file again.
Identification identify(const FilterModule& module, const std::string& path);

}  // namespace mirl

#endif  // MIRL_HOST_IDENTIFICATION_H
