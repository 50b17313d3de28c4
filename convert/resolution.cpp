/*
 * Reads a resolution strictly: each number must use up its whole text, and one bad half refuses
 * both.
 */
#include "convert/resolution.h"

#include <charconv>
#include <cmath>

namespace mirl::tool {
namespace {

constexpr double kMaxDpi = 100000;

std::optional<double> parseDpi(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads inf and nan, and nan would slip past both comparisons.
  if (!std::isfinite(value) || value <= 0 || value > kMaxDpi) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Resolution> parseResolution(std::string_view text) {
  // 300 has no cross and serves both ways; 204x98 splits at 3; 300x leaves an empty second half
  // and is refused.
  const size_t cross = text.find_first_of("xX");
  std::optional<double> x = parseDpi(text.substr(0, cross));
  std::optional<double> y = cross == std::string_view::npos ? x : parseDpi(text.substr(cross + 1));
  if (!x || !y) return std::nullopt;
  return Resolution{*x, *y};
}

}  // namespace mirl::tool
