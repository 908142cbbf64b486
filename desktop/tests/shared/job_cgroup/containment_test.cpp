#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cgroup_box/cgroup_box.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/test_support.hpp"

// What a helper process is handed of where its jobs are contained, and what it checks of it on
// arrival: the value is its parent's, but the directory it names may since be another.

namespace caldermoss::job_cgroup {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

std::string value_of(const Containment& containment) {
  const std::string entry = containment.entry();
  EXPECT_TRUE(entry.starts_with(std::string(kHandedVariable) + "=")) << entry;
  return entry.substr(kHandedVariable.size() + 1);
}

TEST(JobCgroupContainment, IsHandedOverAsTheDirectoryItNamesInThisBoot) {
  EXPECT_EQ(value_of(Containment{}), "mark");
  EXPECT_EQ(handed("mark"), Containment{});

  for (const char* wrong :
       {"", "marks", "cgroup", "cgroup 12 boot", "cgroup x boot /a", "cgroup 12  /a",
        "cgroup 12 boot a/b", "cgroup 12 boot /a/../b", "cgroupx 12 boot /a"}) {
    auto read = handed(wrong);
    ASSERT_FALSE(read) << wrong;
    EXPECT_EQ(read.error().kind(), Kind::EvidenceIncomplete) << wrong;
  }

  const cgroup_box::Box box(find_base(), "containment-test");
  if (!box.made())
    GTEST_SKIP() << "no cgroup v2 this test may write";
  // A blank in the path is kept: the path comes last.
  const fs::path spaced = box.path() / "a base";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
  const auto made = Containment::of(spaced);
  ASSERT_TRUE(made && made->base);
  EXPECT_EQ(handed(value_of(*made)), *made);

  const test_support::TempDir plain;
  const auto not_a_cgroup = Containment::of(plain.path());
  ASSERT_TRUE(not_a_cgroup && not_a_cgroup->base);
  auto other_id = *made->base;
  ++other_id.id;
  auto other_boot = *made->base;
  other_boot.boot_id = "11111111-2222-4333-8444-555555555555";
  auto gone = *made->base;
  gone.path = box.path() / "gone";
  for (const auto& [name, base] :
       {std::pair{"another directory at the path", other_id}, std::pair{"another boot", other_boot},
        std::pair{"a path that is gone", gone}, std::pair{"not a cgroup", *not_a_cgroup->base}}) {
    auto read = handed(value_of(Containment{base}));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind(), Kind::PolicyUnavailable) << name;
  }
}

}  // namespace
}  // namespace caldermoss::job_cgroup
