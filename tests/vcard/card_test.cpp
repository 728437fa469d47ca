/*
 * Exercises the in-memory card model: a map from property names to lists of shared field pointers,
 * with typed views over the stored strings for names, addresses, kind, gender and revision. The
 * tests fill a card through one accessor and read it back through another, which pins both the
 * stored text and its parsed form. The views come in pairs: a setter composes the property's text
 * and a getter splits it again. Each test builds its own cards, so none depends on the order in
 * which they run.
 */
#include "vcard/card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::vcard {
namespace {

using ::testing::ElementsAre;

// With no types and no pref, ParamsRef() is not called and the field's parameters stay absent, not
// merely empty. An empty pref means no PREF parameter at all.
FieldPtr Typed(std::string value, std::vector<std::string> types, std::string pref = "") {
  FieldPtr f = NewField(std::move(value));
  if (!types.empty()) f->ParamsRef()["TYPE"] = std::move(types);
  if (!pref.empty()) f->ParamsRef().Set("PREF", pref);
  return f;
}

TEST(VCardCard, CopiesShareTheMapAndFieldListsShareFields) {
  Card card;
  Card alias = card;
  // The value goes in through the copy and is read through the original, which works only while a
  // copy refers to the same map.
  alias.AddValue("TITLE", "Engineer");
  ASSERT_EQ(card.Value("TITLE"), "Engineer");

  // A list stored under a second name holds the same field objects.
  card.Fields()["ROLE"] = card.Fields()["TITLE"];
  card.Get("ROLE")->value = "Chief";
  EXPECT_EQ(card.Value("TITLE"), "Chief");
  card.Get("TITLE")->ParamsRef().Add("TYPE", "work");
  // Type lookup ignores case: "work" is stored and "WORK" is asked for.
  EXPECT_TRUE(card.Get("ROLE")->HasType("WORK"));
}

TEST(VCardCard, BasicOperations) {
  Card card;
  EXPECT_EQ(card.Get("TEL"), nullptr);
  EXPECT_EQ(card.Value("TEL"), "");
  EXPECT_TRUE(card.Values("TEL").empty());
  EXPECT_EQ(card.Preferred("TEL"), nullptr);
  EXPECT_EQ(card.PreferredValue("TEL"), "");

  card.AddValue("TEL", "1");
  card.Add("TEL", NewField("2"));
  EXPECT_THAT(card.Values("TEL"), ElementsAre("1", "2"));
  EXPECT_EQ(card.Value("TEL"), "1");
  // SetValue replaces the whole list, not just its first entry, so "1" and "2" are both gone.
  card.SetValue("TEL", "3");
  EXPECT_THAT(card.Values("TEL"), ElementsAre("3"));
  FieldPtr f = NewField("4");
  card.Set("TEL", f);
  // This compares pointers: Set stores the field it is given, so later changes through f show in
  // the card.
  EXPECT_EQ(card.Get("TEL"), f);
  // Names are used exactly as passed.
  EXPECT_EQ(card.Get("tel"), nullptr);
}

TEST(VCardCard, Preferred) {
  struct Case {
    std::vector<FieldPtr> fields;
    std::string expected;
  };
  // The largest PREF number wins: in the first row 2 beats 1 and the unmarked field. Without PREF,
  // a TYPE of "pref" in any case marks the choice, and with no mark or a tie the earliest field is
  // taken. The last row shows that a TYPE mark does not outrank a PREF of 5.
  const Case cases[] = {
      {{Typed("a", {}, "1"), Typed("b", {}), Typed("c", {}, "2")}, "c"},
      {{Typed("a", {}), Typed("b", {"home"})}, "a"},
      {{Typed("a", {"home"}), Typed("b", {"voice", "PREF"})}, "b"},
      {{Typed("a", {"pref"}), Typed("b", {"pref"})}, "a"},
      // PREF wins over the TYPE rule once it is not empty; junk scores 0.
      {{Typed("a", {"pref"}, "x"), Typed("b", {}, "1")}, "b"},
      {{Typed("a", {}, "-3"), Typed("b", {}, "+2")}, "b"},
      {{Typed("a", {}, "5"), Typed("b", {}, "3"), Typed("c", {"pref"})}, "a"},
  };
  for (const Case& c : cases) {
    // A new card per row keeps earlier EMAIL fields out of the choice, and adding in row order
    // matters because ties go to the first.
    Card card;
    for (const FieldPtr& f : c.fields) card.Add("EMAIL", f);
    EXPECT_EQ(card.PreferredValue("EMAIL"), c.expected);
  }
}

TEST(VCardParams, Operations) {
  Params p;
  EXPECT_EQ(p.Get("TYPE"), "");
  EXPECT_FALSE(p.HasType("home"));
  p.Add("TYPE", "HOME");
  p.Add("TYPE", "Voice");
  // Get returns the first value as it was stored, while Types() lower-cases the whole list.
  EXPECT_EQ(p.Get("TYPE"), "HOME");
  EXPECT_THAT(p.Types(), ElementsAre("home", "voice"));
  EXPECT_TRUE(p.HasType("home"));
  EXPECT_TRUE(p.HasType("VOICE"));
  EXPECT_FALSE(p.HasType("cell"));
  p.Set("TYPE", "cell");
  EXPECT_THAT(p.Types(), ElementsAre("cell"));
  // Parameter names are matched exactly, unlike type values.
  EXPECT_EQ(p.Get("type"), "");

  Field bare;
  EXPECT_FALSE(bare.params.has_value());
  EXPECT_FALSE(bare.HasType("cell"));
  EXPECT_EQ(bare.Param("TYPE"), "");
  // ParamsRef() creates the parameters on first use; the reads above cope with their absence.
  bare.ParamsRef().Add("TYPE", "CELL");
  EXPECT_TRUE(bare.HasType("cell"));
}

TEST(VCardCard, KindGenderCategories) {
  Card card;
  // A card without KIND counts as an individual. SetKind stores the text as given, and the
  // lower-casing happens when Kind() reads it.
  EXPECT_EQ(card.Kind(), "individual");
  card.SetKind("Group");
  EXPECT_EQ(card.Value("KIND"), "Group");
  EXPECT_EQ(card.Kind(), "group");

  // A missing property gives one empty entry, not an empty list, just as splitting an empty string
  // at commas does.
  EXPECT_THAT(card.Categories(), ElementsAre(""));
  card.SetCategories({"a", "b c", ""});
  // The empty last entry survives as a trailing comma, so the list reads back with three entries.
  EXPECT_EQ(card.Value("CATEGORIES"), "a,b c,");
  EXPECT_THAT(card.Categories(), ElementsAre("a", "b c", ""));

  struct GenderCase {
    std::string value;
    Gender expected;
  };
  // Only the first ";" separates: "f;her;x" gives "F", upper-cased, and the untouched rest
  // "her;x".
  const GenderCase genders[] = {
      {"", {"", ""}}, {"m", {"M", ""}}, {"f;her;x", {"F", "her;x"}}, {";only", {"", "only"}}};
  for (const GenderCase& g : genders) {
    card.SetValue("GENDER", g.value);
    EXPECT_EQ(card.Gender(), g.expected) << g.value;
  }
  card.SetGender("F", "");
  // An empty second part leaves out the ";" as well.
  EXPECT_EQ(card.Value("GENDER"), "F");
  card.SetGender("O", "it");
  EXPECT_EQ(card.Value("GENDER"), "O;it");
}

TEST(VCardCard, FormattedNamesOfEmptyCardIsOneUnstoredField) {
  Card card;
  FieldList fn = card.FormattedNames();
  ASSERT_EQ(fn.size(), 1u);
  EXPECT_EQ(fn[0]->value, "");
  // The placeholder is made for the caller and never enters the map, so asking for names does not
  // change the card.
  EXPECT_EQ(card.Get("FN"), nullptr);
  card.AddValue("FN", "a");
  card.AddValue("FN", "b");
  EXPECT_EQ(card.FormattedNames().size(), 2u);
}

TEST(VCardCard, NamesAndAddresses) {
  Card card;
  EXPECT_FALSE(card.Name().has_value());
  EXPECT_FALSE(card.Address().has_value());
  card.AddValue("N", "Doe;John");
  card.Add("N", Typed("Roe;Jane;Q;Dr.;Jr.;extra", {"pref"}));
  std::vector<Name> names = card.Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].family_name, "Doe");
  EXPECT_EQ(names[0].given_name, "John");
  // "Doe;John" has two of the five components; the missing ones read as empty.
  EXPECT_EQ(names[0].honorific_suffix, "");
  std::optional<Name> pref = card.Name();
  ASSERT_TRUE(pref.has_value());
  // The field marked "pref" is chosen over the earlier one, and its sixth component, "extra", is
  // ignored.
  EXPECT_EQ(pref->honorific_suffix, "Jr.");
  EXPECT_EQ(pref->field, card.Fields()["N"][1]);

  // Recomposing an existing field keeps its parameters and shares it.
  pref->given_name = "Janet";
  card.AddName(*pref);
  ASSERT_EQ(card.Fields()["N"].size(), 3u);
  // AddName rewrote the field that pref points to and appended that same pointer, so entries 1 and
  // 2 are one object. Its value now has five components, which is why "extra" is gone.
  EXPECT_EQ(card.Fields()["N"][2], card.Fields()["N"][1]);
  EXPECT_EQ(card.Fields()["N"][1]->value, "Roe;Janet;Q;Dr.;Jr.");
  EXPECT_TRUE(card.Fields()["N"][1]->HasType("pref"));

  Name fresh;
  fresh.family_name = "X";
  card.AddName(fresh);
  // AddName takes the name by reference and fills in the field it created, so the caller can reach
  // it afterwards.
  ASSERT_TRUE(fresh.field);
  EXPECT_EQ(fresh.field->value, "X;;;;");
  EXPECT_FALSE(fresh.field->params.has_value());

  Address a;
  a.street_address = "Main St 1";
  a.locality = "Town";
  a.country = "NL";
  card.AddAddress(a);
  // Seven components are written, empty ones included, because position alone tells them apart.
  EXPECT_EQ(card.Value("ADR"), ";;Main St 1;Town;;;NL");
  std::vector<Address> all = card.Addresses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].locality, "Town");
  EXPECT_EQ(all[0].country, "NL");
  EXPECT_EQ(card.Address()->street_address, "Main St 1");
}

