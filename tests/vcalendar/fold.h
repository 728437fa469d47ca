// Folding as calendar writers do it, for feeding the reader folded text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::vcalendar::testing {

// `line` folded after every `width` bytes; the folds take a tab and a space
// in turn (Outlook and Exchange fold with a tab, most others with a space).
inline std::string Fold(std::string_view line, size_t width) {
  std::string out;
  bool tab = true;
  for (size_t i = 0; i < line.size(); i += width) {
    if (i) {
      out += tab ? "\r\n\t" : "\r\n ";
      tab = !tab;
    }
    out += line.substr(i, width);
  }
  return out;
}

// The lines, each folded after every `width` bytes, each ended by CR LF.
inline std::string FoldAll(const std::vector<std::string>& lines, size_t width) {
  std::string text;
  for (const std::string& l : lines) text += Fold(l, width) + "\r\n";
  return text;
}

}  // namespace kvr::vcalendar::testing
