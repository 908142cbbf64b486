/*
 * Checks the configuration of a Docker preview in three steps: reading JSON, writing it in one
 * fixed form, and judging it by the rules. read settles the form alone, so it accepts documents
 * that valid refuses. write puts members in a fixed order and maps by key, so equal configurations
 * give the same text and the same digest. Most tests start from fixture(), a web service that is
 * built and a cache service that uses an image, and change one detail, so that a refusal has a
 * single cause.
 */
#include "previews/docker/types/docker_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::previews::docker_types {
namespace {

// The canonical compact form of the fixture below: members in their fixed order, maps by key.
constexpr std::string_view kCanonical =
    R"({"services":[{"name":"web","image":null,"build":{"context":"app","dockerfile":"docker/web.Dockerfile","target":"prod","args":{"A_ARG":"1","NODE_ENV":"production"}},"platform":"linux/amd64","command":["npm","start"],"environment":{"API_TOKEN":{"kind":"secret","key":"API_TOKEN"},"CACHE_URL":{"kind":"service","service":"cache","scheme":"redis","port":6379,"path":"/0"},"MODE":{"kind":"value","value":"a$b"}},"dependsOn":["cache"],"healthCommand":["curl","-f","http://localhost:3000/"],"temporaryDirectories":["/tmp"]},{"name":"cache","image":"redis:7","build":null,"entrypoint":[],"command":[],"environment":{},"dependsOn":[],"healthCommand":[],"temporaryDirectories":[]}],"endpoint":{"service":"web","port":3000}})";

// The same configuration as the agent service might send it: every object in another order,
// `kind` last, `platform` absent in place of null left out.
constexpr std::string_view kShuffled = R"({
  "endpoint": {"port": 3000, "service": "web"},
  "services": [
    {"temporaryDirectories": ["/tmp"], "healthCommand": ["curl", "-f", "http://localhost:3000/"],
     "dependsOn": ["cache"],
     "environment": {
       "MODE": {"value": "a$b", "kind": "value"},
       "CACHE_URL": {"path": "/0", "port": 6379, "scheme": "redis", "service": "cache",
                     "kind": "service"},
       "API_TOKEN": {"key": "API_TOKEN", "kind": "secret"}},
     "command": ["npm", "start"], "platform": "linux/amd64",
     "build": {"args": {"NODE_ENV": "production", "A_ARG": "1"}, "target": "prod",
               "dockerfile": "docker/web.Dockerfile", "context": "app"},
     "name": "web"},
    {"temporaryDirectories": [], "healthCommand": [], "dependsOn": [], "environment": {},
     "command": [], "entrypoint": [], "image": "redis:7", "name": "cache"}
  ]
})";

// The fixture's web service takes one secret, API_TOKEN, and valid accepts it because the name is
// listed here.
const std::vector<std::string> kApproved = {"API_TOKEN"};

// Reads the shuffled text, so every test that starts here also depends on member order making no
// difference. Each call returns a new value that the caller may change freely.
DockerPreview fixture() {
  auto preview = DockerPreview::read(kShuffled);
  EXPECT_TRUE(preview.has_value()) << preview.error().message;
  return *preview;
}

TEST(DockerPreviewForm, DigestAndTextDoNotDependOnMemberOrder) {
  const auto preview = fixture();
  EXPECT_TRUE(preview.valid(kApproved));
  EXPECT_EQ(preview.write().value(), kCanonical);
  // The digest is fixed as a literal, so a change to the written form that would disown digests
  // stored earlier shows up here.
  EXPECT_EQ(configuration_digest(preview).value(),
            "a5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655");

  // The round trip: the canonical text reads back to an equal value, and its digest is the one
  // obtained from the shuffled text.
  auto again = DockerPreview::read(kCanonical);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, preview);
  EXPECT_EQ(configuration_digest(*again).value(), configuration_digest(preview).value());
}

TEST(DockerPreviewForm, SecretNameIsTheKeysDigest) {
  EXPECT_EQ(secret_name("API_TOKEN").value(),
            "CALDERMOSS_VALUE_f01bd2bec244960584f67d8da539c8fa1e35ef480b57e249e457bbc68e44e236");
  // The prefix CALDERMOSS_VALUE_ has 17 characters and the digest 64 hexadecimal digits, 81 in
  // all.
  EXPECT_EQ(secret_name("API_TOKEN").value().size(), 81u);
  EXPECT_NE(secret_name("API_TOKEN").value(), secret_name("API_TOKEN2").value());
}