TEST(VCardCard, Revision) {
  using namespace std::chrono;
  Card card;
  // A missing REV is not an error; it reads as the epoch.
  Result<sys_seconds> none = card.Revision();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->time_since_epoch().count(), 0);

  // 23:59:59 on 31 January 2024 in a zone two hours east of UTC.
  card.SetRevision(local_days{2024y / January / 31} + 23h + 59min + 59s, hours{2});
  // The offset is subtracted to reach UTC: 23:59:59 less two hours is 21:59:59.
  EXPECT_EQ(card.Value("REV"), "20240131T215959Z");
  Result<sys_seconds> back = card.Revision();
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sys_days{2024y / January / 31} + 21h + 59min + 59s);

  card.SetRevision(sys_days{2023y / December / 31} + 23h);
  EXPECT_EQ(card.Value("REV"), "20231231T230000Z");

  // One fault per entry: punctuation, no "Z", hour 24, 30 February, month 13, a digit too many,
  // and a letter in place of a digit.
  for (const char* bad : {"2024-01-31T21:59:59Z", "20240131T215959", "20240131T245959Z", "20240230T000000Z",
                          "20241301T000000Z", "20240131T2159590Z", "2024013lT215959Z"}) {
    card.SetValue("REV", bad);
    EXPECT_FALSE(card.Revision().has_value()) << bad;
  }
}

}  // namespace
}  // namespace kvr::vcard
