#include "shared/job_cgroup/job_cgroup.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cgroup_box/cgroup_box.hpp"
#include "file_access/private_records.hpp"
#include "parent_death/parent_death.hpp"
#include "pid_namespace/pid_namespace.hpp"
#include "process/process.hpp"
#include "random/random.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/detail.hpp"
#include "test_support/held_data_folder.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::job_cgroup {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// What a run records of the base it made job cgroups in.
std::vector<Containment::Base> bases_of(const fs::path& base) {
  auto decided = Containment::of(base);
  if (!decided || !decided->base)
    return {};
  return {*decided->base};
}

std::uint64_t pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The start of the names of the cgroups made by this process for the job of `folder`, up to the
// token.
std::string own_form(const fs::path& folder) {
  struct stat st {};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  return std::string(kNamePrefix) + std::to_string(pid_namespace()) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(st.st_dev) + "." +
         std::to_string(st.st_ino);
}

// Today's names and both forms of earlier versions, which the sweep of cgroups gone runs left
// still reads; what is not a name of the form is nothing.
TEST(JobCgroupName, TellsItsMakerAndTheJobsFolder) {
  using detail::parts_of;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
  };
  const Case named[] = {
      {"caldermoss-job-4026531836-812-2049.131077-0a1b2c3d4e5f6789", 2049, 131077},
      {"caldermoss-job-4026531836-812-131077-0a1b2c3d4e5f6789", std::nullopt, 131077},
      {"caldermoss-job-4026531836-812-0a1b2c3d4e5f6789", std::nullopt, std::nullopt},
      // A token of digits only, and one the draw never makes: the token is what follows.
      {"caldermoss-job-4026531836-812-2049.131077-1234567890123456", 2049, 131077},
      {"caldermoss-job-4026531836-812-decoy-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : named) {
    const auto parts = parts_of(c.name);
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->pid_namespace, 4026531836u) << c.name;
    EXPECT_EQ(parts->maker, 812) << c.name;
    EXPECT_EQ(parts->folder_device, c.device) << c.name;
    EXPECT_EQ(parts->folder_inode, c.inode) << c.name;
  }
  for (const std::string name :
       {"caldermoss-job-4026531836-0a1b", "caldermoss-job-4026531836-0-0a1b",
        "caldermoss-job-1.4026531836-812-0a1b", "caldermoss-job-4026531836-812-2049.131077-",
        "caldermoss-job-4026531836-812-1-2-3-0a1b", "caldermoss-job-decoy-812",
        "caldermoss-job-4026531836-99999999999-0a1b", "job-4026531836-812-2049.131077-0a1b"})
    EXPECT_FALSE(parts_of(name)) << name;
}

TEST(JobCgroupRecord, IsReadStrictlyAndWrittenInItsOrder) {
  const CgroupRecord record{"/sys/fs/cgroup/caldermoss-job-1-ab", 42, "boot"};
  auto text = record.write();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"path":"/sys/fs/cgroup/caldermoss-job-1-ab","id":42,"bootId":"boot"})");
  EXPECT_EQ(CgroupRecord::read(*text), record);
  for (const char* wrong : {R"({"path":"/x","id":1})", R"({"path":"/x","id":-1,"bootId":"b"})",
                            R"({"path":"/x","id":1,"bootId":"b","more":1})"})
    EXPECT_FALSE(CgroupRecord::read(wrong)) << wrong;
}

