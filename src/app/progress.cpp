/*
 * Draws a progress line that is rewritten in place and connects it to the callbacks of a user
 * report. Each finished item leads to Update, which limits the redraws, works out the rate and
 * formats the text; the end of a folder leads to Clear, which blanks the line.
 */
#include "app/progress.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/terminal.h"

namespace kvr::app {

std::string FormatProgress(std::string_view folder, std::uint32_t done, std::uint32_t total, double rate) {
  std::string line = fmt::format("{}: {}/{} items", folder, report::Grouped(done), report::Grouped(total));
  if (rate <= 0) return line;
  line += fmt::format(", {} items/s", report::Grouped(static_cast<std::uint64_t>(rate + 0.5)));
  // Rounds to whole seconds: 120 of 1204 items at 350 a second leave 1084 / 350 = 3.1, shown as
  // 0:03. The comparison keeps the unsigned subtraction from wrapping when done exceeds total.
  const std::uint64_t left = total > done ? static_cast<std::uint64_t>((total - done) / rate + 0.5) : 0;
  if (left >= 3600) {
    line += fmt::format(", ETA {}:{:02}:{:02}", left / 3600, left / 60 % 60, left % 60);
  } else {
    line += fmt::format(", ETA {}:{:02}", left / 60, left % 60);
  }
  return line;
}

ProgressLine::ProgressLine(std::function<void(std::string_view)> write,
                           std::function<Clock::time_point()> now, std::chrono::milliseconds interval)
    : write_(std::move(write)), now_(std::move(now)), interval_(interval) {}

void ProgressLine::Update(std::string_view folder, std::uint32_t done, std::uint32_t total) {
  const Clock::time_point now = now_();
  if (folder != folder_) {
    // Clear empties folder_, so it has to run before the new name is stored. It also resets
    // drawn_, which lets the first item of a folder draw at once.
    Clear();
    folder_ = folder;
    started_ = now;
  }
  if (drawn_ && now - *drawn_ < interval_ && done < total) return;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string line = FormatProgress(folder, done, total, rate);
  const std::size_t shown = line.size();
  // After a line of 40 characters, one of 35 gets 5 spaces, or the old tail would stay visible.
  if (shown < width_) line.append(width_ - shown, ' ');
  write_("\r" + line);
  width_ = shown;
  drawn_ = now;
}

void ProgressLine::Clear() {
  if (drawn_) write_("\r" + std::string(width_, ' ') + "\r");
  drawn_.reset();
  width_ = 0;
  folder_.clear();
}

void AttachTerminalProgress(report::UserReport& report) {
  if (!platform::StdoutIsTerminal()) return;
  // Both hooks hold the shared pointer, which keeps the line alive after this function returns.
  auto line = std::make_shared<ProgressLine>(
      [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      [] { return ProgressLine::Clock::now(); });
  report.on_item = [line](const report::FolderReport& f) { line->Update(f.path, f.Done(), f.items); };
  report.on_folder_end = [line](const report::FolderReport&) { line->Clear(); };
}

}  // namespace kvr::app
