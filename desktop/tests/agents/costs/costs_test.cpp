/*
 * Runs the cost report and export commands against a scripted agent service and a scripted save
 * dialog, and compares the exact text that each command answers with. An export passes through
 * fixed stages: the query is checked, the dialog asks for a path, the service sends the CSV, the
 * CSV is checked and only then is a file made. The tests pin that order by looking at what was
 * sent, which dialogs were shown and what is left in the folder. The last test calls save_csv
 * directly, because it has to make the write itself fail.
 */
#include "agents/costs/costs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::costs {
namespace {

using nlohmann::json;
using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Has the two things the CSV check asks for: a header that begins with "Project," and a line end
// at the very end.
const std::string kCsv = "Project,Task,Cost\r\np1,t1,0.25\r\n";
constexpr std::string_view kRecordsText =
    "error: Forvale couldn't read local cost records. Check the Forvale connection and try again.";
constexpr std::string_view kChooseText = "error: Choose a new .csv filename in a local folder.";
constexpr std::string_view kExistsText =
    "error: A file with that name already exists. Choose a new filename.";

// A file that cannot be opened gives an empty string, so comparing the result with kCsv also
// proves that the file exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Directory order is unspecified, hence the sort. Dot files are listed too, so a temporary file
// left behind would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class Costs : public external_agent_provider::testing::AgentServiceCommands {
 protected:
  Costs() : AgentServiceCommands(bindings()) {}

  void export_answers(const json& reply, int status = 200) {
    routes(json::array({route("POST", "/costs/export", status, reply)}));
  }
  // Scripts one dialog answer for the one dialog that an export opens. A query refused before the
  // dialog would leave that answer unused, so such a case uses call() directly.
  std::string export_to(const fs::path& path, const oj& query = oj::object()) {
    dialogs->script(platform::DialogAnswer::picked({path}));
    return call("export_cost_report", oj{{"query", query}});
  }

  test_support::TempDir folder;
};

