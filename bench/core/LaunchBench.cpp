// Launches per second of a rule's command, with the host holding 16, 64 and
// 256 MiB of touched memory (a ballast mapped and written page by page before
// the timing starts). Two programs: /bin/true, which starts and ends at once,
// and a path that does not exist, which fails in the exec (the example's
// notification command on a machine that lacks it).
//
// The benchmark makes itself the reaper of the programs it orphans and reaps
// them as it goes, so that a busy run leaves nothing to the system's init.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Launch.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Anonymous memory written page by page, so that every page is mapped in the
// page tables, as the host's own heap is.
class Ballast {
 public:
  explicit Ballast(size_t bytes) : size_(bytes) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    data_ = static_cast<unsigned char*>(p);
    // Small pages, as a heap grown by many allocations mostly has.
    ::madvise(p, size_, MADV_NOHUGEPAGE);
    const long page = ::sysconf(_SC_PAGESIZE);
    for (size_t i = 0; i < size_; i += static_cast<size_t>(page)) data_[i] = static_cast<unsigned char>(i);
  }
  ~Ballast() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Ballast(const Ballast&) = delete;
  Ballast& operator=(const Ballast&) = delete;
  bool ok() const { return data_ != nullptr; }

 private:
  size_t size_;
  unsigned char* data_ = nullptr;
};

// Resident memory of this process, in MiB.
double ResidentMiB() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long size = 0;
  long resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMiB;
}

// The launched programs that ended, which this process adopted as their
// reaper; with `block`, every one of them, waiting for those still running.
void ReapOrphans(bool block = false) {
  while (::waitpid(-1, nullptr, block ? 0 : WNOHANG) > 0) {
  }
}

void RunLaunches(benchmark::State& state, const char16_t* program, bool expectStarted, int expectedError) {
  Ballast ballast(static_cast<size_t>(state.range(0)) * kMiB);
  if (!ballast.ok()) {
    state.SkipWithError("could not map the ballast");
    return;
  }
  for (auto _ : state) {
    lp::platform::ProgramWatch watch;
    const lp::platform::LaunchResult result = lp::platform::Launch(program, {}, {}, watch);
    if (result.started != expectStarted || result.error != expectedError) {
      state.SkipWithError(("unexpected launch result, error " + std::to_string(result.error)).c_str());
      break;
    }
    ReapOrphans();
  }
  state.counters["resident_MiB"] = ResidentMiB();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LaunchTrue(benchmark::State& state) { RunLaunches(state, u"/bin/true", true, 0); }

void BM_LaunchMissing(benchmark::State& state) {
  RunLaunches(state, u"/nonexistent/lp-bench/notify", false, ENOENT);
}

BENCHMARK(BM_LaunchTrue)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaunchMissing)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Programs orphaned by a launch come to this process, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReapOrphans(true);
  return 0;
}