TEST(JobCgroupBase, IsTheProcesssOwnCgroupInTheUnifiedHierarchy) {
  // A hybrid system: v1 controllers beside the unified hierarchy, mounted apart.
  const std::string hybrid =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
  const std::string unified =
      "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
  const std::string session = "12:cpu:/\n0::/user.slice/user-4242.slice/app.scope\n";
  struct Case {
    std::string mounts, self;
    std::optional<fs::path> base;
  } cases[] = {
      {hybrid, session, "/sys/fs/cgroup/unified/user.slice/user-4242.slice/app.scope"},
      {hybrid, "9:name=systemd:/\n0::/\n", "/sys/fs/cgroup/unified"},
      {unified, session, "/sys/fs/cgroup/user.slice/user-4242.slice/app.scope"},
      // A mount that shows the hierarchy from below its root, as in a cgroup namespace.
      {"30 1 0:26 /user.slice /mnt/c\\040g rw - cgroup2 none rw\n", session,
       "/mnt/c g/user-4242.slice/app.scope"},
      {"30 1 0:26 /system.slice /mnt/cg rw - cgroup2 none rw\n", session, std::nullopt},
      // v1 alone, or no line for the unified hierarchy.
      {"37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", session, std::nullopt},
      {hybrid, "12:cpu:/\n", std::nullopt},
      // A container's layout: a tmpfs over /sys/fs/cgroup hides the host's hybrid mount, and
      // the unified hierarchy is mounted on it.
      {hybrid + "60 36 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n" +
           "61 60 0:42 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       session, "/sys/fs/cgroup/user.slice/user-4242.slice/app.scope"},
      {hybrid + "60 36 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", session, std::nullopt},
      {unified + "62 23 0:51 / /sys rw - sysfs sysfs rw\n", session, std::nullopt},
      {unified + "62 29 0:52 /x /sys/fs/cgroup rw - tmpfs tmpfs rw\n", session, std::nullopt},
      // Mounts below it, or beside it under a name it begins with, leave it reachable.
      {unified + "62 29 0:52 / /sys/fs/cgroup/x rw - tmpfs tmpfs rw\n" +
           "63 1 0:53 / /sys/fs/cg rw - tmpfs tmpfs rw\n",
       session, "/sys/fs/cgroup/user.slice/user-4242.slice/app.scope"},
      // By the tree, not the order: a tmpfs made later on the same parent above it hides it; a
      // cgroup2 mount listed before the tmpfs it was moved onto is on top of it; a tmpfs listed
      // before the cgroup2 mount it was moved onto hides it.
      {"70 1 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "71 1 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n",
       session, std::nullopt},
      {"70 71 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "71 1 0:50 / /sys/fs/cgroup/unified rw - tmpfs tmpfs rw\n",
       session, "/sys/fs/cgroup/unified/user.slice/user-4242.slice/app.scope"},
      {"72 29 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n" + unified, session, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base_from(c.mounts, c.self), c.base) << c.mounts << c.self;
}

class JobCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!box_.made())
      GTEST_SKIP() << "no cgroup v2 this test may write";
    directory_ = fs::canonical(temp_.path()) / "records";
    ASSERT_TRUE(records::create_directory(directory_));
    bases_ = bases_of(box_.path());
    ASSERT_EQ(bases_.size(), 1u);
  }

  // A child in the cgroup, whose program ignores TERM when `stubborn`.
  process::Child start_in(const JobCgroup& cgroup, bool stubborn = false) {
    process::LaunchOptions o;
    o.executable = fs::path("/bin/sh");
    o.argv = {"sh", "-c",
              std::string(stubborn ? "trap '' TERM; " : "") + "echo up; exec /bin/sleep 300"};
    o.environment = {"PATH=/usr/bin:/bin"};
    o.out = process::Stdio::pipe();
    o.cgroup = unique_fd::UniqueFd(::fcntl(cgroup.directory.get(), F_DUPFD_CLOEXEC, 3));
    auto child = process::Child::spawn(std::move(o));
    EXPECT_TRUE(child) << child.error().message;
    auto up = child->next(async_runtime::Deadline::after(async_runtime::steady_clock(), 20s));
    EXPECT_TRUE(up && up->bytes == "up\n");
    return std::move(*child);
  }

  const cgroup_box::Box box_{find_base(), "job-cgroup-test"};
  // Before the folders: the ordinary user some rows run as reaches them.
  test_support::ReachableTemporaryRoot reachable_root_;
  test_support::TempDir temp_;
  fs::path directory_;
  std::vector<Containment::Base> bases_;
};

TEST_F(JobCgroupTest, AJobsCgroupIsRecordedWithItsIdAndBootAndNoRecordIsTaken) {
  auto made = make(directory_, bases_[0]);
  ASSERT_TRUE(made);
  const fs::path path(made->record.path);
  EXPECT_EQ(path.parent_path(), box_.path());
  EXPECT_TRUE(path.filename().string().starts_with(own_form(directory_) + "-")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(made->record.id, st.st_ino);
  EXPECT_EQ(made->record.boot_id, boot_identity::read().value_or(""));
  EXPECT_EQ(records::read_record<CgroupRecord>(directory_, kRecordFile), made->record);
  // A record already there is never taken, whoever wrote it (an earlier run, the job's own
  // process naming another cgroup): the record stays as it is. Another job gets its own.
  auto again = make(directory_, bases_[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(records::read_record<CgroupRecord>(directory_, kRecordFile), made->record);
  const fs::path other = fs::canonical(temp_.path()) / "other";
  ASSERT_TRUE(records::create_directory(other));
  auto apart = make(other, bases_[0]);
  ASSERT_TRUE(apart);
  EXPECT_NE(apart->record.path, made->record.path);
}

// Through what the run made and holds, and through the record, for a later run that lost it.
TEST_F(JobCgroupTest, EndingEndsWhatIsInsideThenRemovesItAndItsRecord) {
  for (const auto& [how, held] :
       {std::pair{Kill::kill_file, true}, std::pair{Kill::freeze, true},
        std::pair{Kill::kill_file, false}, std::pair{Kill::freeze, false}}) {
    SCOPED_TRACE(held ? "held" : "recorded");
    std::error_code ec;
    fs::remove(directory_ / kRecordFile, ec);
    auto cgroup = make(directory_, bases_[0]);
    ASSERT_TRUE(cgroup);
    auto yielding = start_in(*cgroup);
    auto stubborn = start_in(*cgroup, true);
    // Something the job made below its own cgroup is the job's too.
    const fs::path below = fs::path(cgroup->record.path) / "inner";
    ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
    ASSERT_TRUE(cgroup_box::write(below / "cgroup.procs", std::to_string(stubborn.pid())));
    if (held) {
      ASSERT_TRUE(end(*cgroup, 5s, how));
      // The record is the folder's owner's to retire.
      fs::remove(directory_ / kRecordFile, ec);
    } else {
      cgroup->directory.reset();
      auto ended = end_recorded(directory_, bases_, 5s, how);
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, Recorded::ended);
    }
    EXPECT_EQ(yielding.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
                  .value_or(process::ExitStatus{}),
              (process::ExitStatus{std::nullopt, SIGTERM}));
    EXPECT_EQ(stubborn.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
                  .value_or(process::ExitStatus{}),
              (process::ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_FALSE(fs::exists(cgroup->record.path));
    EXPECT_FALSE(fs::exists(directory_ / kRecordFile));
    // Nothing recorded is nothing to end.
    EXPECT_EQ(end_recorded(directory_, bases_, 1s, how), Recorded::none);
  }
}

// Another run's sweep removes an empty job cgroup whose maker it takes for gone, which may be the
// moment the ending emptied it: the ending then finds it gone, and that is ended too.
TEST_F(JobCgroupTest, AnEndingWhoseCgroupIsRemovedAsItEmptiesIsConfirmed) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto cgroup = make(directory_, bases_[0]);
    ASSERT_TRUE(cgroup);
    auto inside = start_in(*cgroup);
    cgroup->directory.reset();
    const fs::path path(cgroup->record.path);
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
      while (!done.load() && ::rmdir(path.c_str()) != 0) {
      }
    });
    auto ended = end_recorded(directory_, bases_, 5s);
    done = true;
    sweeper.join();
    ASSERT_TRUE(ended) << ended.error().user_text();
    EXPECT_EQ(*ended, Recorded::ended);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(directory_ / kRecordFile));
  }
}

