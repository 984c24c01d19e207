// The engine threads of a run share one delivery service. While one thread's
// alerts wait for the outbox file (another program writes it), a second
// thread's alerts must wait for the first, never use the collector's
// connection beside it: two threads in one connection corrupt the outbox.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "TestServers.h"
#include "delivery/DeliveryService.h"

namespace lp::host::delivery {
namespace {

namespace fs = std::filesystem;
using lp::delivery_test::Eventually;
using lp::settings::ChannelSettings;
using lp::settings::ChannelType;
using lp::settings::DeliverySettings;

// The system's own SQLite VFS, made the default, that notes each thread
// waiting in SQLite's busy handler (which sleeps through the VFS).
class BusyWaiters {
 public:
  BusyWaiters() : base(sqlite3_vfs_find(nullptr)), vfs(*base) {
    vfs.zName = "lp-busy-waiters";
    vfs.pNext = nullptr;
    vfs.xSleep = &Sleep;
    instance = this;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~BusyWaiters() {
    sqlite3_vfs_register(base, 1);
    sqlite3_vfs_unregister(&vfs);
    instance = nullptr;
  }
  BusyWaiters(const BusyWaiters&) = delete;
  BusyWaiters& operator=(const BusyWaiters&) = delete;

  bool Waited(pid_t thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.count(thread) > 0;
  }

 private:
  static int Sleep(sqlite3_vfs*, int microseconds) {
    {
      std::lock_guard<std::mutex> lock(instance->mutex);
      instance->threads.insert(gettid());
    }
    return instance->base->xSleep(instance->base, microseconds);
  }

  static inline BusyWaiters* instance = nullptr;
  sqlite3_vfs* base;
  sqlite3_vfs vfs;
  std::mutex mutex;  // guards threads
  std::set<pid_t> threads;
};

// Whether `thread` of this process is blocked on a lock (in the futex call).
bool BlockedOnLock(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long call = -1;
  return (in >> call) && call == SYS_futex;
}

Alert EmailAlert(const std::string& body) {
  Alert a;
  a.type = "email";
  a.rule = "disk-error";
  a.computer = "db01";
  a.subject = "disk";
  a.body = body;
  a.users = {"alice"};
  return a;
}

TEST(SharedServiceTest, ThreadsTakeTheOutboxOneAfterTheOther) {
  const fs::path work = fs::temp_directory_path() / ("lp-shared-service-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  BusyWaiters waiters;
  DeliverySettings settings;
  settings.outboxPath = (work / "outbox.db").string();
  settings.users = {{"alice", "alice@example.com", "", "", {}}};
  ChannelSettings file;
  file.name = "record";
  file.type = ChannelType::File;
  file.alertTypes = {"email"};
  file.path = (work / "alerts.jsonl").string();
  settings.channels = {file};
  DeliveryService service(settings);  // not started: what is queued stays in the outbox

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(settings.outboxPath.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<pid_t> firstThread{0}, secondThread{0};
  std::atomic<bool> secondReturned{false};
  std::thread first([&] {
    firstThread = gettid();
    service.Accept({EmailAlert("one")});
  });
  const bool firstWaits = Eventually([&] { return firstThread != 0 && waiters.Waited(firstThread); });
  std::thread second([&] {
    secondThread = gettid();
    service.Accept({EmailAlert("two"), EmailAlert("three")});
    secondReturned = true;
  });
  // The second thread either waits for the first (blocked on a lock) or, the
  // fault, goes into the connection beside it (waits in SQLite too, or fails).
  const bool settled = Eventually([&] {
    const pid_t t = secondThread;
    return t != 0 && (secondReturned || waiters.Waited(t) || BlockedOnLock(t));
  });
  const bool beside = secondReturned || waiters.Waited(secondThread);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  first.join();
  second.join();

  EXPECT_TRUE(firstWaits) << "the first thread's alerts did not wait for the other writer";
  EXPECT_TRUE(settled);
  EXPECT_FALSE(beside) << "the second thread used the outbox while the first was in it";
  EXPECT_EQ(service.Counts().queued, 3u);
  EXPECT_EQ(service.Counts().notQueued, 0u);
  EXPECT_EQ(service.Waiting(), 3);
  fs::remove_all(work);
}

}  // namespace
}  // namespace lp::host::delivery