TEST(DockerPreviewForm, CompactTextEscapesOnlyWhatJsonRequires) {
  auto preview = fixture();
  // Holds a quote, a backslash, a slash, the byte 7f, a two-byte UTF-8 letter, the five control
  // characters that have short escapes and two that have none. The zero-one byte is added as a
  // counted string to keep its escape apart from the text around it.
  preview.services[1].command = {std::string("q\"b\\s/\x7f\xc3\xa9") + "\b\t\n\f\r" +
                                 std::string(1, '\x01') + "\x1f"};
  const auto text = preview.write().value();
  EXPECT_NE(text.find(R"("command":["q\"b\\s/)"
                      "\x7f\xc3\xa9"
                      R"(\b\t\n\f\r\u0001\u001f"])"),
            std::string::npos)
      << text;
}

TEST(DockerPreviewForm, ReadingIsStrictExceptForMapKeys) {
  // Wraps one service in an otherwise complete document whose endpoint names service a, so a case
  // can go wrong inside the service alone.
  const auto with_service = [](std::string_view service) {
    return std::string(R"({"endpoint":{"service":"a","port":1},"services":[)") +
           std::string(service) + "]}";
  };
  // The list and map members that a service has to carry, all empty. The text has no comma at
  // either end, so each case adds its own.
  const std::string base_members =
      R"("command":[],"environment":{},"dependsOn":[],"healthCommand":[],"temporaryDirectories":[])";
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Form alone is tested here: port 0, an empty service list and a service with neither image nor
  // build all read, although valid refuses them. Port 65536 does not fit sixteen bits, and 80.0 is
  // refused for being a float. A name given twice is an error for a member but not for a map key,
  // since environment and args hold names chosen by the user. Inside an environment value the
  // names are members again, so the last case is refused.
  const std::vector<Case> cases = {
      {"plain", with_service(R"({"name":"a","image":"x",)" + base_members + "}"), true},
      {"image null", with_service(R"({"name":"a","image":null,)" + base_members + "}"), true},
      {"unknown service member",
       with_service(R"({"name":"a","image":"x","extra":1,)" + base_members + "}"), false},
      {"unknown top member", R"({"endpoint":{"service":"a","port":1},"services":[],"x":null})",
       false},
      {"unknown endpoint member",
       R"({"endpoint":{"service":"a","port":1,"host":"h"},"services":[]})", false},
      {"unknown build member",
       with_service(R"({"name":"a","build":{"context":".","file":"x"},)" + base_members + "}"),
       false},
      {"unknown environment member",
       with_service(R"({"name":"a","image":"x","command":[],"dependsOn":[],"healthCommand":[],)"
                    R"("temporaryDirectories":[],"environment":{"A":{"kind":"value","value":"",)"
                    R"("key":"B"}}})"),
       false},
      {"kind in upper case",
       with_service(
           R"({"name":"a","image":"x","command":[],"dependsOn":[],"healthCommand":[],)"
           R"("temporaryDirectories":[],"environment":{"A":{"kind":"Value","value":""}}})"),
       false},
      {"kind missing",
       with_service(R"({"name":"a","image":"x","command":[],"dependsOn":[],"healthCommand":[],)"
                    R"("temporaryDirectories":[],"environment":{"A":{"value":""}}})"),
       false},
      {"no command",
       with_service(
           R"({"name":"a","image":"x","environment":{},"dependsOn":[],"healthCommand":[],"temporaryDirectories":[]})"),
       false},
      {"command null",
       with_service(R"({"name":"a","image":"x",)" + base_members + R"(,"command":null})"), false},
      {"name twice", with_service(R"({"name":"a","name":"a","image":"x",)" + base_members + "}"),
       false},
      {"endpoint port too large", R"({"endpoint":{"service":"a","port":65536},"services":[]})",
       false},
      {"endpoint port a float", R"({"endpoint":{"service":"a","port":80.0},"services":[]})", false},
      {"endpoint port zero reads", R"({"endpoint":{"service":"a","port":0},"services":[]})", true},
      {"trailing text", R"({"endpoint":{"service":"a","port":1},"services":[]} x)", false},
      {"environment key twice",
       with_service(R"({"name":"a","image":"x","command":[],"dependsOn":[],"healthCommand":[],)"
                    R"("temporaryDirectories":[],"environment":{"A":{"kind":"value","value":"1"},)"
                    R"("A":{"kind":"value","value":"2"}}})"),
       true},
      {"build argument twice",
       with_service(
           R"({"name":"a","build":{"context":".","dockerfile":"D","args":{"K":"1","K":"2"}},)" +
           base_members + "}"),
       true},
      {"member twice inside an environment value",
       with_service(R"({"name":"a","image":"x","command":[],"dependsOn":[],"healthCommand":[],)"
                    R"("temporaryDirectories":[],"environment":{"A":{"kind":"value","value":"1",)"
                    R"("value":"2"}}})"),
       false},
  };
  for (const auto& c : cases) {
    auto read = DockerPreview::read(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().message);
  }

  // Cases 16 and 17 are the two with a repeated map key, counted from zero. The later entry wins
  // in both. A case added before them shifts these numbers.
  auto last = DockerPreview::read(cases[16].text);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<DockerEnvironment::Value>(last->services[0].environment.at("A").kind).value,
            "2");
  auto args = DockerPreview::read(cases[17].text);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->services[0].build->args->at("K"), "2");
}