// A record a later run reads may have been rewritten by the job's own process: it only says where
// to look first. Every cgroup named for the job right below a recorded base is ended whatever the
// record says, also when it cannot be read, and nothing else is: a record naming another cgroup
// is not acted on, and the ending waits until nothing of the job can be left in a cgroup; one
// naming a cgroup gone, or another boot, confirms only once the job's own are found empty.
TEST_F(JobCgroupTest, ALaterRunActsOnARecordOnlyWhereItNamesTheJobsOwnCgroup) {
  const std::string boot = boot_identity::read().value_or("");
  const auto id_of = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  };
  // Another job's cgroup below the same base; a cgroup named like a job's beside them; one with
  // a job's name below a cgroup no run recorded as a base. Each holds a process.
  const fs::path other_directory = fs::canonical(temp_.path()) / "other";
  ASSERT_TRUE(records::create_directory(other_directory));
  auto other = make(other_directory, bases_[0]);
  ASSERT_TRUE(other);
  const std::string own_name = own_form(directory_);
  const fs::path decoy = box_.path() / (std::string(kNamePrefix) + std::to_string(pid_namespace()) +
                                        "-" + std::to_string(::getpid()) + "-decoy");
  const fs::path unrecorded = box_.path() / "unrecorded";
  const fs::path elsewhere = unrecorded / (own_name + "-elsewhere");
  for (const auto& path : {decoy, unrecorded, elsewhere})
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  std::vector<JobCgroup> holders(2);
  holders[0].directory.reset(::open(decoy.c_str(), O_RDONLY | O_DIRECTORY));
  holders[1].directory.reset(::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<process::Child> bystanders;
  bystanders.push_back(start_in(*other));
  bystanders.push_back(start_in(holders[0]));
  bystanders.push_back(start_in(holders[1]));
  const auto all_run = [&] {
    return std::ranges::none_of(
        bystanders, [](process::Child& child) { return child.leader_exited().value_or(true); });
  };
  const auto record_bytes = [&](const std::string& text) {
    std::error_code ec;
    fs::remove(directory_ / kRecordFile, ec);
    return bool(records::write_record_bytes(directory_, kRecordFile, text));
  };
  const auto record = [&](const CgroupRecord& written) { return record_bytes(*written.write()); };
  // The job of each row: a cgroup of its own, made afresh, holding a process that ignores TERM.
  struct Job {
    JobCgroup cgroup;
    process::Child inside;
  };
  const auto start_job = [&]() -> std::optional<Job> {
    std::error_code ec;
    fs::remove(directory_ / kRecordFile, ec);
    auto made = make(directory_, bases_[0]);
    if (!made)
      return std::nullopt;
    auto inside = start_in(*made, true);
    return Job{std::move(*made), std::move(inside)};
  };
  const auto ended = [](process::Child& child) {
    return child.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
        .has_value();
  };

  // Not acted on: what they name keeps the ending unconfirmed while it holds anything; the job's
  // own cgroup is ended all the same, except where no base was recorded, as then nothing says
  // where the job's cgroups are.
  struct NotHeld {
    std::string name;
    std::function<CgroupRecord(const CgroupRecord& own)> written;
    bool bases = true;
    bool named_holds = true;
  };
  const NotHeld not_held[] = {
      {"the job's own path under another id",
       [&](const CgroupRecord& own) {
         return CgroupRecord{own.path, own.id + 1, boot};
       },
       true, false},
      {"another job's cgroup", [&](const CgroupRecord&) { return other->record; }},
      {"a cgroup named like a job's",
       [&](const CgroupRecord&) {
         return CgroupRecord{decoy.string(), id_of(decoy), boot};
       }},
      {"a job's name below no recorded base",
       [&](const CgroupRecord&) {
         return CgroupRecord{elsewhere.string(), id_of(elsewhere), boot};
       }},
      {"the job's own cgroup, but no base recorded", [](const CgroupRecord& own) { return own; },
       false},
  };
  for (const auto& row : not_held) {
    SCOPED_TRACE(row.name);
    auto job = start_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(record(row.written(job->cgroup.record)));
    const std::vector<Containment::Base> bases =
        row.bases ? bases_ : std::vector<Containment::Base>{};
    const auto answer = end_recorded(directory_, bases, 1s);
    ASSERT_TRUE(answer) << answer.error().user_text();
    EXPECT_EQ(*answer, Recorded::not_held);
    EXPECT_TRUE(fs::exists(directory_ / kRecordFile));
    EXPECT_TRUE(all_run());
    EXPECT_EQ(ended(job->inside), row.bases);
    EXPECT_EQ(fs::exists(job->cgroup.record.path), !row.bases);
    // Something of the job may still be in a cgroup: the named one, or its own.
    EXPECT_EQ(retire_if_emptied(directory_, bases), !row.named_holds);
    EXPECT_EQ(fs::exists(directory_ / kRecordFile), row.named_holds);
    if (!row.bases) {
      ASSERT_TRUE(end(job->cgroup, 5s));
    }
  }

  // Another boot's names nothing that runs now, and one gone had emptied; but the job's own
  // cgroup is looked at, ended and found empty before the record is retired. The same where the
  // job's cgroup is gone too: nothing is left to look at.
  const auto gone_name = [&](const CgroupRecord&) {
    return CgroupRecord{(box_.path() / (own_name + "-gone")).string(), 7, boot};
  };
  const auto another_boot = [](const CgroupRecord& own) {
    return CgroupRecord{own.path, own.id, "0123"};
  };
  for (const auto& [name, written] :
       {std::pair<std::string, std::function<CgroupRecord(const CgroupRecord&)>>{
            "a cgroup named for the job that was never made", gone_name},
        {"the job's own path and id under another boot", another_boot}}) {
    SCOPED_TRACE(name);
    for (const bool emptied : {false, true}) {
      auto job = start_job();
      ASSERT_TRUE(job);
      if (emptied) {
        ASSERT_TRUE(end(job->cgroup, 5s));
        ASSERT_TRUE(ended(job->inside));
      }
      ASSERT_TRUE(record(written(job->cgroup.record)));
      EXPECT_EQ(end_recorded(directory_, bases_, 1s), Recorded::ended);
      if (!emptied) {
        EXPECT_TRUE(ended(job->inside));
      }
      EXPECT_FALSE(fs::exists(job->cgroup.record.path));
      EXPECT_FALSE(fs::exists(directory_ / kRecordFile));
      EXPECT_EQ(retire_if_emptied(directory_, bases_), true);
      EXPECT_TRUE(all_run());
    }
  }

  // A record that cannot be read is kept and said so; the job's own cgroup is ended all the same.
  const fs::path target = fs::canonical(temp_.path()) / "linked.json";
  struct Damaged {
    std::string name;
    std::function<bool(const CgroupRecord& own)> write;
  };
  const auto path_row = [&](std::string path) {
    return [&, path](const CgroupRecord& own) { return record({path, own.id, boot}); };
  };
  const Damaged damaged[] = {
      {"a path that names no job cgroup", path_row(box_.path().string())},
      {"a relative path", path_row("rel")},
      {"a job's name on no cgroup2 mount",
       [&](const CgroupRecord& own) {
         return record({(fs::path("/tmp") / fs::path(own.path).filename()).string(), own.id, boot});
       }},
      {"a path through ..",
       [&](const CgroupRecord& own) {
         return record({own.path + "/../x", own.id, boot});
       }},
      {"an unfinished record", [&](const CgroupRecord&) { return record_bytes("{"); }},
      {"an id of -1",
       [&](const CgroupRecord& own) {
         return record_bytes(R"({"path":")" + own.path + R"(","id":-1,"bootId":")" + boot + "\"}");
       }},
      {"a symbolic link to the job's own record",
       [&](const CgroupRecord& own) {
         std::error_code ec;
         fs::remove(directory_ / kRecordFile, ec);
         fs::remove(target, ec);
         return records::write_record_new(target.parent_path(), target.filename().string(), own) &&
                ::symlink(target.c_str(), (directory_ / kRecordFile).c_str()) == 0;
       }},
  };
  for (const auto& row : damaged) {
    SCOPED_TRACE(row.name);
    auto job = start_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(row.write(job->cgroup.record));
    auto refused = end_recorded(directory_, bases_, 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::EvidenceIncomplete);
    EXPECT_TRUE(fs::exists(fs::symlink_status(directory_ / kRecordFile)));
    EXPECT_TRUE(ended(job->inside));
    EXPECT_FALSE(fs::exists(job->cgroup.record.path));
    EXPECT_TRUE(all_run());
  }

  // The job rewrote its record to name the decoy: once its own cgroup is empty (its processes
  // ended through its mark, say), the ending still waits for the decoy's process, which it never
  // signals; then it is over, and the job's empty cgroup goes with the record.
  auto job = start_job();
  ASSERT_TRUE(job);
  const CgroupRecord own = job->cgroup.record;
  ASSERT_TRUE(record({decoy.string(), id_of(decoy), boot}));
  ASSERT_TRUE(cgroup_box::write(fs::path(own.path) / "cgroup.kill", "1"));
  ASSERT_TRUE(ended(job->inside));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return test_support::read_file(fs::path(own.path) / "cgroup.events").find("populated 0") !=
               std::string::npos;
      },
      5s));
  EXPECT_EQ(retire_if_emptied(directory_, bases_), false);
  EXPECT_FALSE(bystanders[1].leader_exited().value_or(true));
  ASSERT_EQ(::kill(bystanders[1].pid(), SIGKILL), 0);
  ASSERT_TRUE(ended(bystanders[1]));
  EXPECT_EQ(retire_if_emptied(directory_, bases_), true);
  EXPECT_FALSE(fs::exists(directory_ / kRecordFile));
  EXPECT_FALSE(fs::exists(own.path));
  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_FALSE(bystanders[0].leader_exited().value_or(true));
  EXPECT_FALSE(bystanders[2].leader_exited().value_or(true));
  ASSERT_TRUE(end(*other, 5s));
}

