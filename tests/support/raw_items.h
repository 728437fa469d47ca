// Looking into raw messages and transcripts in tests: what landed on a
// target, what its source-reference header says, which lines mention what.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::testserver {

// The body of a raw message (after the first empty line), or "" when it has
// none.
std::string BodyOf(std::string_view raw);
// MD5 of `bytes` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);
// The value of the source-reference header of a raw message, or "".
std::string SourceRef(std::string_view raw);
// The lines of `text` (without CR) that contain `needle`.
std::vector<std::string> Lines(const std::string& text, std::string_view needle);

// A contact item of about `size` bytes whose bulk is a property of text in
// folded lines that the conversions keep (a photo would be moved or
// dropped), with UID `uid`.
std::string LargeContact(std::size_t size, std::string_view uid);

}  // namespace kvr::testserver
