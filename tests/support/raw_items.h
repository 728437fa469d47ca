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

// What makes up the bulk of a large contact, each written in lines folded
// at 75 octets as a server stores them:
//  - kFoldedText: an X-BLOB text property, which the conversions keep as it
//    is;
//  - kNote: one NOTE of text lines joined by "\N", which both conversions
//    rewrite as Base64 (ENCODING=B);
//  - kPhoto: an inline picture (PHOTO;ENCODING=b;TYPE=JPEG with Base64
//    text), which the conversions move out of the card into an attachment.
enum class LargeBulk { kFoldedText, kNote, kPhoto };

// A single-part vCard 3.0 contact item (text/x-vcard) of about `size` bytes
// whose bulk is `bulk`, with UID `uid`.
std::string LargeContact(std::size_t size, std::string_view uid, LargeBulk bulk = LargeBulk::kFoldedText);

}  // namespace kvr::testserver
