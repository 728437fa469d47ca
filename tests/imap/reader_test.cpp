/*
 * Checks a streaming reader that turns server bytes into Response values, and the parsing and
 * printing helpers around it. Feed hands the reader bytes, then Next is called until it gives an
 * empty optional; a failure comes back as an error in place of that optional. One table of wire
 * texts and expected responses runs through two tests that cut the input differently, and a second
 * table holds inputs that must fail. The remaining tests cover size limits, FETCH views and
 * writing values back as text.
 */
#include "imap/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::imap {
namespace {

using T = Response::Type;

// These short builders state the kind of value as well as its text, so a table row can say that
// "/" arrived quoted while Contacts arrived as an atom.
Value A(std::string s) { return Value::Atom(std::move(s)); }
Value Q(std::string s) { return Value::Quoted(std::move(s)); }
Value L(std::string s) { return Value::Literal(std::move(s)); }
Value N(std::uint64_t n) { return Value::Number(n); }
Value Nil() { return Value::Nil(); }
Value List(std::vector<Value> v) { return Value::List(std::move(v)); }

// The number is the one in front of the label, as in "* 23 EXISTS". A number after the label
// belongs in fields, so "* SEARCH 4 17" has two fields and no number.
Response Untagged(std::string label, std::vector<Value> fields, std::optional<std::uint64_t> number = {}) {
  Response r;
  r.type = T::kUntagged;
  r.label = std::move(label);
  r.fields = std::move(fields);
  r.number = number;
  return r;
}

// Serves tagged and untagged status lines alike; an untagged one passes an empty tag. Arguments
// inside the brackets go to code_args and leave fields empty, and text is what follows the closing
// bracket.
Response Status(T type, std::string tag, std::string label, std::string code, std::vector<Value> args,
                std::string text) {
  Response r;
  r.type = type;
  r.tag = std::move(tag);
  r.label = std::move(label);
  r.code = std::move(code);
  r.code_args = std::move(args);
  r.text = std::move(text);
  return r;
}

struct Case {
  std::string name;
  std::string wire;
  Response want;
};

// Each wire text must hold exactly one complete response, because the tests check that nothing
// comes out before its last byte and nothing after it. Text containing a NUL needs an explicit
// length: the FETCH row passes 41, made of 30 bytes up to the first line end, 8 literal bytes and
// 3 closing bytes. Without it the string would stop at the NUL.
std::vector<Case> Cases() {
  Response cont;
  cont.type = T::kContinuation;
  cont.text = "Ready for literal";
  // A lone + with no blank or text is still a continuation, with empty text.
  Response bare_cont;
  bare_cont.type = T::kContinuation;
  return {
      {"greeting_with_capability", "* OK [CAPABILITY IMAP4rev1 LITERAL+ ID STARTTLS] Dovecot ready.\r\n",
       Status(T::kUntagged, "", "OK", "CAPABILITY", {A("IMAP4rev1"), A("LITERAL+"), A("ID"), A("STARTTLS")},
              "Dovecot ready.")},
      {"tagged_ok_code_number", "A7 OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       Status(T::kTagged, "A7", "OK", "UIDVALIDITY", {N(3857529045)}, "UIDs valid")},
      {"tagged_no_lowercase_label", "a1 no [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       Status(T::kTagged, "a1", "NO", "AUTHENTICATIONFAILED", {}, "Authentication failed.")},
      {"status_text_not_tokenised", "A2 BAD Error in IMAP command: \"unbalanced ( {5}x\r\n",
       Status(T::kTagged, "A2", "BAD", "", {}, "Error in IMAP command: \"unbalanced ( {5}x")},
      {"code_with_free_text", "* NO [ALERT] disk \"full\r\n",
       Status(T::kUntagged, "", "NO", "ALERT", {}, "disk \"full")},
      {"code_args_not_values_skipped", "* OK [BADCHARSET x\"y] text\r\n",
       Status(T::kUntagged, "", "OK", "BADCHARSET", {}, "text")},
      {"permanentflags_list", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       Status(T::kUntagged, "", "OK", "PERMANENTFLAGS", {List({A("\\Deleted"), A("\\Seen"), A("\\*")})},
              "Limited")},
      {"bye_without_text", "* BYE\r\n", Status(T::kUntagged, "", "BYE", "", {}, "")},
      {"continuation", "+ Ready for literal\r\n", cont},
      {"continuation_bare", "+\r\n", bare_cont},
      {"exists", "* 23 EXISTS\r\n", Untagged("EXISTS", {}, 23)},
      {"capability", "* CAPABILITY IMAP4rev1 AUTH=PLAIN LOGINDISABLED\r\n",
       Untagged("CAPABILITY", {A("IMAP4rev1"), A("AUTH=PLAIN"), A("LOGINDISABLED")})},
      {"list_quoted_and_nil_delim", "* LIST (\\HasNoChildren \\Keriocalendar) NIL \"Cal \\\"x\\\\\"\r\n",
       Untagged("LIST", {List({A("\\HasNoChildren"), A("\\Keriocalendar")}), Nil(), Q("Cal \"x\\")})},
      {"list_class_sublist", "* LIST (\\HasNoChildren (\"IPF.Contact\") (IPF.Task)) \"/\" Contacts\r\n",
       Untagged("LIST", {List({A("\\HasNoChildren"), List({Q("IPF.Contact")}), List({A("IPF.Task")})}),
                         Q("/"), A("Contacts")})},
      {"zyklist_fifth_element", "* LIST () \"/\" \"&AMk-v&AOk-nements\" (FUID 5 FUSERID 12 FTYPE EVENTS)\r\n",
       Untagged("LIST", {List({}), Q("/"), Q("&AMk-v&AOk-nements"),
                         List({A("FUID"), N(5), A("FUSERID"), N(12), A("FTYPE"), A("EVENTS")})})},
      {"id_nil", "* ID NIL\r\n", Untagged("ID", {Nil()})},
      {"id_nil_any_case", "* ID nil\r\n", Untagged("ID", {Nil()})},
      {"id_list", "* ID (\"name\" \"Kerio Connect\" \"version\" \"9.2.4\")\r\n",
       Untagged("ID", {List({Q("name"), Q("Kerio Connect"), Q("version"), Q("9.2.4")})})},
      {"search_empty", "* SEARCH\r\n", Untagged("SEARCH", {})},
      {"search_trailing_blank", "* SEARCH 4 17 \r\n", Untagged("SEARCH", {N(4), N(17)})},
      {"fetch_literal_with_crlf_and_nul",
       std::string("* 1 FETCH (UID 42 BODY[] {8}\r\na\r\nb\0c\r\n)\r\n", 41),
       Untagged("FETCH", {List({A("UID"), N(42), A("BODY[]"), L(std::string("a\r\nb\0c\r\n", 8))})}, 1)},
      {"fetch_flags_only", "* 3 FETCH (FLAGS (\\Seen \\Deleted) UID 9)\r\n",
       Untagged("FETCH", {List({A("FLAGS"), List({A("\\Seen"), A("\\Deleted")}), A("UID"), N(9)})}, 3)},
      {"fetch_section_with_blanks", "* 2 FETCH (BODY[HEADER.FIELDS (DATE FROM)]<0> \"x\" BODY[] NIL)\r\n",
       Untagged("FETCH", {List({A("BODY[HEADER.FIELDS (DATE FROM)]<0>"), Q("x"), A("BODY[]"), Nil()})}, 2)},
      {"empty_literal_and_literal_plus", "* 4 FETCH (BODY[] {0+}\r\n)\r\n",
       Untagged("FETCH", {List({A("BODY[]"), L("")})}, 4)},
      {"two_literals_in_one_response", "* ID ({4}\r\nname {2}\r\nXY)\r\n",
       Untagged("ID", {List({L("name"), L("XY")})})},
      {"bare_lf_line_end", "* 5 RECENT\n", Untagged("RECENT", {}, 5)},
      {"number_max_uint64", "* X 18446744073709551615\r\n", Untagged("X", {N(18446744073709551615ull)})},
      {"eight_bit_quoted", "* LIST () \"/\" \"K\xc3\xa4se\"\r\n",
       Untagged("LIST", {List({}), Q("/"), Q("K\xc3\xa4se")})},
  };
}

// GoogleTest finds this overload by argument type and uses it to show the parameter, so a failure
// names the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReaderTable : public ::testing::TestWithParam<Case> {};

// Cutting at each position puts the break inside quotes, literal sizes, literal bytes and between
// CR and LF. The result must not depend on where the input was cut.
TEST_P(ReaderTable, ParsesWholeAndSplitAtEveryByte) {
  const Case& c = GetParam();
  {
    ResponseReader r;
    r.Feed(c.wire);
    auto got = r.Next();
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
    // With the input used up, Next must report that it needs more bytes, which is a value holding
    // an empty optional and not an error.
    auto none = r.Next();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  // The range includes both ends: at 0 the first Feed is empty, and at the full size the first
  // Next must already deliver the response.
  for (std::size_t split = 0; split <= c.wire.size(); ++split) {
    ResponseReader r;
    r.Feed(c.wire.substr(0, split));
    auto first = r.Next();
    ASSERT_TRUE(first.has_value()) << "split " << split << ": " << first.error();
    if (split < c.wire.size()) {
      ASSERT_FALSE(first->has_value()) << "complete response before all bytes, split " << split;
      r.Feed(c.wire.substr(split));
      first = r.Next();
      ASSERT_TRUE(first.has_value()) << first.error();
    }
    ASSERT_TRUE(first->has_value()) << "split " << split;
    EXPECT_EQ(**first, c.want) << "split " << split;
  }
}

TEST_P(ReaderTable, ByteByByteInAStreamOfResponses) {
  const Case& c = GetParam();
  // Sending the same response twice shows that no state leaks from one into the next, and the
  // tagged line at the end shows that the reader is still aligned with the stream.
  std::string stream = c.wire + c.wire + "A1 OK done\r\n";
  ResponseReader r;
  std::vector<Response> got;
  for (char ch : stream) {
    // The view covers a loop variable that changes on the next pass, so this works only if the
    // reader keeps its own copy of the bytes.
    r.Feed(std::string_view(&ch, 1));
    while (true) {
      auto n = r.Next();
      ASSERT_TRUE(n.has_value()) << n.error();
      if (!*n) break;
      got.push_back(std::move(**n));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], c.want);
  EXPECT_EQ(got[1], c.want);
  EXPECT_EQ(got[2].tag, "A1");
}

INSTANTIATE_TEST_SUITE_P(Wire, ReaderTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// error_part is only a fragment of the message, so the rest of the wording can change without
// breaking the row.
struct BadCase {
  std::string name;
  std::string wire;
  std::string error_part;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ReaderErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReaderErrors, FailsWithPlaceAndSticks) {
  const BadCase& c = GetParam();
  // Small limits keep the failing inputs short: 100 x's pass the line limit of 64, {1001} is one
  // over the literal limit, and six nested lists exceed a depth of 4.
  ResponseReader r(ReaderLimits{.max_line = 64, .max_literal = 1000, .max_depth = 4});
  r.Feed(c.wire);
  auto got = r.Next();
  ASSERT_FALSE(got.has_value()) << "parsed: " << (got->has_value() ? (*got)->ToString() : "nothing");
  EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
  // A valid line after the failure must not revive the reader: Next has to return the same error
  // again.
  r.Feed("* OK fine\r\n");
  auto again = r.Next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), got.error());
}

// Two rows overflow 64 bits with different results: 18446744073709551616 as a value is out of
// range, while an overlong literal size is reported as over the limit. The line without an end
// must fail too, so the length is checked before a line end arrives. GoogleTest needs the names to
// be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Wire, ReaderErrors,
    ::testing::ValuesIn(std::vector<BadCase>{
        {"unterminated_quote", "* LIST () \"/\" \"abc\r\n", "expected closing quote, saw: \\r\\n"},
        {"unbalanced_list", "* 1 FETCH (UID 1\r\n", "expected blank or ), saw: \\r\\n"},
        {"extra_close", "* SEARCH 1)\r\n", "expected blank or line end, saw: )"},
        {"number_overflow", "* X 18446744073709551616\r\n", "number in range"},
        {"too_deep", "* X ((((((a))))))\r\n", "nested less deeply"},
        {"line_too_long", "* OK " + std::string(100, 'x') + "\r\n", "longer than 64"},
        {"line_too_long_without_end", "* OK " + std::string(100, 'x'), "longer than 64"},
        {"literal_too_big", "* X {1001}\r\n", "exceeds the limit"},
        {"literal_size_overflow", "* X {99999999999999999999999}\r\n", "exceeds the limit"},
        {"missing_blank_after_star", "*OK\r\n", "blank after *"},
        {"no_label", "* \r\n", "response label"},
        {"unterminated_section", "* 1 FETCH (BODY[HEADER\r\n", "] closing the section"},
        {"empty_line", "\r\n", "tag"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ReaderLimitsTest, LiteralBytesDoNotCountAsLineLength) {
  // Outside the literal there are 28 bytes up to the first line end and 3 after the body, 31 in
  // all, which just fits the limit of 32. The 100000 body bytes would break it if they were
  // counted.
  ResponseReader r(ReaderLimits{.max_line = 32, .max_literal = 1 << 20, .max_depth = 8});
  std::string body(100000, 'x');
  r.Feed("* 1 FETCH (BODY[] {100000}\r\n" + body + ")\r\n");
  auto got = r.Next();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  auto b = FetchBody(**got);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, body);
}

// Feeds `wire` to a fresh reader in pieces of `step` bytes; every response
// it completes.
std::vector<Response> ReadInSteps(ResponseReader& r, const std::string& wire, std::size_t step) {
  std::vector<Response> out;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    r.Feed(std::string_view(wire).substr(at, step));
    while (true) {
      auto next = r.Next();
      // ASSERT_TRUE cannot be used in a function that returns a value, so the next line leaves the
      // loop on an error before anything is dereferenced.
      EXPECT_TRUE(next.has_value()) << next.error();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(ReaderLimitsTest, LargeLiteralsAreKeptApartAndOversizedOnesDropped) {
  // Sizes are chosen around two thresholds: big lies just above kOutOfLineLiteral, and huge is 3 *
  // big against a drop limit of 2 * big. The first body is therefore kept whole and the second
  // dropped.
  const std::size_t big = ResponseReader::kOutOfLineLiteral + 5;
  std::string large(big, 'L');
  large[0] = '{';  // a literal's bytes may look like anything
  large[big - 1] = '}';
  const std::string huge(3 * big, 'H');
  const std::string wire = "* 1 FETCH (UID 7 BODY[] {" + std::to_string(big) + "}\r\n" + large + ")\r\n" +
                           "* 2 FETCH (UID 8 BODY[] {" + std::to_string(huge.size()) + "+}\r\n" + huge +
                           " FLAGS ({3}\r\nabc))\r\n" + "A1 OK done\r\n";
  // A dropped literal keeps its place in the list with empty text, and number holds its announced
  // size. The FLAGS list after it is found only if exactly that many bytes were skipped.
  Value dropped = L("");
  dropped.number = huge.size();
  const std::vector<Response> want = {
      Untagged("FETCH", {List({A("UID"), N(7), A("BODY[]"), L(large)})}, 1),
      Untagged("FETCH", {List({A("UID"), N(8), A("BODY[]"), dropped, A("FLAGS"), List({L("abc")})})}, 2),
      Status(T::kTagged, "A1", "OK", "", {}, "done")};
  // In one piece, in network-sized pieces and in pieces that cut the
  // announcements and line ends.
  for (std::size_t step : {wire.size(), std::size_t{65536}, std::size_t{4093}, std::size_t{7}}) {
    ResponseReader r;
    r.DropLiteralsOver(2 * big);
    EXPECT_EQ(ReadInSteps(r, wire, step), want) << "step " << step;
    // Nothing may stay buffered once the last response is out, including bytes of the dropped
    // literal.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(ReaderLimitsTest, MarkersSentByTheServerAreNotLiterals) {
  for (const char* wire : {"* 1 FETCH (BODY[] {@}\r\n)\r\n", "* 1 FETCH (BODY[] {!}\r\n)\r\n"}) {
    ResponseReader r;
    r.Feed(wire);
    auto next = r.Next();
    // Either an error or a wait for more input is accepted; the only failure is a completed
    // response.
    EXPECT_FALSE(next.has_value() && next->has_value()) << wire;
  }
}

TEST(ParseValuesTest, CommandLineWithLiteralsAndLists) {
  // Command text goes through the same value grammar without a response around it. The line end
  // inside {3+} starts the literal, and the final one ends the input without adding a value.
  auto v = ParseValues("APPEND \"Notes\" (\\Seen) \"01-Jan-0001 00:00:00 +0000\" {3+}\r\nabc\r\n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, (std::vector<Value>{A("APPEND"), Q("Notes"), List({A("\\Seen")}),
                                    Q("01-Jan-0001 00:00:00 +0000"), L("abc")}));
  EXPECT_FALSE(ParseValues("A1 LOGIN \"x").has_value());
}

TEST(FetchViewTest, ReadsUidBodyAndFlags) {
  // 4294967295 is the largest 32-bit UID. The lowercase body[] must still be found, and a quoted
  // body is as good as a literal.
  auto r = ParseResponse("* 7 FETCH (UID 4294967295 FLAGS (\\Seen) body[] \"hi\")\r\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto v = ParseFetch(*r);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->seq, 7u);
  EXPECT_EQ(v->uid, 4294967295u);
  ASSERT_NE(v->flags, nullptr);
  EXPECT_EQ(v->flags->list.size(), 1u);
  EXPECT_EQ(FetchBody(*r), "hi");

  auto big = ParseResponse("* 1 FETCH (UID 4294967296)\r\n");
  ASSERT_TRUE(big.has_value());
  // One above the 32-bit range leaves uid empty but does not fail the view as a whole.
  EXPECT_FALSE(ParseFetch(*big)->uid.has_value());
  auto flag_only = ParseResponse("* 1 FETCH (FLAGS ())\r\n");
  EXPECT_FALSE(FetchBody(*flag_only).has_value());
  // A NIL body gives the same result as a missing one, unlike an empty string.
  auto nil_body = ParseResponse("* 1 FETCH (UID 3 BODY[] NIL)\r\n");
  EXPECT_FALSE(FetchBody(*nil_body).has_value());
  EXPECT_FALSE(ParseFetch(*ParseResponse("* 1 EXISTS\r\n")).has_value());
}

TEST(ValueTest, FieldTextKeepsQuotesOfQuotedStrings) {
  // Quotes stay so that a quoted name can be told from an atom with the same letters; a literal
  // comes out raw, with its inner quote unescaped.
  EXPECT_EQ(Q("IPF.Contact").FieldText(), "\"IPF.Contact\"");
  EXPECT_EQ(A("IPF.Contact").FieldText(), "IPF.Contact");
  EXPECT_EQ(L("a\"b").FieldText(), "a\"b");
  EXPECT_EQ(Nil().FieldText(), "");
  EXPECT_EQ(N(12).FieldText(), "12");
}

TEST(ValueTest, ToWireRoundTripsThroughTheReader) {
  // The values are picked for what could get lost in writing: a quote and backslash that need
  // escaping, a line break that only a literal can carry, and brackets inside an atom.
  Response r = Untagged("X", {List({Q("a\"b\\c"), L("x\r\ny"), Nil(), N(3), A("BODY[]")})});
  // ToString leaves off the line end, which the parser needs to see a complete response.
  auto back = ParseResponse(r.ToString(SIZE_MAX) + "\r\n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace kvr::imap
