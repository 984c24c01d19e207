/*
 * Replaces the database with in-memory objects steered by the shared World. CreateDbAccess hands
 * out an access object, its OpenRecordset makes a recordset for the table named in the query, and
 * StoreRows reads the rowset and appends what it saw to the World's stores. An operation with a
 * planned fault is journaled before the fault can raise, so a failed call still shows in the
 * journal. Both objects delete themselves in Release and must not be touched afterwards.
 */
#include "fakes/FakeDatabase.h"

#include <atomic>
#include <string>

namespace lp::fakes {
namespace {

// The table a query names: what follows its last "FROM ".
std::u16string TableOf(std::u16string_view query) {
  // In "SELECT * FROM A" the match is at 9, so the name starts at 14 and is "A"; a query without
  // "FROM " is used whole.
  const auto at = query.rfind(u"FROM ");
  return std::u16string(at == std::u16string_view::npos ? query : query.substr(at + 5));
}

class FakeRecordset final : public ArchiveRecordset {
 public:
  explicit FakeRecordset(std::u16string table) : table_(std::move(table)) {
    TheWorld().Made("ArchiveRecordset");
  }
  int32_t StoreRows(EventRowset* rowset) override {
    World& world = TheWorld();
    world.Record("ArchiveRecordset.StoreRows(" + Utf8(table_) + ")");
    // fetch_add returns the count before this store: 0 when it is alone, 1 or more when another
    // store is still inside.
    if (inFlight_.fetch_add(1) != 0) {
      std::lock_guard lock(world.mutex);
      ++world.overlappingStores;
    }
    // Leaves on every exit, also when the fault plan or the hook raises; otherwise one failed
    // store would make each later one look overlapping.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{inFlight_};
    world.faults.Hit("ArchiveRecordset.StoreRows");
    std::function<void(std::u16string_view)> hook;
    {
      std::lock_guard lock(world.mutex);
      // Copied under the lock but called without it, so that a hook that waits does not hold up
      // the stores meant to overlap.
      hook = world.storeHook;
    }
    if (hook) {
      hook(table_);
    }
    StoreCall call;
    call.table = table_;
    call.rowset = rowset;
    call.thread = std::this_thread::get_id();
    if (rowset != nullptr) {
      call.rowCount = rowset->GetRowCount();
      for (int32_t row = 0; row < call.rowCount; ++row) {
        if (!rowset->IsRowDiscarded(row)) {
          call.storedRows.push_back(row);
        }
      }
    }
    // Counted before call is moved away: with rows 0 to 2 and row 1 discarded, storedRows is {0,
    // 2} and the answer is 2.
    const auto stored = static_cast<int32_t>(call.storedRows.size());
    std::lock_guard lock(world.mutex);
    world.stores.push_back(std::move(call));
    return stored;
  }
  void Release() override {
    TheWorld().Record("ArchiveRecordset.Release(" + Utf8(table_) + ")");
    TheWorld().Ended("ArchiveRecordset");
    delete this;
  }

 private:
  ~FakeRecordset() = default;
  std::u16string table_;
  std::atomic<int> inFlight_{0};
};

class FakeDbAccess final : public IDBAccess {
 public:
  FakeDbAccess() { TheWorld().Made("IDBAccess"); }
  int32_t Connect() override {
    Call("IDBAccess.Connect");
    return 0;
  }
  void Disconnect() override { Call("IDBAccess.Disconnect"); }
  bool IsConnected() override {
    Call("IDBAccess.IsConnected");
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().dbConnected;
  }
  ArchiveRecordset* OpenRecordset(const char16_t* query) override {
    std::u16string text = query == nullptr ? u"" : query;
    TheWorld().Record("IDBAccess.OpenRecordset(" + Utf8(text) + ")");
    TheWorld().faults.Hit("IDBAccess.OpenRecordset");
    {
      std::lock_guard lock(TheWorld().mutex);
      if (TheWorld().recordsetNull) {
        return nullptr;
      }
    }
    return new FakeRecordset(TableOf(text));
  }
  void Release() override {
    TheWorld().Record("IDBAccess.Release");
    TheWorld().Ended("IDBAccess");
    delete this;
  }

 private:
  ~FakeDbAccess() = default;
  static void Call(const char* operation) {
    TheWorld().Record(operation);
    TheWorld().faults.Hit(operation);
  }
};

}  // namespace
}  // namespace lp::fakes

extern "C" IDBAccess* CreateDbAccess() {
  using namespace lp::fakes;
  World& world = TheWorld();
  world.Record("CreateDbAccess");
  world.faults.Hit("CreateDbAccess");
  {
    std::lock_guard lock(world.mutex);
    if (world.dbAccessNull) {
      return nullptr;
    }
  }
  return new FakeDbAccess();
}
