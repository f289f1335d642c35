// The write-behind thread's invariant (writer_thread.h): order, bounded queue, the first failure
// sticky, the queue dropped on destruction.
#include "base/writer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fu {
namespace {

struct Job {
  std::vector<int> items;
};

TEST(WriterThread, WritesInOrderAndRecyclesJobs) {
  std::vector<int> written;  // touched by the writer only, read after drain()
  WriterThread<Job> w(2, [&](Job& j) {
    written.insert(written.end(), j.items.begin(), j.items.end());
    return Status::ok();
  });
  Job j;
  for (int i = 0; i < 200; ++i) {
    j.items.assign({2 * i, 2 * i + 1});
    ASSERT_TRUE(w.submit(j).is_ok());
  }
  ASSERT_TRUE(w.drain().is_ok());
  ASSERT_EQ(written.size(), 400u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(written[static_cast<size_t>(i)], i);
}

TEST(WriterThread, FirstFailureIsStickyAndStopsTheWriting) {
  std::atomic<int> calls{0};
  WriterThread<Job> w(1, [&](Job& j) {
    ++calls;
    if (j.items.at(0) == 3) return Status::error("first");
    if (j.items.at(0) > 3) return Status::error("later");
    return Status::ok();
  });
  Job j;
  Status s;
  int i = 0;
  for (; i < 100 && s.is_ok(); ++i) {
    j.items.assign({i});
    s = w.submit(j);
  }
  if (s.is_ok()) s = w.drain();
  ASSERT_FALSE(s.is_ok());
  EXPECT_NE(s.message().find("first"), std::string::npos) << s.message();
  const int seen = calls.load();
  EXPECT_EQ(seen, 4);  // jobs 0..3; whatever was queued behind job 3 is dropped
  j.items.assign({50});
  EXPECT_NE(w.submit(j).message().find("first"), std::string::npos);
  EXPECT_NE(w.drain().message().find("first"), std::string::npos);
  EXPECT_EQ(calls.load(), seen);
}

TEST(WriterThread, DestructionDropsTheQueueAndWaitsForTheJobInFlight) {
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    WriterThread<Job> w(2, [&](Job&) {
      if (calls++ == 0) {
        started.set_value();
        released.wait();
        finished = true;
      }
      return Status::ok();
    });
    Job j{{1}};
    ASSERT_TRUE(w.submit(j).is_ok());
    started.get_future().wait();
    j.items = {2};
    ASSERT_TRUE(w.submit(j).is_ok());
    j.items = {3};
    ASSERT_TRUE(w.submit(j).is_ok());
    // The destructor runs while job 1 is in flight, with 2 and 3 queued behind it.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace fu