TEST(DockerPreviewForm, OptionalMembersAreWrittenByTheirOwnRules) {
  auto preview = fixture();
  const auto document = nlohmann::json::parse(preview.write().value());
  const auto& web = document["services"][0];
  // The fixture shows two ways to be absent. image and build are written as null, while platform
  // and entrypoint are left out altogether.
  EXPECT_FALSE(web.contains("entrypoint"));
  EXPECT_TRUE(web["image"].is_null());
  const auto& cache = document["services"][1];
  EXPECT_FALSE(cache.contains("platform"));
  // An empty entrypoint is not an absent one, so the empty list must survive the round trip.
  EXPECT_EQ(cache["entrypoint"], nlohmann::json::array());
  EXPECT_TRUE(cache["build"].is_null());
  // An inline recipe and no args: only the members that are there.
  preview.services[0].build = DockerBuild{".", std::nullopt, "FROM x", std::nullopt, std::nullopt};
  // Inside build there is no null: a recipe with context and inline text is written with those two
  // members and nothing for the dockerfile, target or args.
  EXPECT_EQ(nlohmann::json::parse(preview.write().value())["services"][0]["build"].dump(),
            R"({"context":".","dockerfileInline":"FROM x"})");
}

using Change = std::function<void(DockerPreview&)>;

// The least that makes a valid service: a name and an image, with the rest left empty. In the
// cases below the name is therefore the one thing that can be refused.
DockerService image_service(std::string name) {
  DockerService s;
  s.name = std::move(name);
  s.image = "redis:7";
  return s;
}

