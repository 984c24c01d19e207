// `listen` when what lies below reception stalls: the archive locked by
// another writer, an alert reader that reads nothing, senders that never
// pause at the end. Reception goes on into the queue (memory, then disk), the
// rows are stored once the archive answers, and SIGTERM ends the program
// within its timeout. None sleeps to wait: each polls with a deadline.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Fixture.h"
#include "Net.h"

namespace lp::e2e {
namespace {

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

std::vector<std::string> Datagrams(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) {
    out.push_back("<13>Dec 10 06:55:46 host1 app: " + std::string(100, 'p') + " m-" + std::to_string(i));
  }
  return out;
}

long long Rows(const fs::path& archive) {
  return CountOrMinusOne(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES");
}

class ListenQueueTest : public E2eTest {};

// Another writer holds the SQLite archive locked: the engine waits in its
// store, reception does not. The messages go through the disk queue (memory
// is kept tiny) and every one is stored once the lock goes.
TEST_F(ListenQueueTest, AStalledArchiveFillsTheDiskQueueAndNothingIsLost) {
  fs::path config = Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports, {"--queue-memory", "1", "--batch", "100", "--batch-ms", "20"});
  ASSERT_GT(ports["udp"], 0) << program->Err();
  ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(0, 10)));
  ASSERT_TRUE(Eventually([&] { return Rows(Archive()) == 10; })) << program->Err();

  ArchiveLock locker = LockArchive(Archive());
  ASSERT_TRUE(locker);
  constexpr int kStalled = 20000;
  for (int sent = 0; sent < kStalled; sent += 500) ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(10 + sent, 500)));
  // Held until the queue had to go to disk.
  const fs::path disk = work / "logs" / "LogicProcessor-queue.bin";
  EXPECT_TRUE(Eventually([&] {
    std::error_code error;
    return fs::file_size(disk, error) > 0 && !error;
  }));
  locker.reset();  // the lock goes

  EXPECT_TRUE(Eventually([&] { return Rows(Archive()) == 10 + kStalled; }, 60s)) << Rows(Archive());
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  const std::string err = program->Err();
  EXPECT_EQ(SummaryValue(err, "rows archived"), 10 + kStalled) << err;
  EXPECT_EQ(err.find("dropped by the system"), std::string::npos) << err;
  // Some went through the disk queue.
  EXPECT_NE(err.find("through the disk queue; peak"), std::string::npos) << err;
  EXPECT_EQ(err.find(" 0 through the disk queue"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(disk));  // removed at the end
}

// Syslog rows of the spool's entries that wait for replay; -1 before it exists.
long long Spooled(const fs::path& spool) {
  return CountOrMinusOne(spool, "SELECT COALESCE(SUM(ROW_COUNT), 0) FROM SPOOLED_BATCHES WHERE ERROR IS NULL "
                                "AND TABLE_NAME = 'SYSLOG_MESSAGES'");
}

