/*
 * Tests the running app's side of qualification: a quit command arriving on a descriptor is
 * recorded in the shared Pending and ends the event loop, after which the acknowledgement file is
 * written to the data directory. The fixture sets the environment before it builds the app, so
 * that directory lies in a temporary one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/pending.hpp"
#include "maintenance/qualification/app/app.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

// Each end has its own owner, so a test can give up the write end alone while it still reads from
// the other.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// A failed pipe is reported with EXPECT because the ASSERT macros return without a value and
// cannot be used in a function that returns one.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
// A short write counts as a failure too. The ASSERT leaves only this helper, not the test that
// called it.
void send(const Pipe& pipe, std::string_view bytes) {
  ASSERT_EQ(::write(pipe.write.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

TEST(QuitCommand, OnlyQuitAndALineFeedReadOnceCount) {
  struct Case {
    std::string_view sent;
    bool quit;
  };
  const Case cases[] = {
      {"quit\n", true}, {"quit\nmore", true},  // read once: what follows is not read
      {"quit", false},  {"QUIT\n", false},    {"quit \n", false}, {"", false}, {"quit\r\n", false},
  };
  for (const auto& c : cases) {
    auto pipe = make_pipe();
    send(pipe, c.sent);
    // With the write end closed, the reader meets end of file after the bytes. Otherwise the empty
    // case would block, waiting for input that never comes.
    pipe.write.reset();
    EXPECT_EQ(qualification::read_quit_command(pipe.read.get()), c.quit) << '"' << c.sent << '"';
  }
  // Written in pieces, it still counts.
  auto pipe = make_pipe();
  // Here the write end stays open, so the command has to be recognized without waiting for end of
  // file.
  send(pipe, "qu");
  send(pipe, "it\n");
  EXPECT_TRUE(qualification::read_quit_command(pipe.read.get()));
}

class QualifiedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    ::setenv(qualification::kEnvironmentVariable, "1", 1);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    // Taken before `build`, which receives the context by move.
    data_dir_ = temp_.path() / context->config.identifier;
    platform::Builder builder;
    builder.manage(pending_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv(qualification::kEnvironmentVariable);
  }

  test_support::TempDir temp_;
  fs::path data_dir_;
  // Shared with the builder, so the test can take out what the listener recorded. `app_` is
  // declared after it and therefore destroyed first.
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::optional<platform::App> app_;
};

TEST_F(QualifiedApp, TheQuitCommandRecordsTheAcknowledgementAndQuits) {
  auto pipe = make_pipe();
  qualification::listen(*app_, pipe.read.get());
  send(pipe, "quit\n");
  // The listener's exit request ends the loop; nothing else would.
  EXPECT_EQ(platform::run(*app_, [](platform::App&, platform::RunEvent&) {}), 0);
  auto completion = pending_->take();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->kind, Completion::Kind::qualification_ack);

  fs::create_directories(data_dir_);
  ASSERT_TRUE(qualification::acknowledge(*app_, true).has_value());
  EXPECT_EQ(test_support::read_file(data_dir_ / (".qualified-quit-" + std::to_string(::getpid()))),
            "settled");
  // The file exists by now, yet the error is the one for saving: an incomplete shutdown is refused
  // whatever is already on disk.
  EXPECT_EQ(qualification::acknowledge(*app_, false).error(), std::string(texts::kSaving));
}

TEST_F(QualifiedApp, AProfileOutsideAQualificationRootIsRefused) {
  // This test program lies in the build tree, not in a qualification root.
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(qualification::profile(*context).error(), std::string(texts::kUnexpectedEntry));
  EXPECT_EQ(std::getenv("XDG_DATA_HOME"), temp_.path().string()) << "left as it was";

  context->config.identifier = "no-dot";
  EXPECT_EQ(qualification::profile(*context).error(), std::string(texts::kUnexpectedEntry));
}

}  // namespace
}  // namespace caldermoss::maintenance
