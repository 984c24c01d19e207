/*
 * Looks an expression up by its exact text and hands out the program already compiled for it, or
 * compiles one and remembers it. The map holds weak pointers, so the callers alone keep a program
 * alive. One mutex is held for the whole of a call, compilation included, so two threads never
 * compile the same text at once.
 */
#include "ProgramCache.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

struct Cache {
  std::mutex mutex;  // guards programs and pruneAt
  std::unordered_map<std::u16string, std::weak_ptr<const Program>> programs;
  // Size at which entries whose filters have all ended are dropped, so the
  // map stays about twice the number of expressions in use.
  size_t pruneAt = 64;

  void Prune() {
    std::erase_if(programs, [](const auto& entry) { return entry.second.expired(); });
    // With 100 living programs the next prune comes at 200 entries; with 10 it stays at 64.
    pruneAt = std::max<size_t>(64, 2 * programs.size());
  }
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const Program> SharedProgram(std::u16string_view expression) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  std::u16string key(expression);
  auto found = cache.programs.find(key);
  if (found != cache.programs.end()) {
    // An expired entry falls through: the text is compiled again and the entry overwritten.
    if (std::shared_ptr<const Program> program = found->second.lock()) return program;
  }
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  if (auto* error = std::get_if<FilterError>(&compiled)) {
    // Thrown before the map is changed, so a failed expression leaves no entry.
    throw std::invalid_argument("filter \"" + lp::text::ToUtf8(expression) + "\" does not compile at offset " +
                                std::to_string(error->offset) + ": " + error->message);
  }
  auto program = std::make_shared<const Program>(std::move(std::get<Program>(compiled)));
  cache.programs[std::move(key)] = program;
  if (cache.programs.size() >= cache.pruneAt) cache.Prune();
  return program;
}

size_t SharedProgramCount() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  size_t living = 0;
  for (const auto& entry : cache.programs) living += entry.second.expired() ? 0 : 1;
  return living;
}

}  // namespace lp::filter