// Another writer holds the SQLite archive locked past --archive-timeout: the
// batches go to the spool instead of waiting, and once the lock goes they
// are replayed before the next batch, in order, each row once, texts intact.
TEST_F(ListenQueueTest, BatchesALockedArchiveCannotTakeWaitInTheSpoolAndEachIsStoredOnce) {
  fs::path config = Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports, {"--archive-timeout", "1", "--batch", "100", "--batch-ms", "20"});
  ASSERT_GT(ports["udp"], 0) << program->Err();
  ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(0, 10)));
  ASSERT_TRUE(Eventually([&] { return Rows(Archive()) == 10; })) << program->Err();

  ArchiveLock locker = LockArchive(Archive());
  ASSERT_TRUE(locker);
  constexpr int kLocked = 2000;
  std::vector<std::string> locked = Datagrams(10, kLocked);
  locked[7] = "<13>Dec 10 06:55:46 host1 app: tab\there \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 quote\" back\\slash m-17";
  ASSERT_TRUE(SendDatagrams(ports["udp"], locked));
  const fs::path spool = work / "logs" / "LogicProcessor-spool.db";
  EXPECT_TRUE(Eventually([&] { return Spooled(spool) == kLocked; }, 60s)) << Spooled(spool) << program->Err();
  EXPECT_EQ(Rows(Archive()), 10);  // readers still read (WAL); nothing was written
  locker.reset();  // the lock goes

  ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(10 + kLocked, 10)));
  constexpr int kAll = 10 + kLocked + 10;
  EXPECT_TRUE(Eventually([&] { return Rows(Archive()) == kAll; }, 60s)) << Rows(Archive()) << program->Err();
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT MESSAGE) FROM SYSLOG_MESSAGES"), kAll);
  const auto odd = Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '%tab%'");
  ASSERT_EQ(odd.size(), 1u);
  const std::string expected = "tab\there \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 quote\" back\\slash m-17";
  EXPECT_EQ(odd[0][0].substr(odd[0][0].size() - std::min(odd[0][0].size(), expected.size())), expected);
  // Stored in the order received: the spooled ones before those sent after.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '%m-2015' AND ID > "
                                   "(SELECT ID FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '%m-2009')"),
            1);
  EXPECT_TRUE(Eventually([&] { return Spooled(spool) == 0; })) << Spooled(spool);  // removed after its commit
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  const std::string err = program->Err();
  // The last ones too, when they came before the file was tried again.
  EXPECT_GE(SummaryValue(err, "rows that went to the spool"), kLocked) << err;
  EXPECT_EQ(SummaryValue(err, "rows that went to the spool") + SummaryValue(err, "rows archived"), kAll) << err;
  EXPECT_EQ(err.find(" for the archive "), std::string::npos) << err;  // none left at the end
  EXPECT_EQ(SummaryValue(err, "rows waiting in the spool"), -1) << err;
  EXPECT_NE(err.find("cannot take rows"), std::string::npos) << err;
  // The monitor's reports waited there too, and were stored at the end.
  EXPECT_EQ(QueryNumber(spool, "SELECT COUNT(*) FROM SPOOLED_BATCHES"), 0);
  EXPECT_GT(QueryNumber(Archive(), "SELECT COUNT(*) FROM MONITOR_DATA"), 0);
}

// The texts of the durable disk queue's records, and how many of them come
// before its consumed offset (handed to the engine already).
struct DiskQueue {
  std::vector<std::string> texts;
  size_t consumed = 0;
};
DiskQueue ReadDiskQueue(const fs::path& file) {
  DiskQueue out;
  const std::string bytes = ReadFile(file);
  if (bytes.size() < 16) return out;
  uint64_t consumed = 0;
  std::memcpy(&consumed, bytes.data() + 8, 8);
  for (size_t at = 16; at + 7 <= bytes.size();) {
    uint32_t text = 0;
    uint16_t address = 0;
    std::memcpy(&text, bytes.data() + at, 4);
    std::memcpy(&address, bytes.data() + at + 4, 2);
    if (at + 7 + address + text > bytes.size()) break;
    if (at < consumed) ++out.consumed;
    out.texts.push_back(bytes.substr(at + 7 + address, text));
    at += 7 + address + text;
  }
  return out;
}

