// The converter corpus: items as each source kind stores them, each with its
// expected conversion (tests/data/converters/<source>/<type>/NAME.eml and
// NAME.expected). The expected text is a canonical description of the
// returned message (see Describe), exact wherever the conversion fixes the
// bytes; what is free (the order of header fields and of vCard properties)
// is put in a fixed order, and what is random or time-dependent (new
// boundaries, REV, inserted UIDs) is checked here and replaced by a
// placeholder.
//
// Set KVR_UPDATE_CORPUS=1 to rewrite the .expected files from the current
// output (then review every change before committing it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "support.h"
#include "tools/tools.h"
#include "vcalendar/vcalendar.h"

namespace kvr::parsers {

using mime::Decoded;
using mime::DecodeResponse;
using mime::HeaderMap;
using mime::Message;
namespace {

constexpr std::uint32_t kUid = 4242;
constexpr std::string_view kUser = "corpus-user@example.com";

struct CorpusItem {
  std::string source;  // "kerio" or "communigate"
  std::string type;    // "contact", "event", "task" or "note"
  std::string path;    // the .eml file
  friend void PrintTo(const CorpusItem& c, std::ostream* os) { *os << c.path; }
};

std::vector<CorpusItem> Items() {
  std::vector<CorpusItem> items;
  for (std::string source : {"kerio", "communigate"}) {
    for (std::string type : {"contact", "event", "task", "note"}) {
      for (auto& path : test::ListFiles(test::DataDir() + "/" + source + "/" + type, ".eml")) {
        items.push_back({source, type, path});
      }
    }
  }
  return items;
}

Decoded Convert(const Parser& parser, std::string_view type, const FetchedItem& item) {
  if (type == "contact") return parser.ParseContact(item);
  if (type == "event") return parser.ParseEvent(item);
  if (type == "task") return parser.ParseTask(item);
  return parser.ParseNote(item);
}

std::vector<std::string> SplitCrlf(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find("\r\n", start)) != std::string_view::npos; start = pos + 2) {
    out.emplace_back(s.substr(start, pos - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Bytes as "| " lines split at CR LF; a lone CR or LF shows as <CR> / <LF>
// and other control bytes as <xNN>, so the expected files stay plain text.
void AppendBody(std::string& out, std::string_view body) {
  for (const std::string& line : SplitCrlf(body)) {
    out += "| ";
    for (unsigned char c : line) {
      if (c == '\r') {
        out += "<CR>";
      } else if (c == '\n') {
        out += "<LF>";
      } else if (c < 0x20 && c != '\t') {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<x%02X>", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\n";
  }
}

// Property lines of a written vCard come in no fixed order: they are sorted
// here, after BEGIN and VERSION and before the group member lines and END.
std::string CanonicalCard(std::string_view text) {
  std::vector<std::string> lines = SplitCrlf(text);
  size_t head = 0;
  while (head < lines.size() && head < 2 &&
         (lines[head] == "BEGIN:VCARD" || lines[head].starts_with("VERSION:"))) {
    ++head;
  }
  size_t tail = lines.size();
  while (tail > head && (lines[tail - 1].empty() || lines[tail - 1] == "END:VCARD" ||
                         lines[tail - 1].starts_with("X-ZYK-GROUP_MEMBER"))) {
    --tail;
  }
  std::sort(lines.begin() + head, lines.begin() + tail);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

struct Placeholders {
  std::string new_boundary;           // replaced by <boundary> in header values
  std::chrono::sys_seconds from, to;  // REV must lie in this interval
  std::string source_bytes;           // a UID found here was not inserted
};

// Replaces REV values (checked against the conversion time) and inserted
// UUIDs (checked for their form) by placeholders.
std::string Stabilise(std::string text, const Placeholders& p) {
  static const std::regex rev("(^|\r\n)REV:(\\d{8}T\\d{6}Z)");
  std::smatch m;
  std::string out;
  auto begin = text.cbegin();
  while (std::regex_search(begin, text.cend(), m, rev)) {
    std::string value = m[2];
    auto when = vcard::ParseRevision(value);
    EXPECT_TRUE(when.has_value()) << value;
    if (when) {
      EXPECT_TRUE(*when >= p.from && *when <= p.to) << "REV " << value << " is not now";
    }
    out.append(begin, m[0].first);
    out += m[1].str() + "REV:<now>";
    begin = m[0].second;
  }
  out.append(begin, text.cend());

  static const std::regex uid(
      "(^|\r\n)UID:([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})(\r\n|$)");
  if (std::regex_search(out, m, uid) && p.source_bytes.find(m[2].str()) == std::string::npos) {
    out = m.prefix().str() + m[1].str() + "UID:<uuid>" + m[3].str() + m.suffix().str();
  }
  return out;
}

void AppendHeader(std::string& out, const HeaderMap& header, const Placeholders& p, std::string_view indent) {
  std::vector<const HeaderMap::Field*> fields;
  for (const auto& f : header) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* f : fields) {
    for (std::string value : f->values) {
      if (!p.new_boundary.empty()) {
        for (size_t pos; (pos = value.find(p.new_boundary)) != std::string::npos;) {
          value.replace(pos, p.new_boundary.size(), "<boundary>");
        }
      }
      out += std::string(indent) + f->name + ": " + value + "\n";
    }
  }
}

void AppendContent(std::string& out, std::string body, const Placeholders& p) {
  if (body.starts_with("BEGIN:VCARD")) body = CanonicalCard(body);
  AppendBody(out, Stabilise(std::move(body), p));
}

std::string Describe(const Message& m, const Message& source, const Placeholders& p) {
  std::string out = "header:\n";
  AppendHeader(out, m.header, p, "  ");
  if (m.IsMultipart()) {
    if (m.boundary == source.boundary) {
      out += "boundary: as the source\n";
    } else if (std::regex_match(m.boundary, std::regex("[0-9a-f]{60}"))) {
      out += "boundary: new, 60 hex digits\n";
    } else if (std::regex_match(m.boundary, std::regex("===zykora=[0-9a-f]{49}=zykora==="))) {
      out += "boundary: new, generated\n";
    } else {
      out += "boundary: " + m.boundary + "\n";
    }
    for (size_t i = 0; i < m.parts.size(); ++i) {
      out += "part " + std::to_string(i + 1) + ":\n";
      AppendHeader(out, m.parts[i].header, p, "  ");
      AppendContent(out, m.parts[i].body, p);
    }
  } else {
    out += "body:\n";
    AppendContent(out, m.body, p);
  }
  return out;
}

// The vCard or calendar texts of a converted item, for re-reading.
std::vector<std::string> Payloads(const Message& m) {
  std::vector<std::string> out;
  auto add = [&](const Message& entity) {
    std::string body = entity.body;
    if (entity.header.Get("Content-Transfer-Encoding") == "quoted-printable") {
      auto plain = tools::DecodeQuotedPrintable(body);
      EXPECT_TRUE(plain.has_value()) << "re-encoded part does not decode";
      if (plain) body = *plain;
    }
    if (body.starts_with("BEGIN:")) out.push_back(body);
  };
  if (m.IsMultipart()) {
    for (const auto& part : m.parts) add(part);
  } else {
    add(m);
  }
  return out;
}

// A converted vCard must read again; a converted calendar must read back
// into the same text (every line parses, nothing is folded).
void ExpectReadable(const Message& m) {
  for (const std::string& text : Payloads(m)) {
    if (text.starts_with("BEGIN:VCARD")) {
      auto card = DecodeVCard(text);
      EXPECT_TRUE(card.has_value()) << (card ? "" : card.error().message) << "\n" << text;
    } else {
      EXPECT_EQ(vcalendar::NewVCalendar(text).String(), text);
      EXPECT_FALSE(text.ends_with("\r\n"));
    }
  }
}

class CorpusTest : public ::testing::TestWithParam<CorpusItem> {};

TEST_P(CorpusTest, ConvertsToExpected) {
  const CorpusItem& c = GetParam();
  const std::string raw = test::ReadFile(c.path);
  const FetchedItem item{kUid, raw};
  const Decoded source = DecodeResponse(raw, kUid);

  Placeholders p;
  p.source_bytes = raw;
  p.from = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Decoded got = c.source == "kerio" ? Convert(Kerio(std::string(kUser)), c.type, item)
                                    : Convert(Communigate(std::string(kUser)), c.type, item);
  p.to = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  std::string description;
  if (got.error) {
    description = "error: " + got.error->message + "\n";
    EXPECT_EQ(got.message.uid, kUid);
    if (source.error && (c.type == "contact" || c.type == "note")) {
      // Only the UID comes back when the item cannot be decoded.
      Message uid_only;
      uid_only.uid = kUid;
      EXPECT_EQ(got.message, uid_only);
    } else {
      EXPECT_EQ(got.message, source.message);
    }
  } else {
    ASSERT_FALSE(source.error);
    EXPECT_EQ(got.message.uid, source.message.uid);
    EXPECT_EQ(got.message.hash, source.message.hash);
    EXPECT_EQ(got.message.date, source.message.date);
    if (got.message.boundary != source.message.boundary) p.new_boundary = got.message.boundary;
    description = Describe(got.message, source.message, p);
    ExpectReadable(got.message);
  }

  std::string expected_path = c.path.substr(0, c.path.size() - 4) + ".expected";
  if (std::getenv("KVR_UPDATE_CORPUS")) {
    std::ofstream(expected_path, std::ios::binary) << description;
    return;
  }
  EXPECT_EQ(description, test::ReadFile(expected_path)) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Items, CorpusTest, ::testing::ValuesIn(Items()),
                         [](const ::testing::TestParamInfo<CorpusItem>& info) {
                           std::string path = info.param.path;
                           std::string name = info.param.source + "_" + info.param.type + "_" +
                                              path.substr(path.rfind('/') + 1);
                           name.resize(name.size() - 4);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kvr::parsers
