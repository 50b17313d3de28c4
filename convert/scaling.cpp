#include "convert/scaling.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "convert/mirl_scaling.h"

namespace mirl::tool {

std::vector<Span> evenSpans(int32_t from, int32_t length, int32_t count) {
  std::vector<Span> spans(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i) {
    spans[i].start = from + static_cast<int32_t>(int64_t{i} * length / count);
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t next = i + 1 < count ? spans[i + 1].start : from + length;
    spans[i].end = std::max(next, spans[i].start + 1);
  }
  return spans;
}

std::vector<Span> blockSpans(int32_t length, int32_t factor) {
  std::vector<Span> spans;
  spans.reserve(static_cast<size_t>((int64_t{length} + factor - 1) / factor));
  for (int64_t at = 0; at < length; at += factor) {
    spans.push_back(
        {static_cast<int32_t>(at), static_cast<int32_t>(std::min<int64_t>(at + factor, length))});
  }
  return spans;
}

namespace {

// Counts of set bits without the processor's own instruction, which the baseline x86-64 that
// packages are built for lacks (the compiler's builtin then calls a slow library routine).
constexpr auto kByteOnes = [] {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>((b & 1) + table[b >> 1]);
  return table;
}();

inline uint64_t wordOnes(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

}  // namespace

uint64_t countOnes(const uint8_t* row, int32_t from, int32_t to) {
  // A span inside one byte (every span of a reduction by 8 or less): one masked count.
  if (to - from <= 8 && to > from && (from >> 3) == ((to - 1) >> 3)) {
    const unsigned bits = (unsigned{row[from >> 3]} << (from & 7)) & 0xFFu;
    return kByteOnes[bits >> (8 - (to - from))];
  }
  uint64_t n = 0;
  for (; from < to && (from & 7) != 0; ++from) n += (row[from >> 3] >> (7 - (from & 7))) & 1;
  for (; from + 64 <= to; from += 64) {
    uint64_t word;
    std::memcpy(&word, row + (from >> 3), sizeof word);
    n += wordOnes(word);
  }
  for (; from + 8 <= to; from += 8) n += kByteOnes[row[from >> 3]];
  for (; from < to; ++from) n += (row[from >> 3] >> (7 - (from & 7))) & 1;
  return n;
}

BoxScaler::BoxScaler(std::vector<Span> columns, std::vector<Span> rows, Emit emit)
    : columns_(std::move(columns)),
      rows_(std::move(rows)),
      emit_(std::move(emit)),
      ones_(columns_.size(), 0) {
  // Columns of whole bytes, all as wide but the last (a reduction by a multiple of 8, or
  // tiles at such scales): counted a byte at a time.
  if (columns_.size() >= 2) {
    const int32_t width = columns_[0].end - columns_[0].start;
    bool whole = width % 8 == 0;
    for (size_t c = 0; whole && c + 1 < columns_.size(); ++c) {
      whole = columns_[c].start % 8 == 0 && columns_[c].end - columns_[c].start == width;
    }
    if (whole) wholeBytes_ = width / 8;
  }
}

void BoxScaler::restart() {
  std::fill(ones_.begin(), ones_.end(), 0);
  next_ = 0;
}

bool BoxScaler::take(int32_t y) {
  if (finished()) return false;
  // Spans never go back, so a row past the current span moves on without being counted
  // only when rows were skipped; the counts gathered are then given as they are.
  while (!finished() && y >= rows_[next_].end) {
    emit_(next_, ones_.data());
    std::fill(ones_.begin(), ones_.end(), 0);
    ++next_;
  }
  return !finished() && y >= rows_[next_].start;
}

void BoxScaler::finishRow(int32_t y) {
  if (y + 1 != rows_[next_].end) return;
  const Span done = rows_[next_];
  emit_(next_, ones_.data());
  ++next_;
  // Upscaled rows repeat the same source span.
  while (!finished() && rows_[next_].start == done.start && rows_[next_].end == done.end) {
    emit_(next_, ones_.data());
    ++next_;
  }
  std::fill(ones_.begin(), ones_.end(), 0);
}

void BoxScaler::addBits(const uint8_t* row, int32_t y) {
  if (!take(y)) return;
  if (wholeBytes_ > 0) {
    const size_t last = columns_.size() - 1;
    for (size_t c = 0; c < last; ++c) {
      const uint8_t* bytes = row + (columns_[c].start >> 3);
      uint64_t n = 0;
      for (int32_t k = 0; k < wholeBytes_; ++k) n += kByteOnes[bytes[k]];
      ones_[c] += n;
    }
    ones_[last] += countOnes(row, columns_[last].start, columns_[last].end);
    finishRow(y);
    return;
  }
  for (size_t c = 0; c < columns_.size(); ++c) {
    ones_[c] += countOnes(row, columns_[c].start, columns_[c].end);
  }
  finishRow(y);
}

}  // namespace mirl::tool

// ---- The C face ------------------------------------------------------------------------------

struct MirlScaler {
  MirlScaler(int32_t width, int32_t height, int32_t outWidth, int32_t outHeight,
             MirlScaledRowFunction emit, void* user)
      : scaler(mirl::tool::evenSpans(0, width, outWidth),
               mirl::tool::evenSpans(0, height, outHeight),
               [this](int32_t outRow, const uint64_t* ones) { give(outRow, ones); }),
        emit(emit),
        user(user) {}
  void give(int32_t outRow, const uint64_t* ones) {
    const auto height = static_cast<uint64_t>(rows[outRow].end - rows[outRow].start);
    for (size_t c = 0; c < widths.size(); ++c) area[c] = widths[c] * height;
    emit(user, outRow, ones, area.data());
  }
  mirl::tool::BoxScaler scaler;
  MirlScaledRowFunction emit;
  void* user;
  std::vector<uint64_t> area;  // of the boxes of the output row being given
  std::vector<uint64_t> widths;
  std::vector<mirl::tool::Span> rows;
  int32_t last = -1;
};

extern "C" {

MirlScaler* mirlScalerNew(int32_t width, int32_t height, int32_t outWidth, int32_t outHeight,
                          MirlScaledRowFunction emit, void* user) {
  if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0 || emit == nullptr) {
    return nullptr;
  }
  try {
    auto* s = new MirlScaler(width, height, outWidth, outHeight, emit, user);
    for (const mirl::tool::Span& c : mirl::tool::evenSpans(0, width, outWidth)) {
      s->widths.push_back(static_cast<uint64_t>(c.end - c.start));
    }
    s->rows = mirl::tool::evenSpans(0, height, outHeight);
    s->area.assign(s->widths.size(), 0);
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void mirlScalerFree(MirlScaler* scaler) {
  delete scaler;
}

void mirlScalerAddRow(MirlScaler* s, const uint8_t* pixels, int32_t index) {
  if (index <= s->last) s->scaler.restart();
  s->last = index;
  s->scaler.addBits(pixels, index);
}

int32_t mirlScalerRowsWithin(const MirlScaler* s, int32_t rows) {
  int32_t n = 0;
  while (n < static_cast<int32_t>(s->rows.size()) && s->rows[static_cast<size_t>(n)].end <= rows)
    ++n;
  return n;
}

}  // extern "C"
