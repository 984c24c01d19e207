// Collecting the alert string when memory runs out part of the way: no alert
// is lost, each comes out once, in the next collection. Its own executable:
// it replaces the global operator new to make one allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "evaluators/ComputerEvaluator.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "logicprocessor/LogicProcessor.h"
#include "processor/LogicProcessorInst.h"

namespace {
// Allocations to let through before one fails; negative: none fails.
thread_local long allowedAllocations = -1;
thread_local bool allocationFailed = false;
}  // namespace

void* operator new(std::size_t size) {
  if (allowedAllocations >= 0 && allowedAllocations-- == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lp {
namespace {

size_t Count(const std::u16string& text, std::u16string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AlertCollectionTest, AnAllocationThatFailsWhileCollectingLosesNoAlert) {
  fakes::TheWorld().Reset();
  InitLogicProcessor();
  int32_t id = 0;
  ASSERT_EQ(CreateLogicProcessor(1, &id, u"syslog"), 0);
  auto* processor = static_cast<LogicProcessorInst*>(GetLogicProcessor(id));
  fakes::FakeRowset rowset({{u"VOQ_ID", FieldTypeText}});
  EventRow* row = &rowset.AddRow();
  const std::u16string users[] = {u"a1", u"a2", u"b1", u"b2"};

  bool sawFailure = false;
  for (long allowed = 0; allowed < 200; ++allowed) {
    SCOPED_TRACE(allowed);
    for (int i = 0; i < 4; ++i) {
      ComputerEvaluator* evaluator = processor->GetEvaluator(i < 2 ? u"PC1" : u"PC2");
      ASSERT_NE(evaluator, nullptr);
      evaluator->alerts.Add(AlertTypeNetwork, users[i], u"", &rowset, row);
    }
    allocationFailed = false;
    allowedAllocations = allowed;
    const char16_t* collected = processor->GetAlerterString();
    allowedAllocations = -1;
    const std::u16string first = collected;
    if (!allocationFailed) {
      // Nothing failed: everything came out at once.
      EXPECT_EQ(Count(first, u"<alert "), 4u);
      EXPECT_TRUE(sawFailure);
      break;
    }
    sawFailure = true;
    const std::u16string second = processor->GetAlerterString();
    EXPECT_EQ(Count(first, u"<alert ") + Count(second, u"<alert "), 4u) << fakes::Utf8(second);
    for (const std::u16string& user : users) {
      EXPECT_EQ(Count(first, u"<users>" + user + u"</users>") + Count(second, u"<users>" + user + u"</users>"),
                1u);
    }
    EXPECT_EQ(std::u16string(processor->GetAlerterString()), u"");
  }
  ReleaseLogicProcessor(id);
  ShutDownLogicProcessor();
}

}  // namespace
}  // namespace lp
