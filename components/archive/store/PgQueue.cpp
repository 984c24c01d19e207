// Queued stores into PostgreSQL: the thread that hands a batch over encodes
// its rows and goes on; a lane of its own (one thread per queueing thread)
// stores its batches one after the other on a connection of the pool, so
// each thread's batches, and with them its input marks, reach the server in
// the order it handed them over. A batch that finds the server away goes to
// the spool there, as a direct store's does, and its outcome says so.
#include <exception>
#include <utility>

#include "store/Columns.h"
#include "store/CopyEncoder.h"
#include "store/PostgresStore.h"
#include "store/Spool.h"

namespace lp::store {

bool PostgresWriter::Queue(Batch& batch, Settled settled) {
  return database->Queue(table, batch, std::move(settled));
}

bool PostgresDatabase::Queue(const std::string& table, Batch& batch, TableWriter::Settled settled) {
  const int32_t rowCount = batch.RowCount();
  int32_t kept = 0;
  for (int32_t r = 0; r < rowCount; ++r) kept += batch.IsKept(r) ? 1 : 0;
  if (kept == 0 && batch.Mark() == nullptr) return false;  // writes nothing
  std::shared_ptr<PgLane> lane;  // kept while this thread encodes, even when Close stops it meanwhile
  {
    std::lock_guard lock(lanesMutex);
    if (lanesStopped) return false;
    std::shared_ptr<PgLane>& mine = lanes[std::this_thread::get_id()];
    if (!mine) {
      mine = std::make_shared<PgLane>();
      PgLane* made = mine.get();
      made->thread = std::thread([this, made] { RunLane(*made); });
    }
    lane = mine;
  }
  // The rows are encoded outside every lock; only this thread uses the
  // lane's record of the columns.
  PgQueuedBatch job;
  job.table = table;
  job.kept = kept;
  if (const InputMark* m = batch.Mark()) job.mark = *m;
  if (const auto* s = batch.RuleStates()) job.states = *s;
  if (kept > 0) {
    if (!lane->columns || !SameColumns(batch, lane->layout)) {
      lane->columns = std::make_shared<const std::vector<ColumnDef>>(BatchColumns(batch, table));
      lane->layout = ColumnLayout(batch);
    }
    job.columns = lane->columns;
    RowEncoder(job.payload, batch, *job.columns).All();
  }
  job.settled = std::move(settled);
  {
    std::lock_guard lock(lanesMutex);
    if (lanesStopped) return false;  // closed meanwhile: nothing was queued
    std::lock_guard laneLock(lane->mutex);
    lane->jobs.push_back(std::move(job));
  }
  lane->changed.notify_one();
  return true;
}

void PostgresDatabase::RunLane(PgLane& lane) {
  std::unique_lock lock(lane.mutex);
  for (;;) {
    lane.changed.wait(lock, [&] { return lane.stopping || !lane.jobs.empty(); });
    if (lane.jobs.empty()) return;
    PgQueuedBatch job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    lock.unlock();
    StoreQueued(job);
    lock.lock();
  }
}

void PostgresDatabase::StoreQueued(PgQueuedBatch& job) {
  int32_t stored = 0;
  int64_t spooled = 0;
  std::exception_ptr error;
  try {
    Lease s(*this, Take());
    PgTable& t = TableOf(*s, job.table);
    const InputMark* mark = job.mark ? &*job.mark : nullptr;
    const auto* states = job.states ? &*job.states : nullptr;
    if (job.kept == 0) {
      StoreMarkAlone(*s, *mark, states);
    } else {
      // The batch's columns are the table's as this session knows them
      // from now on, as after a direct store of them.
      t.batchColumns = *job.columns;
      t.layout.clear();  // a direct store compares its batch afresh
      s->payload.swap(job.payload);
      const int64_t spooledBefore = Spool::RowsSpooledOnThisThread();
      stored = StoreEncoded(*s, t, job.kept, nullptr, mark, states);
      spooled = Spool::RowsSpooledOnThisThread() - spooledBefore;
    }
  } catch (...) {
    error = std::current_exception();
    stored = 0;
    spooled = 0;
  }
  try {
    job.settled(stored, static_cast<int32_t>(spooled), error);
  } catch (...) {
    // The caller's to count; nothing of the store is undone.
  }
}

void PostgresDatabase::StopLanes() {
  std::map<std::thread::id, std::shared_ptr<PgLane>> stopping;
  {
    std::lock_guard lock(lanesMutex);
    lanesStopped = true;
    stopping.swap(lanes);
  }
  for (auto& [id, lane] : stopping) {
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
    }
    lane->changed.notify_one();
  }
  for (auto& [id, lane] : stopping) lane->thread.join();
}

}  // namespace lp::store
