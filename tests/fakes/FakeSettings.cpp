/*
 * Answers the core's settings queries from plain specs that a test put in the world. The two
 * factories hand out objects that look their answers up in TheWorld() when asked, while a rule
 * list copies its specs at construction and from then on depends neither on the world nor on the
 * settings object. Objects with a Release delete themselves there; rules, actions, recipient lists
 * and filter definitions belong to their rule list and end with it. Most queries pass through Call
 * first, so a planned fault raises before an answer is built.
 */
#include "fakes/FakeSettings.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace lp::fakes {
namespace {

// A null pointer can't be turned into a string view, so it gets its own mark; the journal then
// tells a null computer from an empty one.
std::string Arg(const char16_t* text) { return text == nullptr ? "<null>" : Utf8(text); }

// Journals and counts one call; raises when the fault plan says so.
void Call(const std::string& operation, const std::string& args = {}) {
  World& world = TheWorld();
  // Recorded before it is counted, so a call that the plan makes fail still leaves its entry. The
  // plan is asked by operation alone: GetRules for PC1 and then for PC2 are journaled apart, yet
  // count as calls 1 and 2.
  world.Record(args.empty() ? operation : operation + "(" + args + ")");
  world.faults.Hit(operation);
}

class FakeRecipientList final : public RecipientList {
 public:
  explicit FakeRecipientList(std::u16string text) : text_(std::move(text)) {}
  const char16_t* GetText() override {
    Call("RecipientList.GetText");
    // Stays valid as long as the list does, because text_ does not change after construction.
    return text_.c_str();
  }

 private:
  std::u16string text_;
};

class FakeRuleActions final : public RuleActions {
 public:
  // Copies the spec, so pointers handed out later don't depend on the caller's ActionsSpec. The
  // six recipient lists are built once here, and repeated calls get the same pointer.
  explicit FakeRuleActions(const ActionsSpec& wanted)
      : wanted_(wanted),
        emailUsers_(wanted.emailUsers),
        emailGroups_(wanted.emailGroups),
        networkUsers_(wanted.networkUsers),
        networkGroups_(wanted.networkGroups),
        smsUsers_(wanted.smsUsers),
        smsGroups_(wanted.smsGroups) {}
  bool GetArchive() override { return Flag("GetArchive", wanted_.archive); }
  bool GetEmailAlert() override { return Flag("GetEmailAlert", wanted_.emailAlert); }
  RecipientList* GetEmailUsers() override { return List("GetEmailUsers", emailUsers_); }
  RecipientList* GetEmailGroups() override { return List("GetEmailGroups", emailGroups_); }
  bool GetNetworkAlert() override { return Flag("GetNetworkAlert", wanted_.networkAlert); }
  RecipientList* GetNetworkUsers() override { return List("GetNetworkUsers", networkUsers_); }
  RecipientList* GetNetworkGroups() override { return List("GetNetworkGroups", networkGroups_); }
  bool GetSmsAlert() override { return Flag("GetSmsAlert", wanted_.smsAlert); }
  RecipientList* GetSmsUsers() override { return List("GetSmsUsers", smsUsers_); }
  RecipientList* GetSmsGroups() override { return List("GetSmsGroups", smsGroups_); }
  bool GetRunCommand() override { return Flag("GetRunCommand", wanted_.runCommand); }
  const char16_t* GetCommandLine() override {
    Call("RuleActions.GetCommandLine");
    return wanted_.commandLine.c_str();
  }
  CommandLimits GetCommandLimits() override {
    Call("RuleActions.GetCommandLimits");
    return wanted_.commandLimits;
  }

