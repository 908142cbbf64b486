#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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

std::expected<Inner, ReadError> read_inner(const Value& v, std::string_view path) {
  return record::read_at(kInner, v, path);
}
void write_inner(const Inner& inner, Value& out) {
  out = Value::object();
  out["ref"] = inner.ref;
}

// Names only, an object-only record, a map and a record of another module with its own writer.
struct Catalog {
  Shade shade = Shade::light;
  Inner main;
  std::map<std::string, std::uint64_t> counts;
  std::optional<Inner> other;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};
constexpr auto kCatalog = record::fields<Catalog>(
    record::required<record::Name<Shade>>("shade", &Catalog::shade),
    record::required<record::Object<kInner>>("main", &Catalog::main),
    record::required<record::Map<record::U64>>("counts", &Catalog::counts),
    record::optional<record::Calls<&read_inner, &write_inner>>("other", &Catalog::other));
constexpr auto kLocatedCatalog = record::fields<Catalog>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Name<Shade>>("shade", &Catalog::shade),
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
struct Tally {
  std::uint64_t count = 5;
  friend bool operator==(const Tally&, const Tally&) = default;
};
constexpr auto kTally = record::fields<Tally>(
    record::Options{.array_form = false, .tag = "kind", .path = "at", .located = true},
    record::defaulted_or_null<record::U64>("count", &Tally::count));

TEST(Record, ATaggedRecordReadsItsTagFirstAndWritesItFirst) {
  struct Case {
    const char* text;
    std::uint64_t count;
  };
  for (const auto& c : std::vector<Case>{{R"({"count":2,"kind":"tally"})", 2},
                                         {R"({"kind":"tally","count":null})", 5},
                                         {R"({"kind":"tally"})", 5}}) {
    const Value value = parsed(c.text);
    ASSERT_EQ(record::read_tag(value, kTally.options).value(), "tally") << c.text;
    auto read = record::read(kTally, value);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->count, c.count) << c.text;
  }
  Value out;
  record::write_tagged(kTally, "tally", Tally{}, out);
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
    auto tag = record::read_tag(parsed(f.text), kTally.options);
    ASSERT_FALSE(tag) << f.text;
    EXPECT_EQ(tag.error().kind, f.kind) << f.text;
    EXPECT_EQ(tag.error().path, f.path) << f.text;
    EXPECT_EQ(tag.error().message, f.message) << f.text;
  }
  auto unplaced = record::read_tag(parsed(R"({"kind":1})"), record::Options{.tag = "kind"});
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().path, "kind");
}

}  // namespace
}  // namespace caldermoss::json
