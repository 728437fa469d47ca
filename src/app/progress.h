// The live progress line of a folder on a terminal: items done of total,
// items per second and the time left, redrawn in place ("\r") at most every
// kRedrawInterval and wiped when the folder ends. It is written to the
// terminal only, never through the logger, so no log file ever holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/report.h"

namespace kvr::app {

inline constexpr std::chrono::milliseconds kRedrawInterval{250};

// "Contacts: 120/1,204 items, 350 items/s, ETA 0:03". The rate and the ETA
// are left out until a rate is known (`rate` <= 0).
std::string FormatProgress(std::string_view folder, std::uint32_t done, std::uint32_t total, double rate);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // `write` puts text on the terminal; `now` is the clock (injected for
  // tests).
  ProgressLine(std::function<void(std::string_view)> write, std::function<Clock::time_point()> now,
               std::chrono::milliseconds interval = kRedrawInterval);

  // One more item of `folder` is done. Redraws when the folder is new, at
  // its last item, or when `interval` has passed since the last redraw.
  void Update(std::string_view folder, std::uint32_t done, std::uint32_t total);
  // Wipes the line (when one is shown) and forgets the folder.
  void Clear();

 private:
  std::function<void(std::string_view)> write_;
  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds interval_;
  std::string folder_;
  Clock::time_point started_{};
  std::optional<Clock::time_point> drawn_;
  std::size_t width_ = 0;  // of the line on screen, to blank what a shorter one leaves
};

// Sets `report`'s item and folder-end hooks to draw a ProgressLine on
// standard output, when standard output is a terminal; otherwise leaves
// the report alone.
void AttachTerminalProgress(report::UserReport& report);

}  // namespace kvr::app
