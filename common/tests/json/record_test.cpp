/*
 * Checks how C++ structs travel to and from JSON through constexpr descriptions that pair each
 * member with a name, a kind and a rule for absence or null. Most tests take one path: a literal
 * text goes through parsed, record::read turns the value into a struct or an error, and
 * record::write turns the struct back into text for an exact comparison. Refusals are compared by
 * kind and usually by path, and by message where the wording matters. The small structs and their
 * descriptions stand just before the tests that first use them; Shade, Inner and kInner serve many
 * tests, so a change to those reaches far.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/secret_text.hpp"

namespace caldermoss::json {
namespace {

// The names in the table below follow the enumerator order, so a new shade needs its name at the
// matching position and the table's last enumerator moved on.
enum class Shade : std::uint8_t { light, dark };
constexpr auto kShadeNames = named_enum::name_table<Shade::dark>({"light", "dark"});
// The argument's value is ignored; its type alone selects this overload. The table is returned by
// reference, which is sound because kShadeNames has static storage.
constexpr const auto& enum_names(Shade) {
  return kShadeNames;
}

// Reused as a list element, a nested record, a base and a tagged variant. The defaulted comparison
// lets a test check a whole record at once.
struct Inner {
  std::string ref;
  std::uint64_t revision = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The order of the fields is both the written order and the position in the array form, so ["r",7]
// means ref "r" and revision 7. No options are given: arrays are accepted, and faults carry the
// short wording such as "missing member", which later tests rely on when this record is nested in
// others.
constexpr auto kInner =
    record::fields<Inner>(record::required<record::Text>("ref", &Inner::ref),
                          record::required<record::U64>("revision", &Inner::revision));

// One member of each presence, an enumeration, a nested record and a list of them.
struct Sample {
  // Empty after either an absent member or a null, and left out again on writing, so the two
  // inputs cannot be told apart afterwards.
  std::optional<bool> flag;
  std::string name;
  // The member has to be present in an object but may be null; an empty label is written as null
  // and not dropped.
  std::optional<std::string> label;
  Shade shade = Shade::light;
  std::vector<Inner> items;
  // Absence is accepted and null is refused, the reverse of label. An empty tint is left out on
  // writing.
  std::optional<Shade> tint;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// Position counts in the array form: flag is element 0 and tint element 5. Moving a line here
// changes what an array such as [null,"n",null,"dark",[]] means, as well as the order in which
// members are written.
constexpr auto kSample = record::fields<Sample>(
    record::optional<record::Bool>("flag", &Sample::flag),
    record::required<record::Text>("name", &Sample::name),
    record::nullable<record::Text>("label", &Sample::label),
    record::required<record::Enum<Shade>>("shade", &Sample::shade),
    record::required<record::List<record::Of<kInner>>>("items", &Sample::items),
    record::omittable<record::Enum<Shade>>("tint", &Sample::tint));

// EXPECT_TRUE is used because the fatal ASSERT macros need a function returning void. After a bad
// literal the caller therefore goes on with a null Value, and its own assertions may fail too; the
// first failure, which prints the text, is the one to look at.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Record, ReadsTheObjectAndTheArrayFormAlike) {
  // Flag and tint stay empty in all three texts although they get there differently: flag is
  // absent, then null, then null in the array; tint is simply not there.
  const Sample expected{std::nullopt, "n", std::nullopt, Shade::dark, {{"r", 7}}, std::nullopt};
  for (const char* text : {
           R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":7}]})",
           R"({"items":[["r",7]],"shade":{"dark":null},"label":null,"name":"n","flag":null})",
           // shorter: the trailing omittable member is absent
           R"([null,"n",null,"dark",[["r",7]]])",
       }) {
    // The second text also gives the shade as {"dark":null} and an item as ["r",7], so the object
    // form can hold array-form records and the longer enumeration form.
    auto read = record::read(kSample, parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(Record, RefusesWhatTheDescriptionDoesNotAllow) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
  };
  // The path is relative to the value handed to read. A fault of the whole record has an empty
  // path, while a fault inside a list adds the index and then the member, as in items[0].revision.
  // The three bad revisions differ in kind: -1 is an integer outside the unsigned range, 1.5 is a
  // float, and an array with a third element has the wrong length.
  const Case cases[] = {
      // a nullable member must still be there; a required one may not be null
      {R"({"name":"n","shade":"dark","items":[]})", ReadErrorKind::missing_member, "label"},
      {R"({"name":null,"label":null,"shade":"dark","items":[]})", ReadErrorKind::wrong_type,
       "name"},
      // an omittable member may be left out, but not be null
      {R"({"name":"n","label":null,"shade":"dark","tint":null,"items":[]})",
       ReadErrorKind::wrong_type, "tint"},
      {R"({"name":"n","label":null,"shade":"dark","items":[],"extra":1})",
       ReadErrorKind::unknown_member, "extra"},
      // enumeration forms: exact names, one member, a null value
      {R"({"name":"n","label":null,"shade":"Dark","items":[]})", ReadErrorKind::invalid_value,
       "shade"},
      {R"({"name":"n","label":null,"shade":{"dark":{}},"items":[]})", ReadErrorKind::wrong_type,
       "shade"},
      {R"({"name":"n","label":null,"shade":{"dark":null,"light":null},"items":[]})",
       ReadErrorKind::invalid_value, "shade"},
      {R"({"name":"n","label":null,"shade":1,"items":[]})", ReadErrorKind::wrong_type, "shade"},
      // nested records name their place
      {R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":-1}]})",
       ReadErrorKind::out_of_range, "items[0].revision"},
      {R"({"name":"n","label":null,"shade":"dark","items":[["r",1,2]]})",
       ReadErrorKind::invalid_value, "items[0]"},
      {R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":1.5}]})",
       ReadErrorKind::float_not_allowed, "items[0].revision"},
      // the array form: longer fails, shorter leaves required members missing
      {R"([null,"n",null,"dark",[],"dark",1])", ReadErrorKind::invalid_value, ""},
      {R"([null,"n",null,"dark"])", ReadErrorKind::missing_member, "items"},
      {R"([null,"n",null,"dark",[],null])", ReadErrorKind::wrong_type, "tint"},
      {R"("n")", ReadErrorKind::wrong_type, ""},
  };
  for (const auto& c : cases) {
    // The text itself must parse, since parsed reports a failure otherwise; the refusal being
    // tested comes from the description. Even 1.5 gets through the parser here and is turned down
    // by the field's kind.
    auto read = record::read(kSample, parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

TEST(Record, WritesDeclarationOrderWithAbsentMembersByPresence) {
  // Flag and label are both empty, yet only label shows up in the output, as null; what happens to
  // an empty optional is decided by the presence in kSample, not by the C++ type.
  Sample s{std::nullopt, "n", std::nullopt, Shade::light, {{"r", 1}}, Shade::dark};
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"name":"n","label":null,"shade":"light","items":[{"ref":"r","revision":1}],"tint":"dark"})");
  // An optional holding false is not empty, so flag now has to appear. Testing the contained value
  // in place of the optional would lose it.
  s.flag = false;
  s.label = "l";
  s.tint.reset();
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"flag":false,"name":"n","label":"l","shade":"light","items":[{"ref":"r","revision":1}]})");
  // The same struct as just above: only the order of members changes, with shade moving to the end
  // and items coming before label.
  EXPECT_EQ(
      *write(record::sorted(record::write(kSample, s))),
      R"({"flag":false,"items":[{"ref":"r","revision":1}],"label":"l","name":"n","shade":"light"})");
}

TEST(Record, SortedPutsEveryObjectsMembersInByteOrderAndKeepsEveryValue) {
  // The empty name sorts first, "B" (0x42) precedes "a" (0x61), "a" precedes its extension "a b",
  // and "é", whose UTF-8 form starts with 0xC3, comes last. Objects inside arrays are sorted as
  // well, but array elements keep their places: 3 stays ahead of the object that follows it.
  EXPECT_EQ(
      *write(record::sorted(parsed(
          R"({"b":1,"a":[{"z":null,"y":[3,{"d":"x","c":2.5}]},"s"],"\u00e9":true,"B":{},"":-1,)"
          R"("a b":{"k":{"n":0,"m":[]}}})"))),
      R"({"":-1,"B":{},"a":[{"y":[3,{"c":2.5,"d":"x"}],"z":null},"s"],"a b":{"k":{"m":[],"n":0}},)"
      R"("b":1,"é":true})");
  // Sorting concerns members of objects, so an array at the top keeps its order, and a plain
  // string comes back unchanged.
  EXPECT_EQ(*write(record::sorted(parsed("[2,1]"))), "[2,1]");
  EXPECT_EQ(*write(record::sorted(parsed(R"("text")"))), R"("text")");

  // A large object given in descending order comes out ascending, each name with its own value.
  constexpr int kCount = 20000;
  // Six digits each, so that byte order is the numbers' order.
  const auto name = [](int i) { return "k" + std::to_string(100000 + i); };
  std::string text = "{";
  // Counting down gives the worst order for the sort to undo: the text starts with
  // "k119999":[19999,"v19999"] and ends with "k100000":[0,"v0"]. The comma goes before each member
  // but the first, which is the one with i == kCount - 1.
  for (int i = kCount - 1; i >= 0; --i) {
    text += (i == kCount - 1 ? "\"" : ",\"") + name(i) + "\":[" + std::to_string(i) + ",\"v" +
            std::to_string(i) + "\"]";
  }
  const Value out = record::sorted(parsed(text + "}"));
  // The size is checked before the walk because the loop ends with the output; lost members at the
  // end would otherwise go unnoticed.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kCount));
  int i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), name(i));
    // The index is part of the value as well as of the name, so a sort that moved names without
    // their values would fail here.
    ASSERT_EQ(it.value(), Value::array({i, "v" + std::to_string(i)}));
  }
}

TEST(Record, OptionsSkipATagIgnoreUnknownsAndRefuseTheArrayForm) {
  const Value tagged = parsed(R"({"revision":2,"kind":"x","ref":"a"})");
  // Without a tag in the options, "kind" is just a member that kInner does not describe, and such
  // members are refused by default.
  EXPECT_FALSE(record::read(kInner, tagged));
  auto read = record::read(kInner, tagged, {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));
  // In the array form the tag takes the first slot, so the record's own members move up by one:
  // "x" is skipped, "a" is ref and 2 is revision.
  read = record::read(kInner, parsed(R"(["x","a",2])"), {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));

  EXPECT_TRUE(record::read(kInner, parsed(R"({"ref":"a","revision":2,"more":[]})"),
                           {.unknown = UnknownMembers::ignore}));
  // kInner takes this same array when no options are passed, so the refusal comes from array_form
  // alone.
  EXPECT_FALSE(record::read(kInner, parsed(R"(["a",2])"), {.array_form = false}));
}

// The same members as kInner, with the options kept in the description. Callers can then read a
// tagged value without passing the tag's name, and can hand the same options to read_tag.
constexpr auto kTaggedInner =
    record::fields<Inner>(record::Options{.array_form = false, .tag = "kind", .located = true},
                          record::required<record::Text>("ref", &Inner::ref),
                          record::required<record::U64>("revision", &Inner::revision));

TEST(Record, AVariantIsWrittenAfterItsTagWhichReadsAloneWithTheRecordsWording) {
  // The tag's name comes from the description's options and its value from the caller; Inner
  // itself has no member for it. Reading the result back works because the same options make the
  // reader skip "kind".
  const Value out = record::write_tagged(kTaggedInner, "pinned", Inner{"a", 2});
  EXPECT_EQ(write(out).value(), R"({"kind":"pinned","ref":"a","revision":2})");
  EXPECT_EQ(record::read_tag(out, kTaggedInner.options).value(), "pinned");
  auto back = record::read(kTaggedInner, out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (Inner{"a", 2}));

  // The description is constexpr, so a copy is changed to set a path. The path names the place of
  // the whole value: faults in the tag add ".kind" to it, while a value that is not an object is
  // reported at items[1] itself.
  record::Options at = kTaggedInner.options;
  at.path = "items[1]";
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* message;
    const char* path;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"ref":"a"})", ReadErrorKind::missing_member, R"(member "items[1].kind" is missing)",
            "items[1].kind"},
           {R"({"kind":7})", ReadErrorKind::wrong_type, R"("items[1].kind" must be a string)",
            "items[1].kind"},
           {R"(["pinned"])", ReadErrorKind::wrong_type, R"("items[1]" must be an object)",
            "items[1]"},
       }) {
    auto refused = record::read_tag(parsed(c.text), at);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
    EXPECT_EQ(refused.error().path, c.path) << c.text;
  }
}

// The forms a reply record needs beyond the basic presences.
struct Reply {
  // May be left out, which gives an empty list, but null is refused. It is written even when
  // empty, as [].
  std::vector<std::string> tags;
  // Absent and null both read as empty, and an empty note is written as null, so a text without
  // the member gains it when written back.
  std::optional<std::string> note;
  // Two levels of optional keep three states: an empty outer one means the member was absent, an
  // outer one holding an empty inner one means null, and otherwise there is a record. Flattening
  // this to one level would lose the difference between the first two.
  std::optional<std::optional<Inner>> change;
  std::uint32_t count = 0;
  Value extra;
  friend bool operator==(const Reply&, const Reply&) = default;
};
// With array_complete a short array is refused by its length, whereas kSample takes a short one
// and treats the tail as absent. With located the messages name the full path of the fault.
constexpr auto kReply = record::fields<Reply>(
    record::Options{.array_complete = true, .located = true},
    record::defaulted<record::Texts>("tags", &Reply::tags),
    record::or_null<record::Text>("note", &Reply::note),
    record::absent_or<record::Nullable<record::Of<kInner>>>("change", &Reply::change),
    record::required<record::Int<std::uint32_t>>("count", &Reply::count),
    record::required<record::Sorted>("extra", &Reply::extra));

TEST(Record, LocatedReadingWordsFaultsAsTheStrictReaderDoes) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
    const char* message;
  };
  // The count limit is checked just past its edge: 4294967296 is 2^32, one more than a
  // std::uint32_t can hold. The array [[],null,null,1] has four elements for five members, and is
  // refused for that length before the missing extra is considered.
  const Case cases[] = {
      {R"({"extra":1})", ReadErrorKind::missing_member, "at.count",
       R"(member "at.count" is missing)"},
      {R"({"count":4294967296,"extra":1})", ReadErrorKind::out_of_range, "at.count",
       R"("at.count" is out of range)"},
      {R"({"tags":null,"count":1,"extra":1})", ReadErrorKind::wrong_type, "at.tags",
       "null is not accepted"},
      {R"({"tags":"a","count":1,"extra":1})", ReadErrorKind::wrong_type, "at.tags",
       R"("at.tags" must be an array)"},
      {R"({"tags":["a",2],"count":1,"extra":1})", ReadErrorKind::wrong_type, "at.tags[1]",
       R"("at.tags[1]" must be a string)"},
      // a nested record keeps the wording of its own description, under the whole path
      {R"({"change":{"ref":"r"},"count":1,"extra":1})", ReadErrorKind::missing_member,
       "at.change.revision", "missing member"},
      // every named member is read before a stray one is reported
      {R"({"stray":1,"count":"x","extra":1})", ReadErrorKind::wrong_type, "at.count",
       R"("at.count" must be an integer)"},
      {R"({"stray":1,"count":1,"extra":1})", ReadErrorKind::unknown_member, "at.stray",
       R"(unknown member "at.stray")"},
      // the array form must carry every member
      {R"([[],null,null,1])", ReadErrorKind::invalid_value, "at",
       "invalid length 4, expected a record of 5 members"},
      {R"("x")", ReadErrorKind::wrong_type, "at", "expected an object"},
  };
  for (const auto& c : cases) {
    // Reading through Of takes the enclosing path as an argument, the way a nested record gets it,
    // so "at" goes in front of each member's name.
    auto read = record::Of<kReply>::read(parsed(c.text), "at");
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text;
    EXPECT_EQ(read.error().path, c.path) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(Record, LocatedObjectOnlyFormWordsAnotherValueAsTheStrictReader) {
  // Options passed to read apply in place of the description's own: kInner alone would accept this
  // array and would use the short wording.
  constexpr record::Options kObjectOnly{.array_form = false, .path = "at", .located = true};
  auto read = record::read(kInner, parsed(R"(["r",1])"), kObjectOnly);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(read.error().path, "at");
  EXPECT_EQ(read.error().message, R"("at" must be an object)");
}

TEST(Record, ReplyFormsKeepAbsentNullAndValueApart) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The first two texts differ in what change does: absent, it stays absent on writing; null, it
  // is written as null. Tags and note, by contrast, are filled in as [] and null. Members inside
  // extra come back in byte order at each depth, so "a" moves before "b" and "c" before "d".
  const Case cases[] = {
      {R"({"count":1,"extra":{"b":1,"a":[{"d":1,"c":2}]}})",
       R"({"tags":[],"note":null,"count":1,"extra":{"a":[{"c":2,"d":1}],"b":1}})"},
      {R"({"note":null,"change":null,"count":1,"extra":null})",
       R"({"tags":[],"note":null,"change":null,"count":1,"extra":null})"},
      {R"({"tags":["t"],"note":"n","change":{"ref":"r","revision":2},"count":1,"extra":[]})",
       R"({"tags":["t"],"note":"n","change":{"ref":"r","revision":2},"count":1,"extra":[]})"},
      {R"([["t"],"n",null,1,{}])",
       R"({"tags":["t"],"note":"n","change":null,"count":1,"extra":{}})"},
  };
  for (const auto& c : cases) {
    auto read = record::read(kReply, parsed(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(*write(record::write(kReply, *read)), c.written) << c.text;
    // The written form need not match the input, but it must read back to an equal record. This
    // also shows that reading an already sorted extra changes nothing.
    auto again = record::read(kReply, record::write(kReply, *read));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *read) << c.text;
  }
}

// A record that adds members to its base's description.
struct Signed : Inner {
  std::string by;
};
// Added fields follow those of the base, in writing order. The base's rules stay in force and the
// new member is required in addition, so a plain Inner text is not enough.
constexpr auto kSigned =
    record::extend<Signed>(kInner, record::required<record::Text>("by", &Signed::by));

TEST(Record, AnExtendedRecordReadsAndWritesItsBaseMembersFirst) {
  auto read = record::read(kSigned, parsed(R"({"by":"u","revision":3,"ref":"r"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->ref, "r");
  EXPECT_EQ(read->revision, 3u);
  EXPECT_EQ(*write(record::write(kSigned, *read)), R"({"ref":"r","revision":3,"by":"u"})");
  EXPECT_FALSE(record::read(kSigned, parsed(R"({"ref":"r","revision":3})")));
}

struct Reading {
  std::optional<double> level;
};
// An absent level is accepted and becomes null on writing; the array form is turned off.
constexpr auto kReading =
    record::fields<Reading>(record::Options{.array_form = false, .located = true},
                            record::or_null<record::Number>("level", &Reading::level));

TEST(Record, ANumberTakesIntegersAndNamesItsPathWhenItIsNone) {
  struct Case {
    const char* text;
    std::optional<double> level;
    const char* written;
  };
  // An integer is converted to a double on reading, so 3 is written back as 3.0. Both 2.5 and 3.0
  // are exact in binary, which makes the plain equality check below reliable.
  for (const auto& c : std::vector<Case>{{R"({"level":2.5})", 2.5, R"({"level":2.5})"},
                                         {R"({"level":3})", 3.0, R"({"level":3.0})"},
                                         {R"({})", std::nullopt, R"({"level":null})"}}) {
    auto read = record::read(kReading, parsed(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->level, c.level) << c.text;
    EXPECT_EQ(write(record::write(kReading, *read)).value(), c.written) << c.text;
  }
  auto refused = record::read(kReading, parsed(R"({"level":"high"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "level");
}

TEST(Record, ANameKindTakesTheEnumerationsNameAsAStringOnly) {
  struct Paint {
    Shade shade = Shade::light;
  };
  // Name takes just the string, unlike Enum, which kSample uses and which also accepts
  // {"dark":null}. That object form is therefore a wrong type here, while a string that is not in
  // the table is an invalid value.
  static constexpr auto kPaint =
      record::fields<Paint>(record::Options{.array_form = false, .located = true},
                            record::required<record::Name<Shade>>("shade", &Paint::shade));
  auto read = record::read(kPaint, parsed(R"({"shade":"dark"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->shade, Shade::dark);
  EXPECT_EQ(write(record::write(kPaint, *read)).value(), R"({"shade":"dark"})");
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"shade":{"dark":null}})", ReadErrorKind::wrong_type, R"("shade" must be a string)"},
           {R"({"shade":"Dark"})", ReadErrorKind::invalid_value, "unknown name"},
           {R"({"shade":1})", ReadErrorKind::wrong_type, R"("shade" must be a string)"}}) {
    auto refused = record::read(kPaint, parsed(c.text));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().path, "shade") << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
  }
  // The kind can be read without a record around it; the path passed in is reported as given, and
  // the second template argument replaces the default "unknown name".
  auto worded = record::Name<Shade, "no such shade">::read(parsed(R"("grey")"), "tone");
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().path, "tone");
  EXPECT_EQ(worded.error().message, "no such shade");
}

struct Note {
  std::string text;
  // Read through Sorted, so it may hold any JSON value. Names inside it belong to no description
  // and may repeat.
  std::optional<Value> extra;
};
constexpr auto kNote = record::fields<Note>(record::required<record::Text>("text", &Note::text),
                                            record::or_null<record::Sorted>("extra", &Note::extra));
struct Board {
  Value meta;
  std::vector<Note> notes;
  // A single optional under the presence and kind that Reply::change uses with two. Absent and
  // null both end up empty here, and an empty one is written as null.
  std::optional<Note> pinned;
};
// Unknown members are ignored at this level, but kNote keeps the default and refuses them.
constexpr auto kBoard = record::fields<Board>(
    record::Options{.unknown = UnknownMembers::ignore},
    record::required<record::Any>("meta", &Board::meta),
    record::required<record::List<record::Of<kNote>>>("notes", &Board::notes),
    record::absent_or<record::Nullable<record::Of<kNote>>>("pinned", &Board::pinned));

TEST(Record, InATextReadSoOnlyARecordsOwnNamesMayNotRepeat) {
  struct Case {
    std::string text;
    // The board written back, or nothing when the text is refused.
    std::optional<std::string> written;
  };
  // A repeat is judged by whose name it is, not by how it is spelled: "notes" inside meta is free
  // even though the board has a member of that name. Where repeats are allowed the last value wins
  // but keeps the first one's position, so {"a":1,"notes":2,"a":3} becomes {"a":3,"notes":2}.
  // Where they are not, equal values do not help: "text":"x" given twice is still refused.
  const std::vector<Case> cases = {
      {R"({"meta":{"a":1,"notes":2,"a":3},"notes":[]})",
       R"({"meta":{"a":3,"notes":2},"notes":[],"pinned":null})"},
      {R"({"meta":0,"notes":[{"text":"x","extra":{"k":1,"k":{"k":2}}}]})",
       R"({"meta":0,"notes":[{"text":"x","extra":{"k":{"k":2}}}],"pinned":null})"},
      // Members the board skips, and what is inside them.
      {R"({"o":1,"meta":0,"o":{"q":1,"q":2},"notes":[]})",
       R"({"meta":0,"notes":[],"pinned":null})"},
      {R"({"meta":0,"notes":[],"pinned":{"text":"z","extra":{"e":1,"e":2}}})",
       R"({"meta":0,"notes":[],"pinned":{"text":"z","extra":{"e":2}}})"},
      // The array form: its values are free where the object form's are.
      {R"([{"a":1,"a":2},[["x",{"k":0,"k":1}]]])",
       R"({"meta":{"a":2},"notes":[{"text":"x","extra":{"k":1}}],"pinned":null})"},
      {R"([0,[{"text":"x","text":"y"}]])", std::nullopt},
      {R"({"meta":0,"notes":[],"notes":[]})", std::nullopt},
      {R"({"meta":0,"notes":[{"text":"x","text":"x"}]})", std::nullopt},
      {R"({"meta":0,"notes":[],"pinned":{"text":"z","extra":null,"extra":1}})", std::nullopt},
      // Whatever comes before or after a replaced value.
      {R"({"meta":1,"meta":2,"o":{"y":1,"y":2},"o":0,"notes":[]})", std::nullopt},
      {R"({"o":{"y":1,"y":2},"o":0,"meta":0,"notes":[],"meta":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The callback gets the parsed value and reads it with kBoard; the names that may not repeat
    // become known through that reading, which is why the reader has to be passed in and cannot be
    // run afterwards on a finished value.
    auto board = record::read_refusing_own_repeats(
        c.text, {}, [](const Value& v) { return record::read(kBoard, v); });
    // An empty written marks a text that must be refused, and the kind is checked so that some
    // other fault cannot pass for the repeat.
    if (!c.written) {
      ASSERT_FALSE(board) << c.text;
      EXPECT_EQ(board.error().kind, ReadErrorKind::duplicate_member) << c.text;
      continue;
    }
    ASSERT_TRUE(board) << c.text << ": " << board.error().message;
    EXPECT_EQ(write(record::write(kBoard, *board)).value(), *c.written);
  }
  // The text's other faults are the parser's, and a reader's own names count once noted.
  auto trailing = record::read_refusing_own_repeats(
      R"({"meta":0,"notes":[]} x)", {}, [](const Value& v) { return record::read(kBoard, v); });
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, ReadErrorKind::trailing);
  // Static, so the lambda below can use it without a capture and its storage outlives the call.
  static constexpr std::array<std::string_view, 1> kOwn{"id"};
  // Stands in for a reader that uses no description: it declares its own names through note_record
  // and then succeeds. As it returns 0 whatever the text holds, the refusal of {"id":1,"id":1} can
  // only come from the surrounding call, and "di" may repeat because it was not noted.
  const auto by_hand = [](const Value& v) -> record::Read<int> {
    record::note_record(v, kOwn);
    return 0;
  };
  EXPECT_FALSE(record::read_refusing_own_repeats(R"({"id":1,"id":1})", {}, by_hand));
  EXPECT_TRUE(record::read_refusing_own_repeats(R"({"di":1,"di":1})", {}, by_hand));
}

// A record that reads and writes itself, kept in a described one.
struct Stamp {
  std::string at;
  // The path received is already the full one, so it goes on to as_string unchanged; adding to it
  // here would name the place wrongly.
  static record::Read<Stamp> from_json(const Value& v, std::string_view path) {
    auto at = as_string(v, path);
    if (!at)
      return std::unexpected(std::move(at.error()));
    return Stamp{*at};
  }
  // The form is a bare string, not an object with a member "at", which matches what from_json
  // accepts.
  Value to_json() const { return Value(at); }
};
struct Stamped {
  Stamp stamp;
  std::optional<Stamp> previous;
};
// Own hands the value to the type's from_json and to_json. Presence is still settled by the
// record: a null previous is accepted by nullable, although from_json itself would refuse it.
constexpr auto kStamped =
    record::fields<Stamped>(record::Options{.array_form = false, .located = true},
                            record::required<record::Own<Stamp>>("stamp", &Stamped::stamp),
                            record::nullable<record::Own<Stamp>>("previous", &Stamped::previous));

TEST(Record, ARecordThatReadsItselfTakesTheWholePathAndWritesItsOwnForm) {
  auto read = record::read(kStamped, parsed(R"({"previous":null,"stamp":"t1"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->stamp.at, "t1");
  EXPECT_FALSE(read->previous);
  EXPECT_EQ(write(record::write(kStamped, *read)).value(), R"({"stamp":"t1","previous":null})");
  // The number 2 gets past the null check and reaches Stamp::from_json, whose error comes back
  // with the joined path at.previous.
  auto refused = record::Of<kStamped>::read(parsed(R"({"stamp":"t1","previous":2})"), "at");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, "at.previous");
  EXPECT_EQ(refused.error().message, R"("at.previous" must be a string)");
}

struct Mark {
  std::string label;
};
record::Read<Mark> read_mark(const Value& v, std::string_view path) {
  auto label = as_string(v, path);
  if (!label)
    return std::unexpected(std::move(label.error()));
  return Mark{*label};
}
// Adds a prefix that read_mark does not remove, so the output shows that this function did the
// writing. Reading and writing are not inverses here: "a" becomes "mark:a".
void write_mark(const Mark& mark, Value& out) {
  out = "mark:" + mark.label;
}
struct Marked {
  std::vector<Mark> marks;
};
// The pair of functions serves one element; the list supplies the index, so a fault in the second
// element reaches read_mark with the path marks[1].
constexpr auto kMarked =
    record::fields<Marked>(record::Options{.array_form = false, .located = true},
                           record::required<record::List<record::Calls<&read_mark, &write_mark>>>(
                               "marks", &Marked::marks));

// One written the way nlohmann converts a type, into the value it is given.
struct Tally {
  std::uint64_t count = 0;
};
// Accepts a bare unsigned number, while to_json below writes an object, so a test can tell which
// of the two functions was used.
record::Read<Tally> read_tally(const Value& v, std::string_view path) {
  auto count = as_u64(v, path);
  if (!count)
    return std::unexpected(std::move(count.error()));
  return Tally{*count};
}
// The signature is the one nlohmann looks for by argument-dependent lookup, so it has to stay in
// the namespace of Tally. The doubled braces make an object with one member; a single pair would
// make the array ["count",3].
void to_json(Value& out, const Tally& tally) {
  out = Value{{"count", tally.count}};
}
struct Tallied {
  Tally tally;
};
// Calls is given a reader alone; writing then goes through to_json.
constexpr auto kTallied =
    record::fields<Tallied>(record::required<record::Calls<&read_tally>>("tally", &Tallied::tally));

TEST(Record, ARecordReadAndWrittenByFunctionsOfItsModuleUsesBoth) {
  auto tallied = record::read(kTallied, parsed(R"({"tally":3})"));
  ASSERT_TRUE(tallied) << tallied.error().message;
  EXPECT_EQ(write(record::write(kTallied, *tallied)).value(), R"({"tally":{"count":3}})");

  // Both marks are read as plain labels and come back with the prefix, so the writer ran for each
  // element.
  auto read = record::read(kMarked, parsed(R"({"marks":["a","b"]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(write(record::write(kMarked, *read)).value(), R"({"marks":["mark:a","mark:b"]})");
  auto refused = record::read(kMarked, parsed(R"({"marks":["a",1]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, "marks[1]");
  EXPECT_EQ(refused.error().message, R"("marks[1]" must be a string)");
}

struct Place {
  std::filesystem::path at;
};
constexpr auto kPlace = record::fields<Place>(record::Options{.array_form = false, .located = true},
                                              record::required<record::Path>("at", &Place::at));

TEST(Record, APathTravelsAsItsText) {
  // The space in the path is deliberate: the text has to come back unchanged, without quoting or
  // escaping.
  auto read = record::read(kPlace, parsed(R"({"at":"/data/a b/c"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at, std::filesystem::path("/data/a b/c"));
  EXPECT_EQ(write(record::write(kPlace, *read)).value(), R"({"at":"/data/a b/c"})");
  auto refused = record::read(kPlace, parsed(R"({"at":["/data"]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"("at" must be a string)");
}

struct Painted {
  Shade shade = Shade::light;
  std::optional<Shade> tint;
};
// The same kind under two presences: shade must be there, tint may be absent or null and is then
// left out on writing.
constexpr auto kPainted =
    record::fields<Painted>(record::Options{.array_form = false, .located = true},
                            record::required<record::Name<Shade>>("shade", &Painted::shade),
                            record::optional<record::Name<Shade>>("tint", &Painted::tint));

TEST(Record, ANameIsTakenOnlyAsItsTextAndAnotherIsAnUnknownName) {
  auto read = record::read(kPainted, parsed(R"({"shade":"dark","tint":null})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->shade, Shade::dark);
  EXPECT_EQ(write(record::write(kPainted, *read)).value(), R"({"shade":"dark"})");
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
    const char* message;
  };
  // A wrong name in the optional tint is still a fault; only absence and null are forgiven, not a
  // value that cannot be read.
  for (const auto& c : std::vector<Case>{
           {R"({"shade":"Dark"})", ReadErrorKind::invalid_value, "shade", "unknown name"},
           {R"({"shade":{"dark":null}})", ReadErrorKind::wrong_type, "shade",
            R"("shade" must be a string)"},
           {R"({"shade":"dark","tint":"grey"})", ReadErrorKind::invalid_value, "tint",
            "unknown name"},
       }) {
    auto refused = record::read(kPainted, parsed(c.text));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().path, c.path) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
  }
}

TEST(Record, ATagIsReadAloneWithTheStrictReadersWords) {
  // The shade is the second member, so finding the tag does not depend on where it stands in the
  // object.
  const Value value = parsed(R"({"size":1,"shade":"dark"})");
  // With a kind as template argument the tag comes back as that kind's type, here the enumerator;
  // without one it comes back as text.
  EXPECT_EQ(record::read_tag<record::Name<Shade>>(value, "shade", "at").value(), Shade::dark);
  EXPECT_EQ(record::read_tag(value, "shade").value(), "dark");
  // The tag is put ahead of the members the value already has; adding it the ordinary way would
  // leave it after size.
  EXPECT_EQ(write(record::tagged("shade", "dark", parsed(R"({"size":1})"))).value(),
            R"({"shade":"dark","size":1})");
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
    const char* message;
  };
  // The two faults of the tag are placed at at.shade, but an array has no members to look in, so
  // the fault is the value's own and stays at "at".
  for (const auto& c : std::vector<Case>{
           {R"({"size":1})", ReadErrorKind::missing_member, "at.shade",
            R"(member "at.shade" is missing)"},
           {R"({"shade":1})", ReadErrorKind::wrong_type, "at.shade",
            R"("at.shade" must be a string)"},
           {R"(["dark"])", ReadErrorKind::wrong_type, "at", R"("at" must be an object)"},
       }) {
    auto refused = record::read_tag(parsed(c.text), "shade", "at");
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().path, c.path) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
  }
}

struct Credential {
  std::string key;
  // A separate type from std::string: its text is reached through reveal, so code that needs the
  // characters has to ask for them by name.
  secret::SecretString value;
};
constexpr auto kCredential =
    record::fields<Credential>(record::Options{.array_form = false, .located = true},
                               record::required<record::Text>("key", &Credential::key),
                               record::required<record::SecretText>("value", &Credential::value));

TEST(Record, ASecretTextIsReadIntoItsOwnBufferAndWordedAsAText) {
  auto read = record::read(kCredential, parsed(R"({"key":"K","value":"s3cret"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value.reveal(), "s3cret");
  // The message matches that of an ordinary text field and names only the path and the expected
  // type, not the value found.
  auto refused = record::read(kCredential, parsed(R"({"key":"K","value":7})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "value");
  EXPECT_EQ(refused.error().message, R"("value" must be a string)");
}

struct Carried {
  std::optional<std::string> label;
};
// Held ties an optional member to a required presence: the C++ side may be empty, yet reading
// insists on a value.
constexpr auto kCarried =
    record::fields<Carried>(record::Options{.array_form = false, .located = true},
                            record::required<record::Held<record::Text>>("label", &Carried::label));

TEST(Record, AHeldValueMustBeThereAndIsWrittenAsNullWhenAbsent) {
  auto read = record::read(kCarried, parsed(R"({"label":"a"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->label, "a");
  // Writing accepts an empty label and gives null, which the reader then refuses in the loop
  // below. A record written without its label is thus not readable by the same description.
  EXPECT_EQ(write(record::write(kCarried, Carried{})).value(), R"({"label":null})");
  for (const char* text : {"{}", R"({"label":null})"})
    EXPECT_FALSE(record::read(kCarried, parsed(text))) << text;
  EXPECT_EQ(record::read(kCarried, parsed("{}")).error().message, R"(member "label" is missing)");
}

struct Worded {
  Shade shade = Shade::light;
};
// The wording in the template argument covers unknown names only. A value that is not a string,
// null included, keeps the general message that names the path.
constexpr auto kWorded = record::fields<Worded>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Name<Shade, "not a shade">>("shade", &Worded::shade));

TEST(Record, ANameTakesItsTextOnlyAndWordsAnyOtherAsTheRecordSays) {
  auto read = record::read(kWorded, parsed(R"({"shade":"dark"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->shade, Shade::dark);
  EXPECT_EQ(write(record::write(kWorded, *read)).value(), R"({"shade":"dark"})");
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"shade":"dim"})", ReadErrorKind::invalid_value, "not a shade"},
           {R"({"shade":{"dark":null}})", ReadErrorKind::wrong_type, "\"shade\" must be a string"},
           {R"({"shade":null})", ReadErrorKind::wrong_type, "\"shade\" must be a string"},
       }) {
    auto refused = record::read(kWorded, parsed(c.text));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
    EXPECT_EQ(refused.error().path, "shade") << c.text;
  }
  EXPECT_EQ(record::not_an_object("a.b").message, "\"a.b\" must be an object");
}

// Passes the path on, so faults inside are placed under the outer record. It reads by kInner's own
// options and therefore takes the array form ["o",4] as well.
std::expected<Inner, ReadError> read_inner(const Value& v, std::string_view path) {
  return record::read_at(kInner, v, path);
}
// Leaves out revision, so its output differs from what kInner would write. That output cannot be
// read back by read_inner, which requires the revision.
void write_inner(const Inner& inner, Value& out) {
  out = Value::object();
  out["ref"] = inner.ref;
}

// Names only, an object-only record, a map and a record of another module with its own writer.
struct Catalog {
  Shade shade = Shade::light;
  Inner main;
  // std::map keeps its keys in order, so counts given as b then a are written as a then b,
  // whatever order the text had.
  std::map<std::string, std::uint64_t> counts;
  std::optional<Inner> other;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};
// Main and other hold the same struct under different kinds: Object refuses the array form that
// kInner would otherwise allow, while other goes through read_inner and accepts it.
constexpr auto kCatalog = record::fields<Catalog>(
    record::required<record::Name<Shade, "not one of the accepted names">>("shade",
                                                                           &Catalog::shade),
    record::required<record::Object<kInner>>("main", &Catalog::main),
    record::required<record::Map<record::U64>>("counts", &Catalog::counts),
    record::optional<record::Calls<&read_inner, &write_inner>>("other", &Catalog::other));
// The same fields as kCatalog with other options. The two must be kept in step, because the fault
// cases read each text with both and expect equal kinds and paths.
constexpr auto kLocatedCatalog = record::fields<Catalog>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Name<Shade, "not one of the accepted names">>("shade",
                                                                           &Catalog::shade),
    record::required<record::Object<kInner>>("main", &Catalog::main),
    record::required<record::Map<record::U64>>("counts", &Catalog::counts),
    record::optional<record::Calls<&read_inner, &write_inner>>("other", &Catalog::other));

TEST(Record, NamesObjectOnlyRecordsMapsAndOutsideWritersReadAtTheirPath) {
  auto read = record::read_at(
      kCatalog,
      parsed(R"({"counts":{"b":2,"a":1},"main":{"ref":"r","revision":1},"shade":"dark",)"
             R"("other":["o",4]})"),
      "at");
  ASSERT_TRUE(read) << read.error().message;
  // Revision 4 was read into other, yet the text below shows just its ref, which is the sign that
  // write_inner was used.
  EXPECT_EQ(*read, (Catalog{Shade::dark, {"r", 1}, {{"a", 1}, {"b", 2}}, Inner{"o", 4}}));
  EXPECT_EQ(*write(record::write(kCatalog, *read)),
            R"({"shade":"dark","main":{"ref":"r","revision":1},"counts":{"a":1,"b":2},)"
            R"("other":{"ref":"o"}})");

  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
    const char* located_message;
  };
  // A nested record words its faults by its own description's options.
  const Case cases[] = {
      {R"({"shade":{"dark":null},"main":{"ref":"r","revision":1},"counts":{}})",
       ReadErrorKind::wrong_type, "at.shade", R"("at.shade" must be a string)"},
      {R"({"shade":"dim","main":{"ref":"r","revision":1},"counts":{}})",
       ReadErrorKind::invalid_value, "at.shade", "not one of the accepted names"},
      {R"({"shade":"dark","main":["r",1],"counts":{}})", ReadErrorKind::wrong_type, "at.main",
       "expected an object"},
      {R"({"shade":"dark","main":{"ref":"r","revision":1},"counts":[]})", ReadErrorKind::wrong_type,
       "at.counts", R"("at.counts" must be an object)"},
      {R"({"shade":"dark","main":{"ref":"r","revision":1},"counts":{"a":1,"b":"2"}})",
       ReadErrorKind::wrong_type, "at.counts.b", R"("at.counts.b" must be an integer)"},
      {R"({"shade":"dark","main":{"ref":"r","revision":1},"counts":{},"other":{"ref":"o"}})",
       ReadErrorKind::missing_member, "at.other.revision", "missing member"},
  };
  // Only the wording may depend on located, so kind and path are compared for both descriptions
  // and the message for the located one alone. In the entries for main and other the short wording
  // remains, since those faults are worded by kInner.
  for (const auto& c : cases) {
    auto plain = record::read_at(kCatalog, parsed(c.text), "at");
    auto located = record::read_at(kLocatedCatalog, parsed(c.text), "at");
    ASSERT_FALSE(plain) << c.text;
    ASSERT_FALSE(located) << c.text;
    EXPECT_EQ(plain.error().kind, c.kind) << c.text;
    EXPECT_EQ(plain.error().path, c.path) << c.text;
    EXPECT_EQ(located.error().kind, c.kind) << c.text;
    EXPECT_EQ(located.error().path, c.path) << c.text;
    EXPECT_EQ(located.error().message, c.located_message) << c.text;
  }
}

// A variant picked by its tag; its count may be left out or be null, and is always written.
struct TagTally {
  // The default is not zero, so a count that was left untouched can be told from one that was
  // reset.
  std::uint64_t count = 5;
  friend bool operator==(const TagTally&, const TagTally&) = default;
};
// The tag, the path and the wording all sit in the description, so read_tag and read take them
// from one place and report faults under "at".
constexpr auto kTagTally = record::fields<TagTally>(
    record::Options{.array_form = false, .tag = "kind", .path = "at", .located = true},
    record::defaulted_or_null<record::U64>("count", &TagTally::count));

TEST(Record, ATaggedRecordReadsItsTagFirstAndWritesItFirst) {
  struct Case {
    const char* text;
    std::uint64_t count;
  };
  for (const auto& c : std::vector<Case>{{R"({"count":2,"kind":"tally"})", 2},
                                         {R"({"kind":"tally","count":null})", 5},
                                         {R"({"kind":"tally"})", 5}}) {
    // Kept in a variable because it is read twice: first for the tag, which would pick the
    // variant, then for the record, which skips the tag.
    const Value value = parsed(c.text);
    ASSERT_EQ(record::read_tag(value, kTagTally.options).value(), "tally") << c.text;
    auto read = record::read(kTagTally, value);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->count, c.count) << c.text;
  }
  Value out;
  // This overload fills a Value the caller owns. The default count of 5 is written too, not
  // dropped for being the default.
  record::write_tagged(kTagTally, "tally", TagTally{}, out);
  EXPECT_EQ(*write(out), R"({"kind":"tally","count":5})");

  struct Fault {
    const char* text;
    ReadErrorKind kind;
    const char* path;
    const char* message;
  };
  for (const auto& f : std::vector<Fault>{
           {R"([])", ReadErrorKind::wrong_type, "at", R"("at" must be an object)"},
           {R"({"count":1})", ReadErrorKind::missing_member, "at.kind",
            R"(member "at.kind" is missing)"},
           {R"({"kind":1})", ReadErrorKind::wrong_type, "at.kind", R"("at.kind" must be a string)"},
       }) {
    auto tag = record::read_tag(parsed(f.text), kTagTally.options);
    ASSERT_FALSE(tag) << f.text;
    EXPECT_EQ(tag.error().kind, f.kind) << f.text;
    EXPECT_EQ(tag.error().path, f.path) << f.text;
    EXPECT_EQ(tag.error().message, f.message) << f.text;
  }
  // With no path set, the fault is placed at "kind" itself, without a leading dot.
  auto unplaced = record::read_tag(parsed(R"({"kind":1})"), record::Options{.tag = "kind"});
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().path, "kind");
}

struct Flagged {
  std::string name;
  bool repaired = false;
};
// Elided compares with nothing in the text: a false repaired is left out on writing whether it was
// given or absent, so the second case does not come back as it was sent.
constexpr auto kFlagged =
    record::fields<Flagged>(record::Options{.array_form = false, .located = true},
                            record::required<record::Text>("name", &Flagged::name),
                            record::elided<record::Bool>("repaired", &Flagged::repaired));

TEST(Record, AnElidedMemberIsWrittenOnlyWhenSetAndMayNotBeNull) {
  struct Case {
    const char* text;
    bool repaired;
    const char* written;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"name":"n"})", false, R"({"name":"n"})"},
           {R"({"name":"n","repaired":false})", false, R"({"name":"n"})"},
           {R"({"name":"n","repaired":true})", true, R"({"name":"n","repaired":true})"},
       }) {
    auto read = record::read(kFlagged, parsed(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->repaired, c.repaired) << c.text;
    EXPECT_EQ(write(record::write(kFlagged, *read)).value(), c.written) << c.text;
  }
  // The member may be missing, but a null is passed to Bool and refused there.
  auto refused = record::read(kFlagged, parsed(R"({"name":"n","repaired":null})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "repaired");
}

TEST(Record, ReadFromTextParsesInTheGivenModeFirst) {
  auto read = record::read_text(kFlagged, R"({"name":"n","repaired":true})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->repaired);
  // The text is 12 bytes long and would make a valid record, so the limit of 4 is what stops it.
  // Parser faults and record faults arrive through the same error type, and the next check shows
  // one of the second sort.
  EXPECT_EQ(record::read_text(kFlagged, R"({"name":"n"})", {.max_bytes = 4}).error().kind,
            ReadErrorKind::too_large);
  EXPECT_EQ(record::read_text(kFlagged, R"({"name":"n","x":1})").error().kind,
            ReadErrorKind::unknown_member);
}

struct Asked {
  std::string key;
  // Defaults to true, since a false default would look the same as a bool that was merely zeroed.
  bool needed = true;
};
// No options are given, so the array form is open: in ["k",null] the null stands in the place of
// needed and leaves the default alone.
constexpr auto kAsked =
    record::fields<Asked>(record::required<record::Text>("key", &Asked::key),
                          record::defaulted_or_null<record::Bool>("needed", &Asked::needed));

TEST(Record, ADefaultedOrNullMemberKeepsItsDefaultForNullAndAbsenceAlike) {
  struct Case {
    const char* text;
    bool needed;
  };
  for (const auto& c : std::vector<Case>{{R"({"key":"k"})", true},
                                         {R"({"key":"k","needed":null})", true},
                                         {R"({"key":"k","needed":false})", false},
                                         {R"(["k",null])", true}}) {
    auto read = record::read(kAsked, parsed(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->needed, c.needed) << c.text;
  }
  // The member is written although it equals its default, which sets this presence apart from
  // elided.
  EXPECT_EQ(write(record::write(kAsked, Asked{"k", true})).value(), R"({"key":"k","needed":true})");
  auto refused = record::read(kAsked, parsed(R"({"key":"k","needed":"yes"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "needed");
}

struct CarriedArray {
  std::optional<Value> steps;
};
// The kind checks that the value is an array and goes no further; the elements are not described
// and may be of any type.
constexpr auto kCarriedArray = record::fields<CarriedArray>(
    record::Options{.array_form = false, .path = "at", .located = true},
    record::or_null<record::Array>("steps", &CarriedArray::steps));

TEST(Record, AnArrayIsKeptAsItCameAndAnythingElseIsWordedAsTheStrictReaderDoes) {
  // The object inside has b before a, and it comes back that way; Sorted would have swapped them.
  auto read = record::read(kCarriedArray, parsed(R"({"steps":[1,{"b":2,"a":1},null]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(write(record::write(kCarriedArray, *read)).value(),
            R"({"steps":[1,{"b":2,"a":1},null]})");
  EXPECT_EQ(write(record::write(kCarriedArray, CarriedArray{})).value(), R"({"steps":null})");
  auto refused = record::read(kCarriedArray, parsed(R"({"steps":{}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "at.steps");
  EXPECT_EQ(refused.error().message, R"("at.steps" must be an array)");
  // Called without a path, so only the kind is checked and no particular wording is asked for.
  auto unlocated = record::Array::read(parsed("3"));
  ASSERT_FALSE(unlocated);
  EXPECT_EQ(unlocated.error().kind, ReadErrorKind::wrong_type);
}

TEST(Record, AppendedMembersFollowTheOnesAlreadyThere) {
  Value out = Value::object();
  out["kind"] = "inner";
  // Adds to what out already holds, so the kind set by hand stays first, and a second record can
  // follow the first in the same object. The names of the records must differ for this to give one
  // member for each field.
  record::append(kInner, Inner{"r", 2}, out);
  // The empty steps is still written as null, by the rule of its presence; the path "at" in this
  // description does not show in the output.
  record::append(kCarriedArray, CarriedArray{}, out);
  EXPECT_EQ(write(out).value(), R"({"kind":"inner","ref":"r","revision":2,"steps":null})");
}

}  // namespace
}  // namespace caldermoss::json
