/*
 * Checks through inotify when the last reference to an unlinked file goes away, on both paths of
 * release_replaced. The fixture leaves one read-only descriptor on a nameless ten-byte file, and
 * each test hands it over with a made-up size, since that argument alone picks the path. The
 * events collected afterwards must show both the final close and the deletion.
 */
#include "release_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace fu {
namespace {

namespace fs = std::filesystem;

// A file that is opened, watched for its final close and its removal, and unlinked: what an edit
// holds of the table it has just replaced.
class Replaced : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fu_release_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "old.dbf";
    int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "0123456789", 10), 10);
    ::close(w);
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify_, 0);
    // The watch is added by path, so it must come before the unlink; it follows the writer's
    // close, so only the read-only descriptor's close is reported.
    ASSERT_GE(::inotify_add_watch(notify_, path_.c_str(), IN_CLOSE_NOWRITE | IN_DELETE_SELF), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // With the name gone, fd_ alone keeps the file alive, so IN_DELETE_SELF waits for its last
    // close.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
  void TearDown() override {
    if (notify_ >= 0) ::close(notify_);
    fs::remove_all(dir_);
  }

  // The watch's events within wait_ms, until the file is gone (IN_DELETE_SELF).
  uint32_t events(int wait_ms) {
    uint32_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!(seen & IN_DELETE_SELF)) {
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(notify_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        seen |= e->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Reads again after a successful read even past the deadline, so wait_ms of 0 still drains
      // what is already queued.
      if (n > 0) continue;
      if (left.count() <= 0) break;
      pollfd p{notify_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return seen;
  }

  fs::path dir_, path_;
  int notify_ = -1, fd_ = -1;
};

TEST_F(Replaced, ASmallFileIsFreedBeforeTheCallReturns) {
  release_replaced(fd_, kReleaseDetachedFrom - 1);
  // No waiting: the events must already be queued when the call returns.
  EXPECT_EQ(events(0) & (IN_CLOSE_NOWRITE | IN_DELETE_SELF), uint32_t{IN_CLOSE_NOWRITE | IN_DELETE_SELF});
}

TEST_F(Replaced, ALargeFileIsFreedByTheHolderOnceThisProcessHasLetGo) {
  release_replaced(fd_, kReleaseDetachedFrom);
  // Ten seconds is only an upper bound; events() returns once the deletion shows.
  EXPECT_EQ(events(10000) & (IN_CLOSE_NOWRITE | IN_DELETE_SELF), uint32_t{IN_CLOSE_NOWRITE | IN_DELETE_SELF});
}

}  // namespace
}  // namespace fu
