// The monitor component beyond its two factory functions: a manager made with
// its settings given directly. CreateMonitorDataManager takes them from the
// general settings (database URL, log directory for the spool) and from the
// environment (kPrometheusFileVariable). See docs/archive.md.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "logicprocessor/Export.h"
#include "logicprocessor/MonitorData.h"

namespace lp::monitor {

// Names the Prometheus text-format file the totals are written to each time
// reports are stored (for the node exporter's textfile collector). Unset or
// empty: none.
inline constexpr const char* kPrometheusFileVariable = "LOGICPROCESSOR_PROMETHEUS_FILE";

struct MonitorOptions {
  std::string databaseUrl;     // "sqlite:PATH" or "postgresql://..."
  std::string spoolPath;       // empty: no spool
  std::string prometheusPath;  // empty: no file
  std::chrono::milliseconds busyTimeout{10000};
  std::chrono::milliseconds reconnectInterval{2000};
  // Diagnostics (0 error, 1 warning, 2 information); empty: errors and
  // warnings to standard error.
  std::function<void(int level, const std::string& message)> log;
  bool spoolSqlite = false;  // an SQLite archive spools too (as lp::archive::Options)
  std::chrono::milliseconds statementTimeout{30000};  // PostgreSQL, as lp::archive::Options
  std::chrono::milliseconds idleReplayInterval{0};    // as lp::archive::Options
  // Reports are stored at most this often: while batches end more often,
  // their reports (each batch's rows of their own) wait and go together,
  // at the latest this long after the previous store, and when the manager
  // ends. Zero: at the end of every batch.
  std::chrono::milliseconds storeInterval{1000};
};

// The options CreateMonitorDataManager starts from (database URL, spool and
// Prometheus file come from the settings and the environment): a host sets
// them before it makes its first processor.
LP_COMPONENT_API void SetDefaultMonitorOptions(const MonitorOptions& options);

// A manager that stores its reports in MONITOR_DATA and SYSLOG_TOTALS of the
// database `options` names. Null, with the reason logged, for a URL that is
// not one. Managers with the same URL share one connection. Ended with
// DestroyMonitorDataManager.
LP_COMPONENT_API IMonitorDataManager* CreateMonitorDataManagerWith(const MonitorOptions& options);

}  // namespace lp::monitor