TEST_F(Costs, AQueryOfTheWrongShapeIsRefusedBeforeAnythingIsSent) {
  start();
  routes(json::array({route("POST", "/costs/report", 200, {{"rows", json::array()}})}));
  // The longest text a filter may hold. This one and the string of three-byte characters are both
  // 720 bytes and pass; one more "p" makes 721 and is refused.
  const std::string at_most(720, 'p');
  std::string wide;
  for (int i = 0; i < 240; ++i)
    wide += "\xE2\x82\xAC";  // a three-byte character, 720 bytes in all
  struct Case {
    oj query;
    bool valid;
  };
  // Null is accepted for from and projectId but not for to. Numbers must be whole and not
  // negative, up to the largest 64-bit value, and an unknown member such as page refuses the
  // query.
  const std::vector<Case> cases = {
      {oj::object(), true},
      {{{"from", nullptr}, {"projectId", nullptr}}, true},
      {{{"to", nullptr}}, false},
      {{{"model", at_most}}, true},
      {{{"model", wide}}, true},
      {{{"model", at_most + "p"}}, false},
      {{{"kind", ""}}, false},
      {{{"limit", 0}, {"offset", 18446744073709551615u}}, true},
      {{{"limit", -1}}, false},
      {{{"limit", 1.5}}, false},
      {{{"limit", "5"}}, false},
      {{{"page", 1}}, false},
      {{{"groupBy", json::array()}}, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string got = call("get_cost_report", oj{{"query", c.query}});
    if (c.valid) {
      EXPECT_EQ(got, R"({"rows":[]})") << c.query.dump();
      // The request body is compared with the case's own dump(). That works because the valid
      // cases list their members in byte order already; a new case must do the same.
      expected.push_back("POST /costs/report " + c.query.dump());
    } else {
      EXPECT_EQ(got, "error: Check the Costs filters and date range.") << c.query.dump();
    }
  }
  // Only valid cases were added to the expected list, so equality also proves that no refused
  // query reached the service.
  EXPECT_EQ(sent(), expected);
  // Members go out in byte order of their names, whatever order the page used.
  call("get_cost_report", oj{{"query", {{"to", "b"}, {"from", "a"}, {"agentId", "c"}}}});
  EXPECT_EQ(sent().back(), R"(POST /costs/report {"agentId":"c","from":"a","to":"b"})");
  EXPECT_TRUE(call("get_cost_report", oj{{"query", json::array()}}).starts_with("error: "));
}

TEST_F(Costs, OnlyTheAgentServicesCodeChoosesTheText) {
  // Called before start(), so there is no service to answer; the command gives the general text.
  EXPECT_EQ(call("get_cost_report", oj{{"query", oj::object()}}), kRecordsText);
  start();
  // Two codes have a text of their own, and the two "missing" codes are passed on as they are. The
  // service's message is not shown in any case, the match is case-sensitive, and a reply without a
  // known code falls back to the general text.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"error", "cost_export_large"}, {"message", "m"}},
       "error: Narrow the date range or filters to export a smaller report."},
      {{{"error", "invalid_cost_filters"}}, "error: Check the Costs filters and date range."},
      {{{"error", "cost_project_missing"}}, "error: cost_project_missing"},
      {{{"error", "cost_task_missing"}, {"message", "The task is gone."}},
       "error: cost_task_missing"},
      {{{"error", "COST_TASK_MISSING"}}, std::string(kRecordsText)},
      {{{"message", "Database locked."}}, std::string(kRecordsText)},
  };
  for (const auto& [body, expected] : cases) {
    // The status is 409 for all of them, so the differing answers can only come from the body.
    routes(json::array({route("POST", "/costs/report", 409, body)}));
    EXPECT_EQ(call("get_cost_report", oj{{"query", oj::object()}}), expected) << body.dump();
  }
  // A success status does not help when the body is not a readable report.
  routes(json::array({route("POST", "/costs/report", 200, "{")}));
  EXPECT_EQ(call("get_cost_report", oj{{"query", oj::object()}}), kRecordsText);
}

TEST_F(Costs, AnExportIsANewOwnerOnlyFileThatIsNeverReplaced) {
  start();
  export_answers({{"csv", kCsv}});
  const fs::path target = folder.path() / "Forvale Costs.csv";
  EXPECT_EQ(export_to(target, {{"projectId", "p1"}}), "true");
  EXPECT_EQ(contents(target), kCsv);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the special bits as well as the permission bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"Forvale Costs.csv"});

  const auto shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, platform::DialogRequest::Kind::save_file);
  EXPECT_EQ(shown[0].window, "main");
  EXPECT_EQ(shown[0].title, "Save Costs as CSV");
  EXPECT_EQ(shown[0].default_path, fs::path("Forvale Costs.csv"));
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "CSV");
  EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"csv"});

  // The second CSV differs from the first on purpose: had the file been replaced, the comparison
  // with kCsv would fail.
  export_answers({{"csv", "Project,Other\r\n"}});
  EXPECT_EQ(export_to(target), kExistsText);
  EXPECT_EQ(contents(target), kCsv);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"Forvale Costs.csv"});

  // A dangling link holds the name too.
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "link.csv");
  EXPECT_EQ(export_to(folder.path() / "link.csv"), kExistsText);
  // fs::exists looks at the link's target, so this shows that nothing was written through the
  // link.
  EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
  // Both refused exports did reach the service. A taken name is found when the file is saved, not
  // when it is picked.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(POST /costs/export {"projectId":"p1"})",
                                              "POST /costs/export {}", "POST /costs/export {}"}));
}

