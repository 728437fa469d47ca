// RFC 5322 header reader: the header block of an item or of a body part.
#include <string>
#include <string_view>

#include "mime/mime.h"
#include "mime/text.h"

namespace kvr::mime {

using internal::IsWsp;
using internal::Quote;

Result<ParsedHeader> ReadHeader(std::string_view data) {
  ParsedHeader out;
  // The field being read: its name and its unfolded value so far. Fields
  // with an empty name are read (with their continuations) and dropped.
  std::string name;
  std::string value;
  bool have_field = false;
  auto flush = [&] {
    if (have_field && !name.empty()) out.header.Add(name, std::string(common::Trim(value, common::kBlanks)));
    have_field = false;
  };

  std::size_t pos = 0;
  bool first_line = true;
  while (true) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      // The data ends before the empty line that ends the header.
      return Fail("malformed MIME header: unexpected end of data before the empty line");
    }
    std::string_view line = data.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;

    if (line.empty()) {
      flush();
      out.body_offset = pos;
      return out;
    }
    if (IsWsp(line.front())) {
      if (first_line) return Fail("malformed MIME header initial line: " + Quote(line));
      value.push_back(' ');
      value.append(common::Trim(line, common::kBlanks));
      continue;
    }
    first_line = false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("malformed MIME header line: " + Quote(line));
    flush();
    name.assign(common::TrimRight(line.substr(0, colon), " "));
    value.assign(common::Trim(line.substr(colon + 1), common::kBlanks));
    have_field = true;
  }
}

}  // namespace kvr::mime