 private:
  // Adds the class prefix, so GetArchive is journaled, and can be failed, as
  // RuleActions.GetArchive.
  static bool Flag(const char* op, bool value) {
    Call(std::string("RuleActions.") + op);
    return value;
  }
  // Answers the address of a member: it is not null even when the spec names no recipients (the
  // text is then empty), and it must not be used once the owning rule list is released.
  static RecipientList* List(const char* op, FakeRecipientList& list) {
    Call(std::string("RuleActions.") + op);
    return &list;
  }
  ActionsSpec wanted_;
  FakeRecipientList emailUsers_, emailGroups_, networkUsers_, networkGroups_, smsUsers_,
      smsGroups_;
};

class FakeFilterDefinition final : public IFilterDefinition {
 public:
  explicit FakeFilterDefinition(std::u16string expression) : expression_(std::move(expression)) {}
  const char16_t* GetExpression() override {
    Call("IFilterDefinition.GetExpression");
    return expression_.c_str();
  }

 private:
  std::u16string expression_;
};

class FakeRuleDefinition final : public RuleDefinition {
 public:
  // filter_ and actions_ take their own copies of their parts of the spec, so the rule needs
  // nothing from the caller once it is built.
  explicit FakeRuleDefinition(const RuleSpec& wanted)
      : wanted_(wanted), filter_(wanted.filterExpression), actions_(wanted.actions) {}
  const char16_t* GetName() override {
    Call("RuleDefinition.GetName");
    return wanted_.name.c_str();
  }
  int32_t GetAlertLevel() override { return Value("GetAlertLevel", wanted_.alertLevel); }
  int32_t HasActions() override { return Value("HasActions", wanted_.hasActions); }
  bool IsThresholdEnabled() override {
    Call("RuleDefinition.IsThresholdEnabled");
    return wanted_.thresholdEnabled;
  }
  int32_t GetThresholdCount() override { return Value("GetThresholdCount", wanted_.thresholdCount); }
  int32_t GetThresholdInterval() override {
    return Value("GetThresholdInterval", wanted_.thresholdInterval);
  }
  int32_t GetNotMode() override { return Value("GetNotMode", wanted_.notMode); }
  IFilterDefinition* GetFilterDefinition() override {
    Call("RuleDefinition.GetFilterDefinition");
    return &filter_;
  }
  // Driven by actionsNull and not by hasActions, so a spec can say that it has actions and still
  // answer null here. The call is journaled and counted in both cases.
  RuleActions* GetActions() override {
    Call("RuleDefinition.GetActions");
    return wanted_.actionsNull ? nullptr : &actions_;
  }
  int32_t GetThresholdCounting() override {
    return Value("GetThresholdCounting", wanted_.thresholdCounting);
  }
  bool KeepsHeldRows() override {
    Call("RuleDefinition.KeepsHeldRows");
    return wanted_.keepsHeldRows;
  }
  const char16_t* GetThresholdKeyFields() override {
    Call("RuleDefinition.GetThresholdKeyFields");
    return wanted_.thresholdKeyFields.c_str();
  }
  int32_t GetThresholdMaxKeys() override { return Value("GetThresholdMaxKeys", wanted_.maxKeys); }
  int32_t GetSuppressMaxKeys() override { return Value("GetSuppressMaxKeys", wanted_.suppressMaxKeys); }
  int32_t GetSuppressInterval() override {
    return Value("GetSuppressInterval", wanted_.suppressInterval);
  }
  const char16_t* GetSuppressKeyFields() override {
    Call("RuleDefinition.GetSuppressKeyFields");
    return wanted_.suppressKeyFields.c_str();
  }

 private:
  static int32_t Value(const char* op, int32_t value) {
    Call(std::string("RuleDefinition.") + op);
    return value;
  }
  RuleSpec wanted_;
  FakeFilterDefinition filter_;
  FakeRuleActions actions_;
};

class FakeRuleList final : public RuleList {
 public:
  // Rules sit behind unique_ptr, so the addresses that GetRule hands out don't depend on the
  // vector's storage. The list is counted as live last, so a throw while copying leaves the count
  // unchanged.
  explicit FakeRuleList(const std::vector<RuleSpec>& rules) {
    for (const auto& rule : rules) {
      rules_.push_back(std::make_unique<FakeRuleDefinition>(rule));
    }
    TheWorld().Made("RuleList");
  }
  // The one way to end a list, since the destructor is private. No member may be used after delete
  // this.
  void Release() override {
    TheWorld().Record("RuleList.Release");
    TheWorld().Ended("RuleList");
    delete this;
  }
  uint32_t GetCount() override {
    Call("RuleList.GetCount");
    return static_cast<uint32_t>(rules_.size());
  }
  // The call is journaled before the range check, so a bad index shows in the journal too. With
  // one rule, index 0 answers it and index 1 raises std::out_of_range. The list keeps ownership of
  // the rule.
  RuleDefinition* GetRule(uint32_t index) override {
    Call("RuleList.GetRule", std::to_string(index));
    if (index >= rules_.size()) {
      throw std::out_of_range("rule index out of range");
    }
    return rules_[index].get();
  }