TEST_F(Costs, ACancelledDialogSendsNothingAndOnlyLocalCsvNamesAreTaken) {
  start();
  export_answers({{"csv", kCsv}});
  dialogs->script(platform::DialogAnswer::cancel());
  EXPECT_EQ(call("export_cost_report", oj{{"query", oj::object()}}), "false");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(call("export_cost_report", oj{{"query", {{"to", nullptr}}}}),
            "error: Check the Costs filters and date range.");
  // Still the one dialog from the cancelled export: the bad query was refused before a second
  // could open.
  EXPECT_TRUE(dialogs->shown().size() == 1u);

  const fs::path real = folder.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, folder.path() / "through");
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The extension may be in any case, but a bare ".csv" has no name before it. A path through a
  // linked folder or with ".." in it is refused even though it leads to a real local folder. A
  // missing folder passes the name check and fails later, with the text for a failed save.
  const std::vector<Case> cases = {
      {folder.path() / "UPPER.CSV", "true"},
      {folder.path() / "no-extension", std::string(kChooseText)},
      {folder.path() / "notes.txt", std::string(kChooseText)},
      {folder.path() / ".csv", std::string(kChooseText)},
      {"relative.csv", std::string(kChooseText)},
      {folder.path() / "through" / "linked.csv", std::string(kChooseText)},
      {real / ".." / "dotted.csv", std::string(kChooseText)},
      {folder.path() / "missing" / "x.csv",
       "error: Forvale couldn't save the export. Choose a writable folder and try again."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_to(c.path), c.expected) << c.path;
  EXPECT_EQ(contents(folder.path() / "UPPER.CSV"), kCsv);
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(Costs, TheCsvIsCheckedBeforeAnyFileIsMade) {
  start();
  std::string largest = "Project,";
  // Leaves room for the two bytes of the line end, so the finished text is exactly kMaxCsvBytes
  // long.
  largest.resize(kMaxCsvBytes - 2, 'x');
  largest += "\r\n";
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  // The accepted case must stay last: the others expect an empty folder, and its out.csv would
  // also make the name taken. The NUL case gives its length, 11, because the literal would
  // otherwise end at the NUL. The oversized text also lacks its final line end, yet gets the size
  // message, so the size is checked first. A json object cannot hold csv twice, so that reply is
  // given as text.
  const std::vector<Case> cases = {
      {"a header in lower case",
       {{"csv", "project,Task\r\n"}},
       "error: Forvale couldn't read the CSV export."},
      {"no final line end",
       {{"csv", "Project,Task\r\np1"}},
       "error: Forvale couldn't read the CSV export."},
      {"a NUL byte",
       {{"csv", std::string("Project,\0\r\n", 11)}},
       "error: Forvale couldn't read the CSV export."},
      {"one byte past the largest",
       {{"csv", largest + "x"}},
       "error: Narrow the date range or filters to export a smaller report."},
      {"another member", {{"csv", kCsv}, {"rows", 1}}, std::string(kRecordsText)},
      {"csv given twice", R"({"csv":"Project,\r\n","csv":"Project,\r\n"})",
       std::string(kRecordsText)},
      {"the largest that is accepted", {{"csv", largest}}, "true"},
  };
  for (const auto& c : cases) {
    export_answers(c.reply);
    EXPECT_EQ(export_to(folder.path() / "out.csv"), c.expected) << c.what;
    if (c.expected != "true") {
      EXPECT_TRUE(fs::is_empty(folder.path())) << c.what;
    }
  }
  EXPECT_EQ(fs::file_size(folder.path() / "out.csv"), kMaxCsvBytes);
}

TEST(SaveCsv, AFailedWriteLeavesNeitherTheFileNorItsTemporaryName) {
  test_support::TempDir folder;
  // Files of this process may not grow past a few bytes for a moment: the write fails with
  // EFBIG instead of a signal.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, so the process may raise it again afterwards. kCsv is 31 bytes
  // long, so a limit of 8 stops the write partway.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_csv(folder.path() / "a.csv", kCsv);
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The limit and the handler are put back before the expectations run, because a failure message
  // written to a file could hit the limit itself.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(saved, std::unexpected(std::string(kSaveFailedText)));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace caldermoss::costs
