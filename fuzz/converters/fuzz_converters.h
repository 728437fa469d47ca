// The body shared by the two converter fuzz targets: one input is one stored
// item, converted as a contact, an event, a task and a note. Besides "no
// crash, no sanitizer report" it checks what must hold for every item:
//  - the UID is handed back, with or without an error;
//  - a converted item keeps the source's hash;
//  - a converted vCard reads again;
//  - a quoted-printable calendar written by the event conversion decodes.
// No conversion raises a failure: every fault of one item is an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "parsers/parser.h"
#include "parsers/vcard_steps.h"
#include "tools/tools.h"

namespace kvr::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Log lines and the calendar reader's reports go nowhere useful here.
inline void QuietLogs() {
  char dir[] = "/tmp/kvr-fuzz-logs-XXXXXX";
  if (::mkdtemp(dir)) logger::Initialize(dir, false);
  logger::SetBackgroundRun(true);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// `contact`: the entity comes from the contact conversion (a vCard it wrote
// must read again); `reencoded`: from the Kerio event conversion, the only
// one that writes quoted-printable (a body it marks so must decode).
inline void CheckEntity(const mime::Message& entity, bool contact, bool reencoded) {
  std::string body = entity.body;
  if (reencoded && entity.header.Get("Content-Transfer-Encoding") == "quoted-printable") {
    auto plain = tools::DecodeQuotedPrintable(body);
    Check(plain.has_value());
    body = *plain;
  }
  if (contact && body.starts_with("BEGIN:VCARD")) {
    auto again = parsers::DecodeVCard(body);
    // A grouped VERSION 2.x line makes the card go through the 2.1 rewrite
    // again, which may find no escape character; that is defined.
    Check(again.has_value() || again.error().message == "Failed to find a suitable escape character");
  }
}

// A Kerio conversion edits one part of a multipart item and keeps every
// other part as it came, a second (unread) vCard or a broken calendar
// included; only what the conversion wrote has to read again.
inline bool PassedThrough(const mime::Message& source, size_t index, const mime::Message& part) {
  return source.IsMultipart() && index < source.parts.size() && source.parts[index].body == part.body;
}

// `encodes_events`: the parser's event conversion re-encodes quoted-printable
// calendars (Kerio); the other leaves them as they came.
inline void Run(const parsers::Parser& parser, bool encodes_events, const std::uint8_t* data,
                std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  constexpr std::uint32_t kUid = 17;
  const parsers::FetchedItem item{kUid, raw};
  const mime::Decoded source = mime::DecodeResponse(raw, kUid);
  using Conversion = mime::Decoded (parsers::Parser::*)(const parsers::FetchedItem&) const;
  const Conversion conversions[] = {&parsers::Parser::ParseContact, &parsers::Parser::ParseEvent,
                                    &parsers::Parser::ParseTask, &parsers::Parser::ParseNote};
  for (Conversion convert : conversions) {
    mime::Decoded got = (parser.*convert)(item);
    Check(got.message.uid == kUid);
    if (got.error) continue;
    Check(!source.error && got.message.hash == source.message.hash);
    const bool contact = convert == conversions[0];
    const bool reencoded = encodes_events && convert == conversions[1];
    if (got.message.IsMultipart()) {
      for (size_t i = 0; i < got.message.parts.size(); ++i) {
        const mime::Message& part = got.message.parts[i];
        if (!PassedThrough(source.message, i, part)) CheckEntity(part, contact, reencoded);
      }
    } else {
      CheckEntity(got.message, contact, reencoded);
    }
    (void)got.message.GetMessage();
  }
}

}  // namespace kvr::fuzz
