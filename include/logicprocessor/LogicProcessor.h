// LogicProcessor: the rules engine of a log-monitoring service.
//
// The library's outward face is eight functions with C linkage and the
// ILogicProcessor interface. Conventions of this boundary:
//  1. Text is zero-terminated UTF-16 (char16_t). Texts passed in are copied
//     before the call returns. Texts returned point into a buffer that the
//     library owns and stay valid until the next call that rewrites it (see
//     each function); they are never null.
//  2. Processors are addressed by an id; every lookup uses its low 16 bits.
//  3. Nothing throws across this boundary: every function catches its own
//     failures, logs them to the diagnostic log and returns a neutral value.
//  4. The only status other than 0 is E_FAIL (0x80004005), from
//     CreateLogicProcessor.
//  5. Functions may be called from several threads. The host runs at most one
//     operation on one processor at a time and never releases a processor
//     while a call on it is running.
//  6. A null pointer given for a text is taken as the empty text.
//  7. The eight functions are usable from C (C11: char16_t from <uchar.h>);
//     there ILogicProcessor is an opaque type and rowsets are made by a C++
//     part of the host.
#pragma once

#include "logicprocessor/Export.h"

#ifndef __cplusplus
#include <stdbool.h>
#include <stdint.h>
#include <uchar.h>

#define LP_E_FAIL ((int32_t)0x80004005u)
typedef struct ILogicProcessor ILogicProcessor;
#else
#include <cstdint>

#include "logicprocessor/EventRowset.h"

inline constexpr int32_t LP_E_FAIL = static_cast<int32_t>(0x80004005u);

// One processor. Made by CreateLogicProcessor, ended only by
// ReleaseLogicProcessor or ShutDownLogicProcessor: the interface has no public
// destructor, and hosts never call Release themselves.
class ILogicProcessor {
 public:
  ILogicProcessor(const ILogicProcessor&) = delete;
  ILogicProcessor& operator=(const ILogicProcessor&) = delete;

  // Runs one batch end to end: evaluation, archiving, monitor reports. The
  // rowset stays the host's; the library marks and discards rows in it.
  virtual void ProcessEvents(EventRowset* rowset) = 0;
  // The alert XML queued since the last call (possibly empty). Valid until the
  // next GetAlerterString or GetComputerNameAt on this processor, or its release.
  virtual const char16_t* GetAlerterString() = 0;
  // Sets the alert templates: the HTML e-mail flag, e-mail subject, e-mail
  // message, SMS text and network message.
  virtual void FeedAlertsTemplates(bool sendHtmlEmail, const char16_t* emailSubject,
                                   const char16_t* emailMessage, const char16_t* smsMessage,
                                   const char16_t* networkMessage) = 0;
  // Ends the processor. Called by the library's registry only.
  virtual void Release() = 0;
  // Number of computers the processor keeps an evaluator for (evaluators idle
  // for a while are released, and a syslog processor keeps a bounded number).
  virtual int32_t GetComputerCount() = 0;
  // Name of the computer at `index` in the order first seen, or the empty text.
  // Valid until the next GetAlerterString or GetComputerNameAt, or the release.
  virtual const char16_t* GetComputerNameAt(int32_t index) = 0;
  // Registers `text` as the display text of value `index` of the integer
  // field `name` (register names in upper case: templates look them up so).
  virtual void SetDisplayValue(const char16_t* name, int32_t index, const char16_t* text) = 0;

  // The rule state of one computer, so that another processor (in another
  // process, with the same rules) goes on where this one stopped: the
  // threshold lists and the suppression windows of each of its rules, as
  // text (RuleState.h gives the form). `computer` is the name rows carry
  // once evaluated (SOURCE_COMPUTER after ProcessEvents). The empty text when
  // the processor has no evaluator for it. Valid until the next call of
  // ExportRuleState on this processor, or its release.
  virtual const char16_t* ExportRuleState(const char16_t* computer) = 0;
  // Restores what ExportRuleState gave, making the computer's evaluator when
  // it has none; a rule the text names that the computer no longer has is
  // left out. False, restoring nothing, for a text that is not of that form.
  virtual bool ImportRuleState(const char16_t* computer, const char16_t* state) = 0;

 protected:
  ILogicProcessor() = default;
  ~ILogicProcessor() = default;
};

#endif  // __cplusplus

#ifdef __cplusplus
extern "C" {
#endif
// Starts the module (counted: each call needs one ShutDownLogicProcessor). Returns 0.
LP_CORE_API int32_t InitLogicProcessor();
// Ends the module when the last user calls it, releasing every processor. Returns 0.
LP_CORE_API int32_t ShutDownLogicProcessor();
// Makes a processor of `kind` (1 syslog, other W3C) named `name` and writes its
// id to `*id`. Returns 0, or E_FAIL (before InitLogicProcessor, when `id` is
// null, or when no id is free); `*id` is not written then.
LP_CORE_API int32_t CreateLogicProcessor(int32_t kind, int32_t* id, const char16_t* name);
// Hands one batch (an EventRowset*) to processor `id`.
LP_CORE_API void ProcessEvents(int32_t id, void* rowset);
// The alert XML of processor `id` since the last call; the empty text when
// there is none or the processor does not exist.
LP_CORE_API const char16_t* GetAlerterString(int32_t id);
// Ends processor `id`. Returns 0, also when there is no such processor.
LP_CORE_API int32_t ReleaseLogicProcessor(int32_t id);
// Sets the alert templates of processor `id` (see ILogicProcessor).
LP_CORE_API void FeedAlertsTemplates(int32_t id, bool sendHtmlEmail, const char16_t* emailSubject,
                                     const char16_t* emailMessage, const char16_t* smsMessage,
                                     const char16_t* networkMessage);
// The interface of processor `id`, or null. The pointer stays valid until the
// processor is released.
LP_CORE_API ILogicProcessor* GetLogicProcessor(int32_t id);
#ifdef __cplusplus
}
#endif