// Another job whose folder has this job's inode on another file system, with its cgroup below the
// same base (another app's, its data on another disk): its cgroup is not this job's, neither by
// today's name nor by an earlier version's, which carries the inode alone. A later run neither
// ends it nor waits for it, unless the record names it, and then it only waits.
TEST_F(JobCgroupTest, ACgroupNamedForTheSameInodeOnAnotherFileSystemIsNotTheJobs) {
  struct stat folder {};
  ASSERT_EQ(::stat(directory_.c_str(), &folder), 0);
  const std::string maker = std::string(kNamePrefix) + std::to_string(pid_namespace()) + "-" +
                            std::to_string(::getpid()) + "-";
  const fs::path others[] = {
      box_.path() / (maker + std::to_string(folder.st_dev + 1) + "." +
                     std::to_string(folder.st_ino) + "-another-device"),
      box_.path() / (maker + std::to_string(folder.st_ino) + "-the-inode-alone"),
  };
  std::vector<process::Child> bystanders;
  for (const auto& path : others) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    JobCgroup holder;
    holder.directory.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
    bystanders.push_back(start_in(holder));
  }
  const auto all_run = [&] {
    return std::ranges::none_of(
        bystanders, [](process::Child& child) { return child.leader_exited().value_or(true); });
  };
  const auto ended = [](process::Child& child) {
    return child.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
        .has_value();
  };

  auto made = make(directory_, bases_[0]);
  ASSERT_TRUE(made);
  auto inside = start_in(*made, true);
  EXPECT_EQ(end_recorded(directory_, bases_, 1s), Recorded::ended);
  EXPECT_TRUE(ended(inside));
  EXPECT_FALSE(fs::exists(made->record.path));
  EXPECT_EQ(retire_if_emptied(directory_, bases_), true);
  EXPECT_TRUE(all_run());

  for (const auto& path : others) {
    SCOPED_TRACE(path.filename().string());
    std::error_code ec;
    fs::remove(directory_ / kRecordFile, ec);
    auto job = make(directory_, bases_[0]);
    ASSERT_TRUE(job);
    auto own = start_in(*job, true);
    struct stat named {};
    ASSERT_EQ(::stat(path.c_str(), &named), 0);
    fs::remove(directory_ / kRecordFile, ec);
    ASSERT_TRUE(records::write_record_new(
        directory_, kRecordFile,
        CgroupRecord{path.string(), named.st_ino, boot_identity::read().value_or("")}));
    EXPECT_EQ(end_recorded(directory_, bases_, 1s), Recorded::not_held);
    EXPECT_TRUE(ended(own));
    EXPECT_TRUE(all_run());
    EXPECT_EQ(retire_if_emptied(directory_, bases_), false);
    EXPECT_TRUE(fs::exists(directory_ / kRecordFile));
  }
  for (auto& bystander : bystanders)
    (void)bystander.kill();
  EXPECT_EQ(retire_if_emptied(directory_, bases_), true);
}

