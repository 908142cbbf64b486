#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace caldermoss::json {
namespace {

enum class Shade : std::uint8_t { light, dark };
constexpr auto kShadeNames = named_enum::name_table<Shade::dark>({"light", "dark"});
constexpr const auto& enum_names(Shade) {
  return kShadeNames;
}

struct Inner {
  std::string ref;
  std::uint64_t revision = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto kInner =
    record::fields<Inner>(record::required<record::Text>("ref", &Inner::ref),
                          record::required<record::U64>("revision", &Inner::revision));

// One member of each presence, an enumeration, a nested record and a list of them.
struct Sample {
  std::optional<bool> flag;
  std::string name;
  std::optional<std::string> label;
  Shade shade = Shade::light;
  std::vector<Inner> items;
  std::optional<Shade> tint;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto kSample = record::fields<Sample>(
    record::optional<record::Bool>("flag", &Sample::flag),
    record::required<record::Text>("name", &Sample::name),
    record::nullable<record::Text>("label", &Sample::label),
    record::required<record::Enum<Shade>>("shade", &Sample::shade),
    record::required<record::List<record::Of<kInner>>>("items", &Sample::items),
    record::omittable<record::Enum<Shade>>("tint", &Sample::tint));

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Record, ReadsTheObjectAndTheArrayFormAlike) {
  const Sample expected{std::nullopt, "n", std::nullopt, Shade::dark, {{"r", 7}}, std::nullopt};
  for (const char* text : {
           R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":7}]})",
           R"({"items":[["r",7]],"shade":{"dark":null},"label":null,"name":"n","flag":null})",
           // shorter: the trailing omittable member is absent
           R"([null,"n",null,"dark",[["r",7]]])",
       }) {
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
    auto read = record::read(kSample, parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

TEST(Record, WritesDeclarationOrderWithAbsentMembersByPresence) {
  Sample s{std::nullopt, "n", std::nullopt, Shade::light, {{"r", 1}}, Shade::dark};
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"name":"n","label":null,"shade":"light","items":[{"ref":"r","revision":1}],"tint":"dark"})");
  s.flag = false;
  s.label = "l";
  s.tint.reset();
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"flag":false,"name":"n","label":"l","shade":"light","items":[{"ref":"r","revision":1}]})");
  EXPECT_EQ(
      *write(record::sorted(record::write(kSample, s))),
      R"({"flag":false,"items":[{"ref":"r","revision":1}],"label":"l","name":"n","shade":"light"})");
}

TEST(Record, OptionsSkipATagIgnoreUnknownsAndRefuseTheArrayForm) {
  const Value tagged = parsed(R"({"revision":2,"kind":"x","ref":"a"})");
  EXPECT_FALSE(record::read(kInner, tagged));
  auto read = record::read(kInner, tagged, {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));
  read = record::read(kInner, parsed(R"(["x","a",2])"), {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));

  EXPECT_TRUE(record::read(kInner, parsed(R"({"ref":"a","revision":2,"more":[]})"),
                           {.unknown = UnknownMembers::ignore}));
  EXPECT_FALSE(record::read(kInner, parsed(R"(["a",2])"), {.array_form = false}));
}

// The forms a reply record needs beyond the basic presences.
struct Reply {
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::optional<Inner>> change;
  std::uint32_t count = 0;
  Value extra;
  friend bool operator==(const Reply&, const Reply&) = default;
};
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
    auto read = record::Of<kReply>::read(parsed(c.text), "at");
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text;
    EXPECT_EQ(read.error().path, c.path) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(Record, LocatedObjectOnlyFormWordsAnotherValueAsTheStrictReader) {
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
    auto again = record::read(kReply, record::write(kReply, *read));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *read) << c.text;
  }
}

// A record that adds members to its base's description.
struct Signed : Inner {
  std::string by;
};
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
constexpr auto kReading =
    record::fields<Reading>(record::Options{.array_form = false, .located = true},
                            record::or_null<record::Number>("level", &Reading::level));

TEST(Record, ANumberTakesIntegersAndNamesItsPathWhenItIsNone) {
  struct Case {
    const char* text;
    std::optional<double> level;
    const char* written;
  };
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

struct Painted {
  Shade shade = Shade::light;
};
constexpr auto kPainted = record::fields<Painted>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Name<Shade, "not a shade">>("shade", &Painted::shade));

TEST(Record, ANameTakesItsTextOnlyAndWordsAnyOtherAsTheRecordSays) {
  auto read = record::read(kPainted, parsed(R"({"shade":"dark"})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->shade, Shade::dark);
  EXPECT_EQ(write(record::write(kPainted, *read)).value(), R"({"shade":"dark"})");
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
    auto refused = record::read(kPainted, parsed(c.text));
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
    EXPECT_EQ(refused.error().path, "shade") << c.text;
  }
  EXPECT_EQ(record::not_an_object("a.b").message, "\"a.b\" must be an object");
}

struct Asked {
  std::string key;
  bool needed = true;
};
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
  EXPECT_EQ(write(record::write(kAsked, Asked{"k", true})).value(), R"({"key":"k","needed":true})");
  auto refused = record::read(kAsked, parsed(R"({"key":"k","needed":"yes"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "needed");
}

struct Carried {
  std::optional<Value> steps;
};
constexpr auto kCarried =
    record::fields<Carried>(record::Options{.array_form = false, .path = "at", .located = true},
                            record::or_null<record::Array>("steps", &Carried::steps));

TEST(Record, AnArrayIsKeptAsItCameAndAnythingElseIsWordedAsTheStrictReaderDoes) {
  auto read = record::read(kCarried, parsed(R"({"steps":[1,{"b":2,"a":1},null]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(write(record::write(kCarried, *read)).value(), R"({"steps":[1,{"b":2,"a":1},null]})");
  EXPECT_EQ(write(record::write(kCarried, Carried{})).value(), R"({"steps":null})");
  auto refused = record::read(kCarried, parsed(R"({"steps":{}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(refused.error().path, "at.steps");
  EXPECT_EQ(refused.error().message, R"("at.steps" must be an array)");
  auto unlocated = record::Array::read(parsed("3"));
  ASSERT_FALSE(unlocated);
  EXPECT_EQ(unlocated.error().kind, ReadErrorKind::wrong_type);
}

TEST(Record, AppendedMembersFollowTheOnesAlreadyThere) {
  Value out = Value::object();
  out["kind"] = "inner";
  record::append(kInner, Inner{"r", 2}, out);
  record::append(kCarried, Carried{}, out);
  EXPECT_EQ(write(out).value(), R"({"kind":"inner","ref":"r","revision":2,"steps":null})");
}

}  // namespace
}  // namespace caldermoss::json