TEST(DockerPreviewValid, EachRuleRefusesAndItsLimitPasses) {
  // The longest text allowed for an environment value and for one command entry. Forty such
  // entries, 80,000 bytes together, still pass, so the limits apply to the entry and to the count.
  const std::string s2000(2000, 'a');
  struct Case {
    std::string name;
    Change change;
    bool valid;
  };
  const auto web = [](DockerPreview& p) -> DockerService& { return p.services[0]; };
  // The fixture's web service has a build, so the dereference holds as long as no earlier step of
  // the same change removes it.
  const auto build = [](DockerPreview& p) -> DockerBuild& { return *p.services[0].build; };
  // X is not a name the fixture uses, so this adds a variable and leaves the three valid ones
  // alone.
  const auto env = [](DockerPreview& p, DockerEnvironment value) {
    p.services[0].environment["X"] = std::move(value);
  };
  // Returns the change itself, to be run later by the loop. It captures by copy because these
  // parameters are gone by then. The defaults name an existing service and a valid port, so a case
  // spells out what it tests. A variable may point at its own service, although dependsOn may not.
  const auto service_env = [&env](std::string scheme, std::string path,
                                  std::string service = "cache", std::uint16_t port = 1) {
    return [=](DockerPreview& p) {
      env(p, {DockerEnvironment::Service{service, scheme, port, path}});
    };
  };
  // Most limits come as a pair, the last value that passes and the first that does not, such as
  // names of 40 and 41 bytes. Names begin with a lower-case letter and go on with lower-case
  // letters, digits or hyphens, and a hyphen may end them. dependsOn must name other services and
  // form no cycle. A repeated entry is accepted there but still counts, so nine times cache is one
  // too many.
  const std::vector<Case> cases = {
      {"the fixture", [](DockerPreview&) {}, true},
      {"no service", [](DockerPreview& p) { p.services.clear(); }, false},
      {"eight services",
       [](DockerPreview& p) {
         // The fixture brings two services, so six more make eight, the most allowed.
         for (int i = 0; i < 6; ++i)
           p.services.push_back(image_service("s" + std::to_string(i)));
       },
       true},
      {"nine services",
       [](DockerPreview& p) {
         // Seven more make nine. The names differ, so the count is what is refused and not a
         // duplicate.
         for (int i = 0; i < 7; ++i)
           p.services.push_back(image_service("s" + std::to_string(i)));
       },
       false},
      {"two of one name", [](DockerPreview& p) { p.services.push_back(image_service("cache")); },
       false},
      {"endpoint names no service", [](DockerPreview& p) { p.endpoint.service = "api"; }, false},
      {"endpoint port zero", [](DockerPreview& p) { p.endpoint.port = 0; }, false},
      {"one-letter name", [](DockerPreview& p) { p.services.push_back(image_service("c")); }, true},
      {"name ending in a hyphen",
       [](DockerPreview& p) { p.services.push_back(image_service("c-1-")); }, true},
      {"40-byte name",
       [](DockerPreview& p) { p.services.push_back(image_service(std::string(40, 'c'))); }, true},
      {"41-byte name",
       [](DockerPreview& p) { p.services.push_back(image_service(std::string(41, 'c'))); }, false},
      {"upper-case name", [](DockerPreview& p) { p.services.push_back(image_service("Cache")); },
       false},
      {"leading digit", [](DockerPreview& p) { p.services.push_back(image_service("1cache")); },
       false},
      {"underscore", [](DockerPreview& p) { p.services.push_back(image_service("ca_che")); },
       false},
      {"image and build", [](DockerPreview& p) { p.services[0].image = "x"; }, false},
      {"neither image nor build", [](DockerPreview& p) { p.services[1].image.reset(); }, false},
      {"image with registry, tag and digest",
       [](DockerPreview& p) {
         // Puts every separator an image reference uses into one value: a registry port, path
         // slashes, a tag and a digest.
         p.services[1].image = "registry.example.com:5000/team/app_x-y:1.2@sha256:abc";
       },
       true},
      {"image beginning with a dot", [](DockerPreview& p) { p.services[1].image = ".x"; }, false},
      {"image beginning with a hyphen", [](DockerPreview& p) { p.services[1].image = "-x"; },
       false},
      {"image with a space", [](DockerPreview& p) { p.services[1].image = "a b"; }, false},
      {"300-byte image", [](DockerPreview& p) { p.services[1].image = std::string(300, 'i'); },
       true},
      {"301-byte image", [](DockerPreview& p) { p.services[1].image = std::string(301, 'i'); },
       false},
      {"context of a dot segment", [&](DockerPreview& p) { build(p).context = "./app"; }, false},
      {"context absolute", [&](DockerPreview& p) { build(p).context = "/app"; }, false},
      {"context with ..", [&](DockerPreview& p) { build(p).context = "a/../b"; }, false},
      {"dockerfile and inline", [&](DockerPreview& p) { build(p).dockerfileInline = "FROM x"; },
       false},
      {"neither dockerfile nor inline", [&](DockerPreview& p) { build(p).dockerfile.reset(); },
       false},
      {"dockerfile with a backslash", [&](DockerPreview& p) { build(p).dockerfile = "a\\b"; },
       false},
      {"inline of 65536 bytes",
       [&](DockerPreview& p) {
         // The fixture names a dockerfile, and a build with both is refused on that ground. It has
         // to go first, or the length would not be what is tested.
         build(p).dockerfile.reset();
         build(p).dockerfileInline = std::string(65536, 'x');
       },
       true},
      {"inline of 65537 bytes",
       [&](DockerPreview& p) {
         build(p).dockerfile.reset();
         build(p).dockerfileInline = std::string(65537, 'x');
       },
       false},
      {"inline empty",
       [&](DockerPreview& p) {
         // An empty text still counts as given, so this is not the case of neither recipe being
         // there; it is refused for being empty.
         build(p).dockerfile.reset();
         build(p).dockerfileInline = "";
       },
       false},
      {"inline with a zero byte",
       [&](DockerPreview& p) {
         build(p).dockerfile.reset();
         // The length is passed because a string built from the bare literal would end at the zero
         // byte and hold a valid FROM. The six bytes are the four letters, the zero and the x.
         build(p).dockerfileInline = std::string("FROM\0x", 6);
       },
       false},
      {"target of letters and marks", [&](DockerPreview& p) { build(p).target = "a1-b.c_d"; },
       true},
      {"target beginning with _", [&](DockerPreview& p) { build(p).target = "_a"; }, false},
      {"40 build arguments",
       [&](DockerPreview& p) {
         // emplace replaces the fixture's two arguments with an empty map, so exactly 40 remain.
         // The keys begin with an underscore and the values are empty, which shows that both are
         // allowed.
         build(p).args.emplace();
         for (int i = 0; i < 40; ++i)
           (*build(p).args)["_K" + std::to_string(i)] = "";
       },
       true},
      {"41 build arguments",
       [&](DockerPreview& p) {
         build(p).args.emplace();
         for (int i = 0; i < 41; ++i)
           (*build(p).args)["K" + std::to_string(i)] = "v";
       },
       false},
      {"argument key with a leading digit", [&](DockerPreview& p) { (*build(p).args)["1K"] = "v"; },
       false},
      {"argument value of 2001 bytes",
       [&](DockerPreview& p) { (*build(p).args)["K"] = std::string(2001, 'v'); }, false},
      {"platform arm v7", [&](DockerPreview& p) { web(p).platform = "linux/arm/v7"; }, true},
      {"platform in upper case", [&](DockerPreview& p) { web(p).platform = "Linux/amd64"; }, false},
      {"platform empty", [&](DockerPreview& p) { web(p).platform = ""; }, false},
      {"40 command entries",
       [&](DockerPreview& p) { web(p).command = std::vector<std::string>(40, s2000); }, true},
      {"41 command entries",
       [&](DockerPreview& p) { web(p).command = std::vector<std::string>(41, "x"); }, false},
      {"command entry of 2001 bytes",
       [&](DockerPreview& p) { web(p).command = {std::string(2001, 'x')}; }, false},
      {"empty command entry", [&](DockerPreview& p) { web(p).command = {""}; }, false},
      {"empty entrypoint entry", [&](DockerPreview& p) { web(p).entrypoint = {{""}}; }, false},
      {"empty health entry", [&](DockerPreview& p) { web(p).healthCommand = {""}; }, false},
      {"empty entrypoint list", [&](DockerPreview& p) { web(p).entrypoint.emplace(); }, true},
      {"dependency on no service", [&](DockerPreview& p) { web(p).dependsOn = {"db"}; }, false},
      {"dependency on itself", [&](DockerPreview& p) { web(p).dependsOn = {"web"}; }, false},
      {"two depending on each other", [](DockerPreview& p) { p.services[1].dependsOn = {"web"}; },
       false},
      {"same dependency twice",
       [&](DockerPreview& p) {
         // A repeat leads to the same service and closes no cycle.
         web(p).dependsOn = {"cache", "cache"};
       },
       true},
      {"nine dependency entries",
       [&](DockerPreview& p) { web(p).dependsOn = std::vector<std::string>(9, "cache"); }, false},
      {"chain listed backwards",
       [](DockerPreview& p) {
         auto db = image_service("db");
         p.services[1].dependsOn = {"db"};
         // The insertion gives db, web, cache and the swap below turns that into cache, web, db.
         // cache now stands before the db it depends on, so a check that expected dependencies to
         // be listed first would wrongly refuse this.
         p.services.insert(p.services.begin(), db);
         std::swap(p.services[0], p.services[2]);  // web, cache, db
       },
       true},
      {"value of 2000 bytes", [&](DockerPreview& p) { env(p, {DockerEnvironment::Value{s2000}}); },
       true},
      {"value of 2001 bytes",
       [&](DockerPreview& p) { env(p, {DockerEnvironment::Value{s2000 + "x"}}); }, false},
      {"value with a zero byte",
       [&](DockerPreview& p) { env(p, {DockerEnvironment::Value{std::string("a\0", 2)}}); }, false},
      {"variable name with a hyphen",
       [](DockerPreview& p) { p.services[0].environment["A-B"] = {DockerEnvironment::Value{}}; },
       false},
      {"secret not approved",
       [&](DockerPreview& p) { env(p, {DockerEnvironment::Secret{"OTHER"}}); }, false},
      {"secret approved in another case",
       [&](DockerPreview& p) { env(p, {DockerEnvironment::Secret{"api_token"}}); }, false},
      {"scheme in upper case", service_env("HTTP", "/"), false},
      {"scheme outside the seven", service_env("ftp", "/"), false},
      {"each of the seven schemes",
       [&](DockerPreview& p) {
         // Each scheme gets a variable of its own, such as S_http. Under one shared name each
         // would replace the last, and just the seventh would be tested.
         for (const char* scheme :
              {"http", "https", "ws", "wss", "redis", "mongodb", "postgresql"}) {
           p.services[0].environment[std::string("S_") + scheme] = {
               DockerEnvironment::Service{"cache", scheme, 1, "/"}};
         }
       },
       true},
      {"service path /", service_env("http", "/"), true},
      {"service path empty", service_env("http", ""), false},
      {"service path without /", service_env("http", "x"), false},
      {"service path with a query", service_env("http", "/a?b"), false},
      {"service naming itself", service_env("http", "/", "web"), true},
      {"service naming no service", service_env("http", "/", "db"), false},
      {"service port zero", service_env("http", "/", "cache", 0), false},
      {"three-segment temporary directory",
       [&](DockerPreview& p) { web(p).temporaryDirectories = {"/a/b_c/d-e"}; }, true},
      {"temporary directory /", [&](DockerPreview& p) { web(p).temporaryDirectories = {"/"}; },
       false},
      {"temporary directory with trailing /",
       [&](DockerPreview& p) { web(p).temporaryDirectories = {"/a/"}; }, false},
      {"relative temporary directory",
       [&](DockerPreview& p) { web(p).temporaryDirectories = {"a"}; }, false},
      {"temporary directory with a dot",
       [&](DockerPreview& p) { web(p).temporaryDirectories = {"/a/.b"}; }, false},
      {"temporary directory with //",
       [&](DockerPreview& p) { web(p).temporaryDirectories = {"/a//b"}; }, false},
      {"ten temporary directories",
       [&](DockerPreview& p) { web(p).temporaryDirectories = std::vector<std::string>(10, "/t"); },
       true},
      {"eleven temporary directories",
       [&](DockerPreview& p) { web(p).temporaryDirectories = std::vector<std::string>(11, "/t"); },
       false},
  };
  for (const auto& c : cases) {
    // A change works on the value in place, so every case needs a fresh fixture; otherwise the
    // first refused change would spoil those after it.
    auto preview = fixture();
    c.change(preview);
    EXPECT_EQ(preview.valid(kApproved), c.valid) << c.name;
  }
  // The same fixture passes with kApproved, so the missing approval for API_TOKEN is the one
  // reason for the refusal.
  EXPECT_FALSE(fixture().valid({})) << "a secret needs an approved name";
}

TEST(DockerPreviewValid, RelativePaths) {
  // A single dot stands for the directory itself and passes alone, but not as a segment, as in ./a
  // or a/./b. Empty segments are refused too, which covers a leading, trailing or doubled slash.
  // The limit is 500 bytes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".", true},
      {"app/web", true},
      {"a", true},
      {"", false},
      {"./a", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {std::string(500, 'p'), true},
      {std::string(501, 'p'), false},
      {"a/./b", false},
  };
  // The path is cut to 40 characters in the message, or a failing length case would print 500 of
  // them.
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(relative(path), ok) << path.substr(0, 40);
}

}  // namespace
}  // namespace caldermoss::previews::docker_types