// A run records its base once per boot; a later run reads back only this boot's bases that are
// still there, and clears away the records of the others.
TEST_F(JobCgroupTest, ARunsBaseIsRecordedOnceAndReadBackWhileItIsThere) {
  const fs::path folder = fs::canonical(temp_.path()) / "bases";
  ASSERT_TRUE(record_base(folder, bases_[0]));
  ASSERT_TRUE(record_base(folder, bases_[0]));
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  ASSERT_EQ(files().size(), 1u);
  const std::string kept = files()[0];
  EXPECT_TRUE(kept.starts_with(kBaseRecordPrefix));
  const std::string boot = boot_identity::read().value_or("");
  const std::pair<std::string, std::string> planted[] = {
      {"base-another-boot.json", *CgroupRecord{box_.path().string(), bases_[0].id, "0123"}.write()},
      {"base-gone.json", *CgroupRecord{(box_.path() / "gone").string(), 5, boot}.write()},
      {"base-damaged.json", "{"},
      {"unrelated.json", "{}"},
  };
  for (const auto& [name, text] : planted)
    ASSERT_TRUE(records::write_record_bytes(folder, name, text)) << name;
  EXPECT_EQ(recorded_bases(folder), bases_);
  std::vector<std::string> left{kept, "base-damaged.json", "unrelated.json"};
  std::ranges::sort(left);
  EXPECT_EQ(files(), left);
  EXPECT_TRUE(recorded_bases(folder / "missing").empty());
}