 private:
  ~FakeRuleList() = default;
  std::vector<std::unique_ptr<FakeRuleDefinition>> rules_;
};

// Of its calls only Release reaches the journal; reading the count, fields and patterns leaves no
// entry.
class FakeExtractorList final : public ExtractorList {
 public:
  explicit FakeExtractorList(std::vector<std::pair<std::u16string, std::u16string>> entries)
      : entries_(std::move(entries)) {}
  void Release() override {
    TheWorld().Record("ExtractorList.Release");
    delete this;
  }
  uint32_t GetCount() override { return static_cast<uint32_t>(entries_.size()); }
  // at() does the range check here and raises std::out_of_range past the last entry.
  const char16_t* GetField(uint32_t index) override { return entries_.at(index).first.c_str(); }
  const char16_t* GetPattern(uint32_t index) override { return entries_.at(index).second.c_str(); }

 private:
  ~FakeExtractorList() = default;
  std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

// Answers a copy, so the caller can go on using it after the lock is gone, whatever the test then
// does to the map. Uses find, not operator[], so that a query adds no entry. A null name is looked
// up as the empty one.
ComputerSpec SpecOf(const char16_t* computer) {
  World& world = TheWorld();
  std::lock_guard lock(world.mutex);
  auto it = world.computers.find(computer == nullptr ? u"" : computer);
  return it == world.computers.end() ? ComputerSpec{} : it->second;
}

class FakeRulesSettings final : public IRulesSettings {
 public:
  FakeRulesSettings() { TheWorld().Made("IRulesSettings"); }
  void Release() override {
    TheWorld().Record("IRulesSettings.Release");
    TheWorld().Ended("IRulesSettings");
    // From here on no member may be touched. The fault count lives in the world, so it can still
    // be asked, and Live has already gone down when the raise comes.
    delete this;
    // A Release may raise (FailOn), after it ended the object.
    TheWorld().faults.Hit("IRulesSettings.Release");
  }
  // kind goes into the journal but does not choose the rules: PC1 gets the same ones for kind 1
  // and kind 2. A planned fault raises before the list exists, so a failed call leaves nothing to
  // release. Otherwise the caller must release the list, which stays usable after the settings
  // object is gone.
  RuleList* GetRules(const char16_t* computer, int32_t kind) override {
    Call("IRulesSettings.GetRules", Arg(computer) + "," + std::to_string(kind));
    return new FakeRuleList(SpecOf(computer).rules);
  }
  bool GetArchiveAll(const char16_t* computer, int32_t kind) override {
    Call("IRulesSettings.GetArchiveAll", Arg(computer) + "," + std::to_string(kind));
    return SpecOf(computer).archiveAll;
  }
  // The answer is held in resolved_, so the pointer is good until the next ResolveComputerName on
  // this object or its Release.
  const char16_t* ResolveComputerName(const char16_t* source) override {
    Call("IRulesSettings.ResolveComputerName", Arg(source));
    World& world = TheWorld();
    std::lock_guard lock(world.mutex);
    auto it = world.resolvedNames.find(source == nullptr ? u"" : source);
    resolved_ = it == world.resolvedNames.end() ? u"" : it->second;
    return resolved_.c_str();
  }
  bool IsComputerEnabled(const char16_t* computer) override {
    Call("IRulesSettings.IsComputerEnabled", Arg(computer));
    return SpecOf(computer).enabled;
  }
  bool IsAccepted(const char16_t* computer, int32_t kind) override {
    Call("IRulesSettings.IsAccepted", Arg(computer) + "," + std::to_string(kind));
    return SpecOf(computer).accepted;
  }
  // No extractors gives null and not an empty list, so callers must check before they ask for the
  // count. The new list takes its entries from the local copy; the world keeps its own.
  ExtractorList* GetExtractors(const char16_t* computer, int32_t kind) override {
    Call("IRulesSettings.GetExtractors", Arg(computer) + "," + std::to_string(kind));
    ComputerSpec listed = SpecOf(computer);
    return listed.extractors.empty() ? nullptr : new FakeExtractorList(std::move(listed.extractors));
  }
  const char16_t* GetNotString(const char16_t* computer) override {
    Call("IRulesSettings.GetNotString", Arg(computer));
    // SpecOf answers a temporary, so its text is kept in a member; a pointer into the temporary
    // would dangle on return.
    notString_ = SpecOf(computer).notString;
    return notString_.c_str();
  }
  // The limits are not journaled: every batch reads them.
  int32_t GetMaxComputers() override {
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().maxComputers;
  }
  const char16_t* GetOverflowComputer() override {
    std::lock_guard lock(TheWorld().mutex);
    // Copied under the lock, so a later change of the world does not alter the text behind the
    // pointer; the next call of this method may.
    overflow_ = TheWorld().overflowComputer;
    return overflow_.c_str();
  }
  int32_t GetComputerIdleSeconds() override {
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().computerIdleSeconds;
  }

