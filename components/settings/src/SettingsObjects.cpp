// The objects of the settings contract over a snapshot, and their factories.
//
// CreateRulesSettings runs for every batch: it takes the snapshot in force
// (a lock held for a pointer copy) and makes one small object. Nothing here
// reads the file or copies a rule.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "ConfigState.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/settings/ExtractedFields.h"

namespace lp::settings {
namespace {

// A null text is read as the empty one, because building a view from a null pointer is undefined.
std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// Holds a reference to a rule vector inside the snapshot, not a copy, so `rules` must belong to
// the same snapshot that is passed with it. Release deletes the object, which must therefore come
// from new and must not be used afterwards.
class SnapshotRuleList final : public RuleList {
 public:
  SnapshotRuleList(std::shared_ptr<const Snapshot> snapshot, const std::vector<Rule*>& rules)
      : snapshot_(std::move(snapshot)), rules_(rules) {}

  void Release() override { delete this; }
  uint32_t GetCount() override { return static_cast<uint32_t>(rules_.size()); }
  // The rule belongs to the snapshot, so the pointer is good only while something still holds that
  // snapshot, such as this list.
  RuleDefinition* GetRule(uint32_t index) override {
    if (index >= rules_.size()) {
      throw std::out_of_range("rule index " + std::to_string(index) + " is not below the count " +
                              std::to_string(rules_.size()));
    }
    return rules_[index];
  }

 private:
  std::shared_ptr<const Snapshot> snapshot_;  // keeps `rules_` and the rules alive
  const std::vector<Rule*>& rules_;
};

// Works like SnapshotRuleList, over the extractors of one computer and kind. The texts it returns
// are those of the snapshot and last as long as it does.
class SnapshotExtractorList final : public ExtractorList {
 public:
  SnapshotExtractorList(std::shared_ptr<const Snapshot> snapshot, const std::vector<const Extractor*>& extractors)
      : snapshot_(std::move(snapshot)), extractors_(extractors) {}

  void Release() override { delete this; }
  uint32_t GetCount() override { return static_cast<uint32_t>(extractors_.size()); }
  const char16_t* GetField(uint32_t index) override { return At(index).field.c_str(); }
  const char16_t* GetPattern(uint32_t index) override { return At(index).pattern.c_str(); }