// The data folder this process holds moved aside and another folder put at its path: a job's
// cgroup record and the records of gone runs' bases are retired in the folder held, and nothing
// of the folder now at the path is touched.
TEST(HeldDataFolder, RecordsAreRetiredInTheFolderHeldNotTheOneAtItsPath) {
  const test_support::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  // Planted outside the held folder's path, as by path, then moved to where it goes.
  const auto plant = [&](const fs::path& at) {
    const fs::path made = tmp.path() / "planted";
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_TRUE(records::create_directory(made / "job"));
    ASSERT_TRUE(records::write_record_bytes(made / "job", kRecordFile, "{}"));
    ASSERT_TRUE(records::create_directory(made / "bases"));
    ASSERT_TRUE(
        records::write_record_bytes(made / "bases", "base-another-boot.json",
                                    *CgroupRecord{"/sys/fs/cgroup/gone", 5, "0123"}.write()));
    fs::rename(made, at);
  };
  const fs::path aside = tmp.path() / "aside";
  test_support::hold_and_take_away(data, aside, test_support::TakenAway::another_at_its_path,
                                   [&](const fs::path& at, bool) { plant(at); });

  struct Writer {
    const char* name;
    std::function<void()> run;
    fs::path file;
  };
  const Writer writers[] = {
      {"retire_record", [&] { EXPECT_TRUE(retire_record(data / "job")); }, "job/cgroup.json"},
      {"recorded_bases", [&] { EXPECT_TRUE(recorded_bases(data / "bases").empty()); },
       "bases/base-another-boot.json"},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    writer.run();
    EXPECT_FALSE(fs::exists(aside / writer.file)) << "not retired in the folder held";
    EXPECT_TRUE(fs::exists(data / writer.file)) << "retired in the folder at the path";
  }
}

// Once a lost job's processes have been ended, the kernel may count them in their cgroups a moment
// longer: the check that nothing of the job is left waits for each of the job's cgroups, at most
// as long as it is told, and takes one removed meanwhile (by another run's sweep of the empty
// cgroups of runs gone, say) for empty, as only an empty cgroup can be removed. Here the first
// cgroup waited on empties only once the other, already opened by the check, has been removed.
TEST_F(JobCgroupTest, TheJobsCgroupsAreWaitedOnAndOneRemovedMeanwhileHeldEmpty) {
  auto made = make(directory_, bases_[0]);
  ASSERT_TRUE(made);
  // Found by their names alone.
  ASSERT_TRUE(fs::remove(directory_ / kRecordFile));
  const fs::path second = box_.path() / (own_form(directory_) + "-second");
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  JobCgroup other;
  other.directory.reset(::open(second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other.directory);
  const fs::path paths[] = {made->record.path, second};
  process::Child children[] = {start_in(*made), start_in(other)};

  const unique_fd::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  int watched[2];
  for (int i = 0; i < 2; ++i) {
    watched[i] = ::inotify_add_watch(watch.get(), (paths[i] / "cgroup.events").c_str(), IN_ACCESS);
    ASSERT_GE(watched[i], 0);
  }
  const auto ended = [](process::Child& child) {
    return child.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
        .has_value();
  };
  // Whichever cgroup the check reads first keeps its process until the other is gone.
  std::atomic<int> removed = -1;
  std::jthread sweeper([&](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      pollfd read{watch.get(), POLLIN, 0};
      if (::poll(&read, 1, 50) != 1)
        continue;
      alignas(inotify_event) char buffer[4096];
      if (::read(watch.get(), buffer, sizeof buffer) < static_cast<ssize_t>(sizeof(inotify_event)))
        continue;
      const int first = reinterpret_cast<const inotify_event*>(buffer)->wd == watched[0] ? 0 : 1;
      const int gone = 1 - first;
      (void)children[gone].kill();
      if (ended(children[gone]) &&
          test_support::eventually([&] { return ::rmdir(paths[gone].c_str()) == 0; }, 5s))
        removed = gone;
      (void)children[first].kill();
      return;
    }
  });
  const auto emptied = retire_if_emptied(directory_, bases_, 5s);
  sweeper.join();
  ASSERT_GE(removed.load(), 0) << "the other cgroup was not removed during the check";
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(*emptied);
  for (auto& child : children)
    EXPECT_TRUE(ended(child));
  for (const auto& path : paths)
    EXPECT_FALSE(fs::exists(path)) << path;
}

// The v1 freezer holds a process so that not even KILL ends it until it is thawed: the ending
// stays unconfirmed, and its record kept, until the cgroup is empty.
TEST_F(JobCgroupTest, AnEndingStaysUnconfirmedUntilTheCgroupIsEmpty) {
  auto cgroup = make(directory_, bases_[0]);
  ASSERT_TRUE(cgroup);
  auto held = start_in(*cgroup);
  cgroup_box::Frozen frozen(held.pid(), "job-cgroup-test");
  if (!frozen.made())
    GTEST_SKIP() << "no v1 freezer to hold a process with";
  ASSERT_TRUE(frozen.stuck());
  for (int run = 0; run < 2; ++run) {
    auto ended = end_recorded(directory_, bases_, 300ms);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), Kind::ShutdownUnconfirmed);
    EXPECT_TRUE(fs::exists(directory_ / kRecordFile));
    EXPECT_TRUE(fs::exists(cgroup->record.path));
  }
  ASSERT_TRUE(frozen.thaw());
  EXPECT_EQ(end_recorded(directory_, bases_, 5s), Recorded::ended);
  EXPECT_FALSE(fs::exists(cgroup->record.path));
  EXPECT_TRUE(held.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s)));
}