 private:
  ~FakeRulesSettings() = default;
  std::u16string resolved_;
  std::u16string notString_;
  std::u16string overflow_;
};

class FakeGeneralSettings final : public IGeneralSettings {
 public:
  FakeGeneralSettings() { TheWorld().Made("IGeneralSettings"); }
  void Release() override {
    TheWorld().Record("IGeneralSettings.Release");
    TheWorld().Ended("IGeneralSettings");
    delete this;
    // A Release may raise (FailOn), after it ended the object.
    TheWorld().faults.Hit("IGeneralSettings.Release");
  }
  const char16_t* GetLogDirectory() override {
    Call("IGeneralSettings.GetLogDirectory");
    // Taken after Call, so a planned raise happens without holding it.
    std::lock_guard lock(TheWorld().mutex);
    text_ = TheWorld().logDirectory;
    return text_.c_str();
  }
  bool IsDebugLogging() override {
    Call("IGeneralSettings.IsDebugLogging");
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().debugLogging;
  }
  CommandLimits GetCommandLimits() override {
    Call("IGeneralSettings.GetCommandLimits");
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().commandLimits;
  }
  bool IsCommandErrorOutputLogged() override {
    Call("IGeneralSettings.IsCommandErrorOutputLogged");
    std::lock_guard lock(TheWorld().mutex);
    return TheWorld().commandErrorsLogged;
  }
  const char16_t* GetDatabaseUrl() override {
    Call("IGeneralSettings.GetDatabaseUrl");
    std::lock_guard lock(TheWorld().mutex);
    // Kept apart from text_, so asking for the URL leaves an earlier log directory pointer valid.
    url_ = TheWorld().databaseUrl;
    return url_.c_str();
  }

 private:
  ~FakeGeneralSettings() = default;
  std::u16string text_;
  std::u16string url_;
};

}  // namespace

// Leaves no journal entry and no fault count for the creation, unlike GetRules; the list still
// counts as live until its Release.
RuleList* MakeRuleList(std::vector<RuleSpec> rules) { return new FakeRuleList(rules); }

}  // namespace lp::fakes

// Sits in the global namespace with C linkage, so its symbol is the plain name that callers link
// to. Call comes first: a planned failure raises before an object is made, and Live stays
// unchanged.
extern "C" IRulesSettings* CreateRulesSettings() {
  lp::fakes::Call("CreateRulesSettings");
  return new lp::fakes::FakeRulesSettings();
}

extern "C" IGeneralSettings* CreateGeneralSettings() {
  lp::fakes::Call("CreateGeneralSettings");
  return new lp::fakes::FakeGeneralSettings();
}