 private:
  // The one bounds check for both getters. An index equal to the count is already out of range and
  // throws.
  const Extractor& At(uint32_t index) const {
    if (index >= extractors_.size()) {
      throw std::out_of_range("extractor index " + std::to_string(index) + " is not below the count " +
                              std::to_string(extractors_.size()));
    }
    return *extractors_[index];
  }
  std::shared_ptr<const Snapshot> snapshot_;  // keeps `extractors_` alive
  const std::vector<const Extractor*>& extractors_;
};

// Answers every question from the one snapshot it was made with, so the answers agree with each
// other even if another configuration comes into force meanwhile. A computer that is not listed
// gets the snapshot's `unlisted` settings, not an error.
class SnapshotRulesSettings final : public IRulesSettings {
 public:
  explicit SnapshotRulesSettings(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

  void Release() override { delete this; }
  RuleList* GetRules(const char16_t* computer, int32_t kind) override {
    // The list takes its own share of the snapshot, so it may outlive this object. The caller owns
    // it and gives it back with Release. With no rules it is a list of count 0, not null.
    return new SnapshotRuleList(snapshot_, snapshot_->Find(View(computer)).RulesFor(kind));
  }
  bool GetArchiveAll(const char16_t* computer, int32_t kind) override {
    return snapshot_->Find(View(computer)).ArchivesAll(kind);
  }
  const char16_t* ResolveComputerName(const char16_t* source) override {
    // The text lies in the snapshot or is a literal, so the caller must not free it, and should
    // copy it if it is needed after this object is released.
    return snapshot_->Resolve(View(source));
  }
  bool IsComputerEnabled(const char16_t* computer) override { return snapshot_->Find(View(computer)).enabled; }
  bool IsAccepted(const char16_t* computer, int32_t kind) override {
    return snapshot_->Find(View(computer)).Accepts(kind);
  }
  const char16_t* GetNotString(const char16_t* computer) override {
    return snapshot_->Find(View(computer)).notString.c_str();
  }
  int32_t GetMaxComputers() override { return snapshot_->general.maxComputers; }
  const char16_t* GetOverflowComputer() override {
    // The computer set for unknown sources also takes the overflow; the built-in name serves only
    // when none is set.
    return snapshot_->hasUnknownSourceComputer ? snapshot_->unknownSourceComputer.c_str()
                                               : kDefaultOverflowComputer;
  }
  int32_t GetComputerIdleSeconds() override { return snapshot_->general.computerIdleSeconds; }
  ExtractorList* GetExtractors(const char16_t* computer, int32_t kind) override {
    const auto& extractors = snapshot_->Find(View(computer)).ExtractorsFor(kind);
    // Unlike GetRules, this gives null when there is nothing to list, so callers must test for it
    // before they ask for the count.
    if (extractors.empty()) return nullptr;
    return new SnapshotExtractorList(snapshot_, extractors);
  }

 private:
  std::shared_ptr<const Snapshot> snapshot_;
};

// Works with or without a snapshot: each getter goes through General(), which picks the snapshot's
// values or the defaults.
class SnapshotGeneralSettings final : public IGeneralSettings {
 public:
  explicit SnapshotGeneralSettings(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

  void Release() override { delete this; }
  const char16_t* GetLogDirectory() override { return General().logDirectory.c_str(); }
  bool IsDebugLogging() override { return General().debugLogging; }
  const char16_t* GetDatabaseUrl() override { return General().databaseUrl.c_str(); }
  CommandLimits GetCommandLimits() override { return General().commandLimits; }
  bool IsCommandErrorOutputLogged() override { return General().commandErrorsLogged; }

 private:
  const lp::settings::General& General() const {
    // Static, so the texts that the getters return stay valid after the call; a local object would
    // leave them dangling. C++ makes its first initialization safe between threads.
    static const lp::settings::General kDefaults;
    return snapshot_ ? snapshot_->general : kDefaults;
  }
  std::shared_ptr<const Snapshot> snapshot_;  // null: no configuration, the defaults
};

}  // namespace
}  // namespace lp::settings

extern "C" {

LP_COMPONENT_API IRulesSettings* CreateRulesSettings() {
  // The caller owns the object and ends it with Release. It stays on this snapshot for life, so
  // newer settings are seen only by creating another.
  return new lp::settings::SnapshotRulesSettings(lp::settings::CurrentSnapshot());
}

LP_COMPONENT_API IGeneralSettings* CreateGeneralSettings() {
  // The diagnostic log asks for these while it opens; it gets the defaults
  // rather than a failure when there is no usable configuration.
  return new lp::settings::SnapshotGeneralSettings(lp::settings::CurrentSnapshotIfAny());
}

}  // extern "C"

namespace lp::settings {

// Collects the fields that the extractors of one kind can give, over the whole file and not for
// one computer. Names come in order of first appearance and without repeats; they are copies, so
// they do not depend on the snapshot.
std::vector<std::u16string> ExtractedFieldNames(int32_t kind) {
  std::vector<std::u16string> names;
  std::shared_ptr<const Snapshot> snapshot = CurrentSnapshotIfAny();
  // Without a configuration there are no extractors, so the result is empty and not an error.
  if (!snapshot) return names;
  for (const auto& extractor : snapshot->extractors) {
    if (extractor->kind != kind) continue;
    for (const std::u16string& group : extractor->groups) {
      if (std::find(names.begin(), names.end(), group) == names.end()) names.push_back(group);
    }
  }
  return names;
}

}  // namespace lp::settings
