/*
 * Fills in what an output says about itself and prints it as text. The creation time is taken once
 * into a DocumentInfo, and both date forms are printed from such a time in UTC, so the machine's
 * time zone has no effect.
 */
#include "convert/document_info.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#ifndef MIRL_VERSION
#define MIRL_VERSION "0.0.0"
#endif

namespace mirl::tool {
namespace {

std::string formatUtc(std::time_t time, const char* format) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::time_t now() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    // The whole value must be a non-negative number in range; "12x" or "-1" falls back to the
    // clock.
    if (errno == 0 && *end == 0 && value >= 0) return static_cast<std::time_t>(value);
  }
  return std::time(nullptr);
}

}  // namespace

DocumentInfo documentInfoFor(const std::string& path) {
  DocumentInfo info;
  if (path != "-") info.documentName = std::filesystem::path(path).filename().string();
  info.created = now();
  return info;
}

std::string softwareName() {
  return std::string("mirl ") + MIRL_VERSION;
}

std::string tiffDateTime(std::time_t time) {
  return formatUtc(time, "%Y:%m:%d %H:%M:%S");
}

std::string pdfDate(std::time_t time) {
  return formatUtc(time, "D:%Y%m%d%H%M%SZ");
}

}  // namespace mirl::tool