// listen --queue-durable killed with SIGKILL while the engine cannot store
// (the archive locked): every message it had read and not yet handed to the
// engine is in the disk queue, and the next listen stores exactly those, in
// order, once.
TEST_F(ListenQueueTest, ADurableQueueHandsWhatAKilledListenReceivedToTheNext) {
  fs::path config = Config(kArchiveAll);
  const std::vector<std::string> options = {"--queue-durable", "--archive-timeout", "600", "--batch", "100",
                                            "--threads", "1"};
  std::map<std::string, int> ports;
  auto first = StartListen(work, config, ports, options);
  ASSERT_GT(ports["tcp"], 0) << first->Err();
  ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(0, 10)));
  ASSERT_TRUE(Eventually([&] { return Rows(Archive()) == 10; })) << first->Err();
  ArchiveLock locker = LockArchive(Archive());
  ASSERT_TRUE(locker);

  constexpr int kMessages = 10000;
  std::string stream;
  for (int i = 0; i < kMessages; ++i) stream += "<13>Dec 10 06:55:46 host1 app: " + std::string(400, 'd') + " d-" + std::to_string(i) + "\n";
  ASSERT_TRUE(SendStream(ports["tcp"], stream));  // read by the program: acknowledged, and more
  const fs::path disk = work / "logs" / "LogicProcessor-queue.bin";
  // Written out to the last one (a drained queue starts its file again, so
  // the first ones may be gone from it).
  const std::string last = " d-" + std::to_string(kMessages - 1);
  ASSERT_TRUE(Eventually([&] {
    const DiskQueue q = ReadDiskQueue(disk);
    return !q.texts.empty() && q.texts.back().size() > last.size() &&
           q.texts.back().compare(q.texts.back().size() - last.size(), last.size(), last) == 0;
  })) << ReadDiskQueue(disk).texts.size();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(), 128 + SIGKILL);
  const DiskQueue left = ReadDiskQueue(disk);
  const size_t restored = left.texts.size() - left.consumed;
  // The engine holds at most its batch and 1 MiB of chunks.
  EXPECT_GT(restored, static_cast<size_t>(kMessages) - 3000) << restored;
  locker.reset();  // the lock goes

  auto second = StartListen(work, config, ports, options);
  ASSERT_GT(ports["tcp"], 0) << second->Err();
  EXPECT_TRUE(Eventually([&] { return Rows(Archive()) == static_cast<long long>(10 + restored); }))
      << Rows(Archive()) << second->Err();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->Err();
  EXPECT_EQ(SummaryValue(second->Err(), "messages left in the disk queue by an earlier run"),
            static_cast<long long>(restored))
      << second->Err();
  // Exactly the ones not handed out, in the order received, once each.
  const auto stored = Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '%d-%' ORDER BY ID");
  ASSERT_EQ(stored.size(), restored);
  for (size_t i = 0; i < restored; ++i) {
    const std::string& want = left.texts[left.consumed + i];
    EXPECT_EQ(stored[i][0], want.substr(want.find("app: ") + 5)) << i;
  }
  EXPECT_FALSE(fs::exists(disk));  // drained and removed at the end
}

// Nobody reads the alert FIFO: the alerts that do not fit are dropped and
// counted, every row is stored, and SIGTERM ends the program.
TEST_F(ListenQueueTest, AnAlertReaderThatReadsNothingHoldsNeitherRowsNorTheEnd) {
  fs::path config = Config(
      "rules:\n  - name: all\n    kind: syslog\n    alert_level: 1\n    actions:\n      archive: true\n"
      "      email: {users: [a]}\ndefaults:\n  rules: [all]\n");
  ASSERT_EQ(mkfifo((work / "alerts.fifo").c_str(), 0600), 0);
  const int holder = open((work / "alerts.fifo").c_str(), O_RDWR);  // open, never read
  ASSERT_GE(holder, 0);
  fs::remove(work / "ready.txt");
  Program program({"listen", "--config", config.string(), "--udp", "127.0.0.1:0", "--ready-file", "ready.txt",
                   "--alerts", "alerts.fifo", "--batch", "10", "--batch-ms", "10"},
                  work);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready.txt"); })) << program.Err();
  const int port = std::stoi(ReadFile(work / "ready.txt").substr(4));
  constexpr int kMessages = 3000;  // about 1 MiB of alerts: far more than the FIFO holds
  for (int sent = 0; sent < kMessages; sent += 500) ASSERT_TRUE(SendDatagrams(port, Datagrams(sent, 500)));
  EXPECT_TRUE(Eventually([&] { return Rows(Archive()) == kMessages; }, 60s)) << Rows(Archive());
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(30s), 1) << program.Err();
  EXPECT_GT(SummaryValue(program.Err(), "alert batches not written (the alert output did not take them)"), 0)
      << program.Err();
  close(holder);
}

// Four senders that never pause: SIGTERM stops reading, stores what came in
// (what the shutdown timeout leaves time for) and ends, instead of reading
// as long as they send.
TEST_F(ListenQueueTest, SigtermEndsListenWhileSendersKeepSending) {
  fs::path config = Config("");
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports, {"--shutdown-timeout", "2"});
  ASSERT_GT(ports["tcp"], 0) << program->Err();
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in to = Loopback(ports["tcp"]);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
      std::string chunk;
      for (int i = 0; i < 200; ++i) chunk += "<13>Dec 10 06:55:46 host1 app: flood " + std::to_string(i) + "\n";
      while (!done && write(fd, chunk.data(), chunk.size()) > 0) sent += 200;
      close(fd);
    });
  }
  EXPECT_TRUE(Eventually([&] { return sent > 20000; })) << program->Err();
  program->Signal(SIGTERM);
  const int status = program->Wait(20s);
  done = true;
  for (std::thread& t : senders) t.join();
  ASSERT_NE(status, -1) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(status == 0 || status == 1) << status << program->Err();  // 1: some were left unstored, and said
  EXPECT_GT(SummaryValue(program->Err(), "rows"), 0) << program->Err();
}

