/*
 * Pins down the exchange of files through which an uninstall asks the application to save and
 * quit. A token gives the path of the request, the request counts only as a private file with the
 * exact content, and the answer goes beside it under the same name with .done added. The answer is
 * a process id in four bytes, or zero, and the first one written stands.
 */
#include "maintenance/installer_shutdown/installer_shutdown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "maintenance/files/messages.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Holds digits in both cases; the path must keep them as given.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF";

void write_private(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(secret_vault::filesystem::write_private_new(path, std::as_bytes(std::span(bytes))));
}

class InstallerShutdownTest : public ::testing::Test {
 protected:
  // Has to stay above dir_, whose initializer reads its path.
  test_support::TempDir temp_;
  fs::path dir_ = fs::canonical(temp_.path());
};

TEST_F(InstallerShutdownTest, OnlyThirtyTwoHexadecimalDigitsNameARequest) {
  EXPECT_EQ(installer_shutdown::request_path(dir_, kToken),
            dir_ / ".uninstall-0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(installer_shutdown::reply_path(dir_ / ".uninstall-x"), dir_ / ".uninstall-x.done");
  // The last three rows are 32 characters long, so only the check of each character can refuse
  // them. The slash in the final one would otherwise put the request below another directory.
  for (std::string_view token : {
           std::string_view(""),
           kToken.substr(1),                                       // 31
           std::string_view("0123456789abcdef0123456789ABCDEF0"),  // 33
           std::string_view("0123456789abcdef0123456789ABCDEg"),
           std::string_view("0123456789abcdef0123456789ABCDE "),
           std::string_view("0123456789abcdef0123456789ABCD/."),
       }) {
    EXPECT_FALSE(installer_shutdown::request_path(dir_, token)) << '"' << token << '"';
  }
}

TEST_F(InstallerShutdownTest, ARequestIsAPrivateFileHoldingExactlySave) {
  const fs::path request = *installer_shutdown::request_path(dir_, kToken);
  EXPECT_FALSE(installer_shutdown::requested(request));  // absent
  write_private(request, "save");
  EXPECT_TRUE(installer_shutdown::requested(request));

  write_private(dir_ / "line", "save\n");
  EXPECT_FALSE(installer_shutdown::requested(dir_ / "line"));
  write_file(dir_ / "open", "save");
  // Content and owner match a valid request here, so the mode alone causes the refusal.
  fs::permissions(dir_ / "open", fs::perms(0644));
  EXPECT_FALSE(installer_shutdown::requested(dir_ / "open"));
  // The link leads to the request accepted above, so it is refused for being a link and not for
  // what it leads to.
  fs::create_symlink(request, dir_ / "link");
  EXPECT_FALSE(installer_shutdown::requested(dir_ / "link"));
}

TEST_F(InstallerShutdownTest, TheReplyCarriesThisProcessOrZeroAndIsWrittenOnce) {
  const fs::path request = *installer_shutdown::request_path(dir_, kToken);
  ASSERT_TRUE(installer_shutdown::acknowledge(request, true).has_value());
  const std::string reply = read_file(installer_shutdown::reply_path(request));
  EXPECT_EQ(installer_shutdown::reply_pid(std::as_bytes(std::span(reply))),
            static_cast<std::uint32_t>(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(installer_shutdown::reply_path(request).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second answer fails even with a different value, and the process id written first stays
  // readable.
  EXPECT_EQ(installer_shutdown::acknowledge(request, false).error(), std::string(texts::kCleanup));
  EXPECT_EQ(read_file(installer_shutdown::reply_path(request)), reply);

  // Needs a path of its own because the first request already has its reply. Passing false writes
  // process id 0, which is four zero bytes.
  const fs::path interrupted = dir_ / ".uninstall-other";
  ASSERT_TRUE(installer_shutdown::acknowledge(interrupted, false).has_value());
  EXPECT_EQ(read_file(installer_shutdown::reply_path(interrupted)), std::string(4, '\0'));
}

TEST(InstallerShutdownReply, IsFourBytesInTheMachinesOrder) {
  // All four bytes differ, so any swap shows: the lowest, 0x04, comes first and the highest, 0x01,
  // last.
  const auto bytes = installer_shutdown::reply_bytes(0x01020304U);
  // Little-endian on every processor this build supports.
  EXPECT_EQ(bytes[0], std::byte{0x04});
  EXPECT_EQ(bytes[3], std::byte{0x01});
  EXPECT_EQ(installer_shutdown::reply_pid(bytes), 0x01020304U);
  // Three bytes give no value at all; a short reply is not padded.
  EXPECT_FALSE(installer_shutdown::reply_pid(std::span(bytes).first(3)));
}

}  // namespace
}  // namespace caldermoss::maintenance