TEST_F(JobCgroupTest, ANewJobRemovesOnlyEmptyCgroupsThatGoneRunsLeft) {
  // An id that is no process's: a child of ours, reaped.
  const pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto named = [&](pid_t maker, const std::string& token,
                         std::uint64_t space = pid_namespace()) {
    return box_.path() / (std::string(kNamePrefix) + std::to_string(space) + "-" +
                          std::to_string(maker) + "-" + token);
  };
  const fs::path left = named(gone, "left");
  const fs::path nested = left / "inner";
  const fs::path busy = named(gone, "busy");
  const fs::path live = named(::getppid(), "live");
  const fs::path other = box_.path() / "someone-elses";
  // Made by a run in another pid namespace, where the same id may well be live.
  const fs::path elsewhere = named(gone, "elsewhere", pid_namespace() + 1);
  for (const auto& path : {left, nested, busy, live, other, elsewhere})
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  JobCgroup holder;
  holder.directory.reset(::open(busy.c_str(), O_RDONLY | O_DIRECTORY));
  auto inside = start_in(holder);

  auto made = make(directory_, bases_[0]);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(left)) << "empty, and its maker is gone";
  EXPECT_TRUE(fs::exists(busy)) << "a populated cgroup stays";
  EXPECT_TRUE(fs::exists(live)) << "its maker may still start something in it";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(elsewhere)) << "its id is of another pid namespace";
  EXPECT_FALSE(inside.leader_exited().value_or(true));
}

// Inside a mount namespace of the test's own, layouts whose reachable cgroup2 mount the mount
// table's order does not tell: a container's (the unified hierarchy mounted where a hybrid system
// had it, a tmpfs over /sys/fs/cgroup that hides it, and cgroup2 mounted on that), and a cgroup2
// mount made first and moved onto a tmpfs made later, which keeps its place in the table.
TEST(JobCgroupBaseMounts, IsOnTheCgroup2MountThePathReaches) {
  const std::string cgroups = "/sys/fs/cgroup";
  const auto mount_on = [](const std::string& at, const char* type) {
    return ::mount("none", at.c_str(), type, MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  };
  struct Layout {
    std::string name;
    std::function<bool()> make;
    std::string reached;  // where the unified hierarchy is then reached
  } layouts[] = {
      {"a covered hybrid mount",
       [&] {
         return mount_on(cgroups, "tmpfs") && ::mkdir((cgroups + "/unified").c_str(), 0755) == 0 &&
                mount_on(cgroups + "/unified", "cgroup2") && mount_on(cgroups, "tmpfs") &&
                mount_on(cgroups, "cgroup2");
       },
       cgroups},
      {"a mount moved onto its place",
       [&] {
         return mount_on(cgroups, "tmpfs") && ::mkdir((cgroups + "/staging").c_str(), 0755) == 0 &&
                ::mkdir((cgroups + "/place").c_str(), 0755) == 0 &&
                mount_on(cgroups + "/staging", "cgroup2") &&
                mount_on(cgroups + "/place", "tmpfs") &&
                ::mount((cgroups + "/staging").c_str(), (cgroups + "/place").c_str(), nullptr,
                        MS_MOVE, nullptr) == 0;
       },
       cgroups + "/place"},
  };
  for (const auto& layout : layouts) {
    const auto report = pid_namespace::run([&](const pid_namespace::Say& say) {
      const auto own = own_cgroup();
      if (!own) {
        say("skip", "no unified hierarchy here");
        return;
      }
      if (!layout.make()) {
        say("skip", std::string("the mounts could not be made: ") + std::strerror(errno));
        return;
      }
      const fs::path expected =
          *own == "/" ? fs::path(layout.reached) : fs::path(layout.reached + *own);
      const auto found = own_base();
      say("the base", found == expected ? ""
                                        : "found " + found.value_or("nothing").string() + ", not " +
                                              expected.string());
    });
    if (!report.skipped.empty())
      GTEST_SKIP() << report.skipped;
    ASSERT_TRUE(report.rows.contains("the base")) << layout.name;
    EXPECT_EQ(report.rows.at("the base"), "") << layout.name;
  }
}

// ---- what a job does to its own cgroup cannot keep its ending from ending it ----

constexpr uid_t kUser = 4242;

// What a job's process does in its cgroup ($1) before the ending, then says "up" and ignores TERM.
struct Trick {
  std::string name;
  std::string script;
};

const Trick kTricks[] = {
    // A threaded cgroup's cgroup.procs cannot be read.
    {"a threaded child cgroup",
     R"(mkdir "$1/t" && echo threaded > "$1/t/cgroup.type" && echo $$ > "$1/t/cgroup.threads")"},
    {"an unreadable child cgroup",
     R"(mkdir "$1/n" && echo $$ > "$1/n/cgroup.procs" && chmod 000 "$1/n")"},
    {"1,000 levels of nesting",
     R"(cd "$1" && i=0 && while [ $i -lt 1000 ]; do mkdir n && cd n || exit 1; i=$((i+1)); done && )"
     R"(echo $$ > cgroup.procs)"},
};

// Running and neither stopped nor a zombie.
bool untouched(pid_t pid) {
  const std::string stat =
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return ::kill(pid, 0) == 0 && close != std::string::npos && close + 2 < stat.size() &&
         std::string_view("RSD").find(stat[close + 2]) != std::string_view::npos;
}

pid_t bystander() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Starts `script` in the job's cgroup; false unless it came up.
std::optional<process::Child> start_job(const JobCgroup& cgroup, const std::string& script) {
  process::LaunchOptions o;
  o.executable = fs::path("/bin/sh");
  o.argv = {"sh", "-c",
            "trap '' TERM; /bin/sleep 300 & " + script + " && echo up; exec /bin/sleep 300", "sh",
            cgroup.record.path};
  o.environment = {"PATH=/usr/bin:/bin"};
  o.out = process::Stdio::pipe();
  o.cgroup = unique_fd::UniqueFd(::fcntl(cgroup.directory.get(), F_DUPFD_CLOEXEC, 3));
  auto child = process::Child::spawn(std::move(o));
  if (!child)
    return std::nullopt;
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), 60s);
  std::string out;
  while (out.find("up\n") == std::string::npos) {
    auto next = child->next(deadline);
    if (!next || next->kind == process::Output::Kind::exited)
      return std::nullopt;
    out += next->bytes;
  }
  return std::move(*child);
}

