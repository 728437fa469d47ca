/*
 * Builds the result in one pass, so inserted text is not searched again.
 */
#include "tools/tools.h"

namespace kvr::tools {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  // A match moves start past 0, as from is not empty here.
  if (start == 0) return;
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

}  // namespace kvr::tools
