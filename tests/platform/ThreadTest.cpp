// The main thread's queue, worker threads and their release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/UniversalThread.h"
#include "platform/Application.h"
#include "platform/Exception.h"

namespace {

class ThreadTest : public ::testing::Test {
protected:
  void SetUp() override { Application = new TApplication(CreateHeadlessWidgetSet()); }
  void TearDown() override { delete Application; }

  // Delivers queued calls until `done` holds; bounded by a generous limit.
  template <class Pred>
  void PumpUntil(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Application->ProcessPendingCalls();
      TMainQueue::Instance().WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done()) << "the awaited calls never arrived";
  }
};

TEST_F(ThreadTest, PostedCallsArriveOnTheMainThreadInPostingOrder) {
  constexpr int kCalls = 500;
  std::vector<int64_t> seen;
  std::atomic<bool> offMain{false};
  TUniversalThread worker([&] {
    for (int i = 0; i < kCalls; ++i)
      Application->QueueAsyncCall(
          [&](int64_t data) {
            if (!IsMainThread()) offMain = true;
            seen.push_back(data);
          },
          i);
  });
  worker.Start();
  PumpUntil([&] { return seen.size() == kCalls; });
  EXPECT_FALSE(offMain);
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST_F(ThreadTest, ErrorInAQueuedCallGoesToTheHandlerAndLaterCallsStillRun) {
  std::vector<std::string> errors;
  Application->OnException = [&](TComponent*, const std::exception& e) { errors.push_back(e.what()); };
  int delivered = 0;
  Application->QueueAsyncCall([](int64_t) { throw Exception("boom"); }, 0);
  Application->QueueAsyncCall([&](int64_t) { ++delivered; }, 0);
  Application->ProcessPendingCalls();
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(delivered, 1);
}

TEST_F(ThreadTest, ReleasingANeverStartedThreadRunsNoWork) {
  bool ran = false;
  auto* thread = new TUniversalThread([&] { ran = true; });
  delete thread;
  EXPECT_FALSE(ran);
}

TEST_F(ThreadTest, ReleaseCompletesWhileTheWorkerWaitsInASynchronousCall) {
  std::atomic<int> served{0};
  std::atomic<int> asked{0};
  TUniversalThread* thread = nullptr;
  // The worker keeps asking the main thread until it sees the request to end.
  thread = new TUniversalThread([&] {
    while (!thread->IsTerminated()) {
      ++asked;
      TThread::Synchronize([&] { ++served; });
    }
  });
  thread->Start();
  // Let the worker block in a call that nobody serves yet.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (asked == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(asked.load(), 0);
  delete thread;  // must serve the pending call, or it would wait for ever
  EXPECT_EQ(served.load(), asked.load());
}

// Ten workers asking at once, as ten downloaders picking small files do: every
// call runs once, on the main thread, and its result reaches the worker that
// asked (a worker that left its call early would see a stale or torn value,
// and the sanitizer build would see its request used after it was gone).
TEST_F(ThreadTest, ManyWorkersSynchronousCallsEachRunOnceOnTheMainThread) {
  constexpr int kWorkers = 10;
  constexpr int kCalls = 1000;
  int total = 0;  // touched on the main thread only
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<TUniversalThread>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::make_unique<TUniversalThread>([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        int answer = -1;
        TThread::Synchronize([&] {
          if (!IsMainThread()) ++wrong;
          answer = w * kCalls + i;
          ++total;
        });
        if (answer != w * kCalls + i) ++wrong;
      }
      ++finished;
    }));
    workers.back()->Start();
  }
  PumpUntil([&] { return finished == kWorkers; });
  workers.clear();
  EXPECT_EQ(total, kWorkers * kCalls);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ThreadTest, ErrorInASynchronousCallIsRaisedAgainInTheWorker) {
  std::string caught;
  TUniversalThread thread([&] {
    try {
      TThread::Synchronize([] { throw Exception("refused on main"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(caught, "refused on main");
}

TEST_F(ThreadTest, MainThreadAssertionNamesTheWorkersThreadClass) {
  std::string message;
  TUniversalThread thread([&] {
    try {
      AssertMainThread();
    } catch (const std::exception& e) {
      message = e.what();
    }
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(message, "Not the Main Thread: TUniversalThread");
  EXPECT_NO_THROW(AssertMainThread());
}

TEST_F(ThreadTest, EventLoopSleepsUntilAWorkerTerminatesIt) {
  bool timerFired = false;
  Application->AddTimer(std::chrono::milliseconds(10), [&] { timerFired = true; });
  TUniversalThread worker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Application->QueueAsyncCall([](int64_t code) { Application->Terminate(static_cast<int>(code)); }, 7);
  });
  worker.Start();
  Application->Run();
  EXPECT_TRUE(timerFired);
  EXPECT_EQ(Application->ExitCode, 7);
}

TEST_F(ThreadTest, ClosedQueueRefusesPostsAndReleasesTheirPayload) {
  static int released = 0;
  released = 0;
  TMainQueue::Instance().Post([](int64_t) {}, 1, [](int64_t) { ++released; });
  TMainQueue::Instance().Close();  // drops the undelivered call
  EXPECT_EQ(released, 1);
  EXPECT_THROW(TMainQueue::Instance().Post([](int64_t) {}, 2, [](int64_t) { ++released; }), Exception);
  EXPECT_EQ(released, 2);
  TMainQueue::Instance().Open();
}

TEST(ComponentTest, OwnerReleasesWhatItOwnsAndAReleasedChildLeavesItsOwner) {
  std::vector<int> order;
  struct TProbe : TComponent {
    TProbe(TComponent* owner, std::vector<int>& log, int id) : TComponent(owner), log_(log), id_(id) {}
    ~TProbe() override { log_.push_back(id_); }
    std::vector<int>& log_;
    int id_;
  };
  auto* owner = new TComponent(nullptr);
  new TProbe(owner, order, 1);
  auto* second = new TProbe(owner, order, 2);
  new TProbe(owner, order, 3);
  delete second;
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete owner;
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

}  // namespace