// One row: the job plays its trick, and another job and a bystander run beside it in `rows`.
std::string end_a_job_that(const Trick& trick, Kill how, const fs::path& home, const fs::path& rows,
                           int n) {
  const fs::path directory = home / ("job" + std::to_string(n));
  const fs::path other_directory = home / ("other" + std::to_string(n));
  if (!records::create_directory(directory) || !records::create_directory(other_directory))
    return "the job's folders could not be made";
  const auto bases = bases_of(rows);
  if (bases.empty())
    return "no base";
  auto cgroup = make(directory, bases[0]);
  auto other = make(other_directory, bases[0]);
  if (!cgroup || !other)
    return "no job cgroup";
  auto beside = start_job(*other, "true");
  const pid_t watcher = bystander();
  auto job = start_job(*cgroup, trick.script);
  std::string problem;
  if (!beside || watcher < 0 || !job) {
    problem = "the job could not play its trick";
  } else {
    cgroup->directory.reset();
    const auto ended = end_recorded(directory, bases, 10s, how);
    if (!ended || *ended != Recorded::ended)
      problem =
          "not ended: " + (ended ? std::string("nothing recorded") : ended.error().user_text());
    else if (job->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 5s))
                 .value_or(process::ExitStatus{}) != process::ExitStatus{std::nullopt, SIGKILL})
      problem = "the job's process was not killed";
    else if (fs::exists(cgroup->record.path))
      problem = "its cgroup is left";
    else if (!untouched(watcher) || beside->leader_exited().value_or(true))
      problem = "a bystander was touched";
  }
  if (watcher > 0) {
    ::kill(watcher, SIGKILL);
    ::waitpid(watcher, nullptr, 0);
  }
  other->directory.reset();
  if (!end_recorded(other_directory, bases, 10s))
    problem += problem.empty() ? "the other job did not end" : "";
  return problem;
}

bool become_user() {
  const parent_death::ParentDeath ending;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
      ::setresuid(kUser, kUser, kUser) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
    return false;
  ending.again();
  return true;
}

// Each trick, both kill ways, as root and as an ordinary user in a cgroup delegated to it as a
// desktop session's is; each pass as the first process of a pid namespace of its own, beside a
// bystander of root's.
TEST_F(JobCgroupTest, NothingAJobMakesInItsCgroupKeepsItsEndingFromEndingIt) {
  const fs::path base = fs::canonical(temp_.path());
  ::chmod(base.c_str(), 0711);
  for (const bool as_user : {false, true}) {
    const std::string who = as_user ? "as the user: " : "as root: ";
    const fs::path rows = box_.path() / (as_user ? "user" : "root");
    const fs::path home = base / (as_user ? "user" : "root");
    const auto report = pid_namespace::run(
        [&](const pid_namespace::Say& say) {
          const pid_t roots = bystander();
          std::error_code ec;
          fs::create_directory(home, ec);
          bool made = ::mkdir(rows.c_str(), 0755) == 0 && ::chmod(home.c_str(), 0700) == 0;
          if (as_user) {
            made = made && ::chown(home.c_str(), kUser, kUser) == 0;
            for (const char* name :
                 {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"})
              made = made && ::chown((rows / name).c_str(), kUser, kUser) == 0;
          }
          if (!made) {
            say("setup", "the rows' cgroup or folder could not be made");
            return;
          }
          const pid_t runner = ::fork();
          if (runner == 0) {
            if (!cgroup_box::write(rows / "cgroup.procs", "0") || (as_user && !become_user())) {
              say("setup", "the rows could not be entered");
              ::_exit(0);
            }
            // Far fewer than the levels a job may nest: an ending that holds a descriptor per
            // level runs out.
            const rlimit few{256, 256};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) {
              say("setup", "the descriptor limit could not be set");
              ::_exit(0);
            }
            int n = 0;
            for (const auto& trick : kTricks) {
              for (const Kill how : {Kill::kill_file, Kill::freeze})
                say(trick.name + (how == Kill::freeze ? ", frozen" : ", killed"),
                    end_a_job_that(trick, how, home, rows, ++n));
            }
            ::_exit(0);
          }
          ::waitpid(runner, nullptr, 0);
          say("root's bystander", untouched(roots) ? "" : "touched");
          pid_namespace::clear();
        },
        300s);
    if (!report.skipped.empty())
      GTEST_SKIP() << report.skipped;
    if (const auto setup = report.rows.find("setup"); setup != report.rows.end())
      ADD_FAILURE() << who << setup->second;
    std::vector<std::string> names = {"root's bystander"};
    for (const auto& trick : kTricks)
      names.insert(names.end(), {trick.name + ", killed", trick.name + ", frozen"});
    for (const auto& name : names) {
      const auto found = report.rows.find(name);
      if (found == report.rows.end())
        ADD_FAILURE() << who << name << ": no answer";
      else
        EXPECT_EQ(found->second, "") << who << name;
    }
  }
}

}  // namespace
}  // namespace caldermoss::job_cgroup