// A few messages and nothing after them: stored within --batch-ms (its
// default), not held back for a batch to fill, whatever the thread count.
TEST_F(ListenQueueTest, AFewMessagesAreStoredWithoutWaitingForMore) {
  fs::path config = Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports, {"--threads", "4"});
  ASSERT_GT(ports["udp"], 0) << program->Err();
  ASSERT_TRUE(SendDatagrams(ports["udp"], Datagrams(0, 3)));
  EXPECT_TRUE(Eventually([&] { return Rows(Archive()) == 3; })) << Rows(Archive()) << program->Err();
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}

// Several engine threads: each computer's rows go to one of them, in the
// order they came, so thresholds count exactly as with one thread, and each
// computer's rows are stored in order. Three computers are written two ways
// (host0 and HOST0), which the configuration resolves to one computer: both
// spellings share its threshold.
TEST_F(ListenQueueTest, SeveralEngineThreadsKeepEachComputersOrderAndThresholds) {
  fs::path config = Config(
      "rules:\n  - name: burst\n    kind: syslog\n    alert_level: 2\n    threshold: {count: 3, interval: 20, held: discard}\n"
      "    actions:\n      archive: true\n      email: {users: [a]}\ndefaults:\n  rules: [burst]\n"
      "computers:\n  - {name: host0, sources: [HOST0]}\n  - {name: host3, sources: [HOST3]}\n"
      "  - {name: host7, sources: [HOST7]}\n");
  constexpr int kHosts = 12, kEach = 40;
  const auto twoWays = [](int h) { return h == 0 || h == 3 || h == 7; };
  std::string stream;
  for (int i = 0; i < kEach; ++i) {
    for (int h = 0; h < kHosts; ++h) {
      // Seconds apart by host, so that the 20 s window holds a different number per host.
      const int second = (i * (h + 1)) % 3600;
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2026-12-10T06:%02d:%02dZ", second / 60, second % 60);
      const std::string name = (twoWays(h) && i % 2 == 1 ? "HOST" : "host") + std::to_string(h);
      stream += Frame("<13>1 " + std::string(stamp) + " " + name + " app - - - seq-" + std::to_string(i));
    }
  }
  std::map<std::string, std::vector<std::string>> matched[2];
  const char* threads[2] = {"1", "4"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(threads[run]);
    fs::remove(Archive());
    std::map<std::string, int> ports;
    auto program = StartListen(work, config, ports, {"--threads", threads[run], "--batch", "7", "--batch-ms", "5"});
    ASSERT_GT(ports["tcp"], 0) << program->Err();
    ASSERT_TRUE(SendStream(ports["tcp"], stream));  // read whole by the program
    program->Signal(SIGTERM);  // what was received is stored
    ASSERT_EQ(program->Wait(), 0) << program->Err();
    EXPECT_EQ(SummaryValue(program->Err(), "rows"), kHosts * kEach) << program->Err();
    // The rows the threshold let through (it discards the others).
    for (auto& row : Query(Archive(), "SELECT SOURCE_COMPUTER, MESSAGE FROM SYSLOG_MESSAGES ORDER BY ID")) {
      if (row[0].rfind("HOST", 0) == 0) row[0] = "host" + row[0].substr(4);  // the computer it resolves to
      matched[run][row[0]].push_back(row[1]);
    }
  }
  size_t matchedRows = 0;
  for (const auto& [host, rows] : matched[0]) matchedRows += rows.size();
  EXPECT_GT(matchedRows, 0u);  // the threshold holds some rows back and lets others through
  EXPECT_LT(matchedRows, static_cast<size_t>(kHosts * kEach));
  EXPECT_EQ(matched[1].size(), matched[0].size());
  for (const auto& [host, rows] : matched[0]) {
    EXPECT_EQ(matched[1][host], rows) << host;  // the same rows, in the same order
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_LT(std::stoi(rows[i - 1].substr(4)), std::stoi(rows[i].substr(4))) << host;
    }
  }
}

}  // namespace
}  // namespace lp::e2e
