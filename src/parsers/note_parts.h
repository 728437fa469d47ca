// The form both source kinds' notes take on the target: a
// multipart/alternative message of a quoted-printable text part and a
// quoted-printable HTML part.
#pragma once

#include <string_view>

#include "common/error.h"
#include "mime/message.h"

namespace kvr::parsers {

// Gives `note` a fresh boundary (60 lower-case hex digits from the random
// generator), adds the matching "multipart/alternative" Content-Type to
// `header` and appends the text part and the HTML part, each with
// charset "utf-8", inline disposition and its content quoted-printable.
// Fails ("Failed to read random bytes for a boundary"), changing nothing,
// when the random generator cannot be seeded.
[[nodiscard]] Result<void> SetNoteParts(mime::Message& note, mime::HeaderMap& header, std::string_view text,
                                        std::string_view html);

}  // namespace kvr::parsers
