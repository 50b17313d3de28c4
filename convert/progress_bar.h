// The progress bar of a batch on standard error: files done of the total, the rate and the time
// left, redrawn in place. Callers serialise draw and clear with their other messages.
#ifndef MIRL_CONVERT_PROGRESS_BAR_H
#define MIRL_CONVERT_PROGRESS_BAR_H

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace mirl::tool {

class ProgressBar {
 public:
  ProgressBar(bool enabled, size_t total) : enabled_(enabled), total_(total) {}

  void draw(size_t done) {
    if (!enabled_) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    constexpr int kWidth = 30;
    int filled = total_ == 0 ? kWidth : static_cast<int>(kWidth * done / total_);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    char left[32] = "--:--";
    if (rate > 0 && done < total_) {
      auto secondsLeft = std::lround(static_cast<double>(total_ - done) / rate);
      std::snprintf(left, sizeof left, "%ld:%02ld", secondsLeft / 60, secondsLeft % 60);
    } else if (done == total_) {
      std::snprintf(left, sizeof left, "0:00");
    }
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files  %.1f files/s  %s left", bar.c_str(), done,
                 total_, rate, left);
    std::fflush(stderr);
    shown_ = true;
  }
  // Clears the bar's line so that a message can be printed; the next draw puts it back.
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  size_t total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_PROGRESS_BAR_H
