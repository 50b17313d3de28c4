#include "convert/bilevel_conversion.h"

#include <algorithm>
#include <cstring>

namespace mirl::tool {

BilevelRows::BilevelRows(std::unique_ptr<PageReader> page, const BilevelConversion& conversion)
    : page_(std::move(page)), conversion_(conversion) {
  if (page_->kind() == PixelKind::Bilevel) return;
  const auto width = static_cast<size_t>(page_->width());
  luminance_.resize(width);
  if (conversion_.method == BilevelConversion::Method::Dither) {
    error_.assign(width + 2, 0);
    nextError_.assign(width + 2, 0);
  }
}

void BilevelRows::next(uint8_t* blackBits) {
  if (page_->kind() == PixelKind::Bilevel) {
    page_->nextBits(blackBits);
    return;
  }
  page_->nextLuminance(luminance_.data());
  std::memset(blackBits, 0, (luminance_.size() + 7) / 8);
  if (conversion_.method == BilevelConversion::Method::Dither) {
    dither(blackBits);
  } else {
    threshold(blackBits);
  }
}

void BilevelRows::threshold(uint8_t* blackBits) {
  // Black when y / 255 < percent / 100.
  const int limit = conversion_.thresholdPercent * 255;
  for (size_t x = 0; x < luminance_.size(); ++x) {
    const uint8_t y = luminance_[x];
    sawShades_ |= y != 0 && y != 255;
    if (y * 100 < limit) blackBits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
}

void BilevelRows::dither(uint8_t* blackBits) {
  // Floyd-Steinberg, left to right: each pixel takes the error its neighbours passed on, is
  // set to black or white, whichever is nearer, and passes its own error on, 7/16 to the
  // right, 3/16, 5/16 and 1/16 to the row below (below left, below, below right). The
  // quarters are rounded down, the last share takes what is left, so that no error is lost.
  for (size_t x = 0; x < luminance_.size(); ++x) {
    const uint8_t y = luminance_[x];
    sawShades_ |= y != 0 && y != 255;
    const int32_t value = y * 16 + error_[x + 1];
    const bool black = value < 128 * 16;
    if (black) blackBits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    const int32_t e = value - (black ? 0 : 255 * 16);
    const int32_t right = e * 7 / 16, belowLeft = e * 3 / 16, below = e * 5 / 16;
    error_[x + 2] += right;
    nextError_[x] += belowLeft;
    nextError_[x + 1] += below;
    nextError_[x + 2] += e - right - belowLeft - below;
  }
  error_.swap(nextError_);
  std::fill(nextError_.begin(), nextError_.end(), 0);
}

}  // namespace mirl::tool
