// The sections of the service around the engine: `inputs`, `outputs`,
// `metrics` and `user`, read by `logicprocessor run`.
#include <optional>

#include "ConfigState.h"
#include "Reading.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Service.h"

namespace lp::settings {
namespace {

// An ADDR:PORT text: the port part must be there; the program checks the rest
// when it binds.
void ReadAddress(Reading& r, const Fields& fields, const char* key, std::string& out) {
  // A missing key is no error here and leaves `out` as it was; a caller that requires the address,
  // such as ReadTls, checks for the key itself.
  const Field* field = fields.Find(key);
  if (!field) return;
  if (auto text = r.ReadText(field->value, key)) {
    // The last colon is the one before the port, since an IPv6 address has colons of its own: in
    // "[::1]:514" it is at index 5 and "514" follows. ":514" passes with an empty address, "514"
    // fails for want of a colon, and "host:" fails because nothing follows index 4.
    const size_t colon = text->rfind(':');
    if (colon == std::string::npos || colon + 1 == text->size() || HasControl(*text)) {
      r.Error(field->value.place, std::string(key) + ": expected ADDR:PORT, such as :514 or 127.0.0.1:9464");
    } else {
      out = *text;
    }
  }
}

// A file path given as text, resolved against the configuration's folder.
void ReadPath(Reading& r, const Fields& fields, const char* key, std::string& out) {
  const Field* field = fields.Find(key);
  if (!field) return;
  if (auto text = r.ReadText(field->value, key)) {
    if (text->empty() || HasControl(*text)) {
      r.Error(field->value.place, std::string(key) + ": expected a file path");
    } else {
      // Resolved gives UTF-16, as the snapshot keeps paths, while the service settings hold UTF-8
      // strings, so the path is converted back.
      out = lp::text::ToUtf8(r.Resolved(*text));
    }
  }
}

// inputs: syslog: tls: {listen: ADDR:PORT, cert: FILE, key: FILE, client_ca: FILE,
// client_names: [NAME, ...]}.
void ReadTls(Reading& r, const Field& field, SyslogTlsSettings& tls) {
  // The three required keys are checked at the end, after the values, so a mapping with both bad
  // and missing entries reports them in one reading.
  constexpr std::string_view kKeys[] = {"listen", "cert", "key", "client_ca", "client_names"};
  auto fields = r.ReadMap(field.value, "tls", kKeys);
  if (!fields) return;
  ReadAddress(r, *fields, "listen", tls.listen);
  ReadPath(r, *fields, "cert", tls.certificate);
  ReadPath(r, *fields, "key", tls.key);
  ReadPath(r, *fields, "client_ca", tls.clientCa);
  if (const Field* names = fields->Find("client_names")) {
    for (const Value& item : r.ReadList(names->value, "client_names")) {
      if (auto name = r.ReadText(item, "client_names")) {
        // A refused name is left out and the rest of the list is still read, each error at its own
        // item.
        if (name->empty() || HasControl(*name)) {
          r.Error(item.place, "client_names: expected a DNS name or a common name");
        } else {
          tls.clientNames.push_back(*name);
        }
      }
    }
    // Looks for the key, not for a usable value: a client_ca that was given but refused has its
    // own error already and is not reported as missing too.
    if (!fields->Find("client_ca")) {
      r.Error(names->value.place, "client_names: needs client_ca, the CA that vouches for the names");
    }
  }
  for (const char* needed : {"listen", "cert", "key"}) {
    // One error for each missing key, all at the tls mapping: `tls: {listen: ":6514"}` gives two,
    // for cert and for key.
    if (!fields->Find(needed)) r.Error(field.value.place, std::string("tls: needs '") + needed + "' (listen, cert and key)");
  }
}

// start: beginning (the default) or end.
void ReadStart(Reading& r, const Fields& fields, bool& fromEnd) {
  if (const Field* start = fields.Find("start")) {
    // The words map straight to the flag, and `fromEnd` is written only when one of them was read,
    // so without `start` the caller's value stands.
    if (auto end = r.ReadWord<bool>(start->value, "start", {{"beginning", false}, {"end", true}})) fromEnd = *end;
  }
}

// inputs: files: a list of {path, start: beginning|end, kind: syslog}.
void ReadFiles(Reading& r, const Field& field, ServiceSettings& service) {
  // Each item stands alone: one that cannot be used is skipped after its error, and the items
  // after it are still read.
  for (const Value& item : r.ReadList(field.value, "files")) {
    constexpr std::string_view kKeys[] = {"path", "start", "kind"};
    auto fields = r.ReadMap(item, "a followed file", kKeys);
    if (!fields) continue;
    FollowedFile file;
    const Field* path = fields->Find("path");
    if (!path) {
      r.Error(item.place, "a followed file needs a 'path'");
      continue;
    }
    if (auto text = r.ReadText(path->value, "path")) {
      if (text->empty() || HasControl(*text)) {
        r.Error(path->value.place, "path: expected a file path or a glob pattern");
        continue;
      }
      file.path = lp::text::ToUtf8(r.Resolved(*text));
    }
    // Reached even when ReadText gave no path, so that mistakes in `start` and `kind` are reported
    // in the same reading.
    ReadStart(r, *fields, file.fromEnd);
    if (const Field* kind = fields->Find("kind")) {
      // Both words are accepted, and the choice is kept as a single flag: "syslog" gives false and
      // "w3c" gives true.
      if (auto w3c = r.ReadWord<bool>(kind->value, "kind", {{"syslog", false}, {"w3c", true}})) file.w3c = *w3c;
    }
    // The path is still empty when ReadText gave nothing above; such an entry must not reach the
    // list of files to follow.
    if (!file.path.empty()) service.files.push_back(std::move(file));
  }
}

// A path of the journal section: not empty, no control characters, resolved
// against the configuration's folder.
std::optional<std::string> ReadPath(Reading& r, const Value& value, const char* what) {
  // This overload takes a value instead of a key to look up, so ReadJournal can use it for the
  // items of a list as well as for single fields. Nothing is returned when the text was refused.
  auto text = r.ReadText(value, what);
  if (!text) return std::nullopt;
  if (text->empty() || HasControl(*text)) {
    r.Error(value.place, std::string(what) + ": expected a path");
    return std::nullopt;
  }
  return lp::text::ToUtf8(r.Resolved(*text));
}

// inputs: journal: {directory: DIR | files: [FILE, ...], start: beginning|end, cursor: FILE,
// match: [FIELD=VALUE, ...]};
// an empty mapping reads the machine's journal.
void ReadJournal(Reading& r, const Field& field, ServiceSettings& service) {
  JournalSettings& journal = service.journal;
  // Set before anything else is read, because naming the section is what turns the journal on:
  // `journal:` and `journal: {}` both count, with the other settings left as they were.
  journal.enabled = true;
  if (field.value.node.IsNull()) return;  // `journal:` alone: the machine's journal
  constexpr std::string_view kKeys[] = {"directory", "files", "start", "cursor", "match"};
  auto fields = r.ReadMap(field.value, "journal", kKeys);
  if (!fields) return;
  if (const Field* directory = fields->Find("directory")) {
    if (auto path = ReadPath(r, directory->value, "directory")) journal.directory = *path;
  }
  if (const Field* files = fields->Find("files")) {
    // Goes by the presence of both keys. The files are read all the same, so mistakes in the list
    // show up together with this one.
    if (fields->Find("directory")) r.Error(files->value.place, "journal: give a directory or files, not both");
    for (const Value& item : r.ReadList(files->value, "files")) {
      if (auto path = ReadPath(r, item, "a journal file")) journal.files.push_back(*path);
    }
  }
  ReadStart(r, *fields, journal.fromEnd);
  if (const Field* cursor = fields->Find("cursor")) {
    if (auto path = ReadPath(r, cursor->value, "cursor")) journal.cursorFile = *path;
  }
  if (const Field* match = fields->Find("match")) {
    if (auto texts = r.ReadTexts(match->value, "match")) {
      for (const auto& [text, place] : *texts) {
        // A journal field name: capital letters, digits and '_', not starting with a digit.
        const size_t equals = text.find('=');
        // The first "=" ends the name, so the value may hold more of them. `equals > 0` refuses
        // "=x" and also guarantees that text[0] exists before it is read.
        bool named = equals != std::string::npos && equals > 0 && !(text[0] >= '0' && text[0] <= '9');
        // Stops at the first character that does not fit. For "_SYSTEMD_UNIT=sshd.service"
        // `equals` is 13 and indexes 0 to 12 pass; "Unit=x" fails at index 1 on the small "n".
        for (size_t i = 0; named && i < equals; ++i) {
          named = (text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_';
        }
        // The loop looked at the name only; HasControl goes over the whole text and so covers the
        // value too. An empty value, as in "A=", is accepted.
        if (!named || HasControl(text)) {
          r.Error(place, "match: expected FIELD=VALUE with a field name in capitals (such as _SYSTEMD_UNIT=sshd.service), found " +
                             Quote(text));
          continue;
        }
        journal.matches.push_back(text);
      }
    }
  }
}

}  // namespace

// Fills the snapshot's service settings in place through a reference. The parts write to different
// members, and a part that fails does not stop the others, so a bad `inputs` still lets `outputs`,
// `metrics` and `user` be read and checked.
void ReadServiceSections(Reading& r, const Fields& top) {
  ServiceSettings& service = r.snapshot->service;
  // Only the presence of the key is noted here; what stands under it is read by
  // ReadConsoleSection.
  service.console = top.Find("console") != nullptr;
  if (const Field* inputs = top.Find("inputs")) {
    constexpr std::string_view kInputKeys[] = {"syslog", "files", "positions", "kafka", "journal"};
    if (auto fields = r.ReadMap(inputs->value, "inputs", kInputKeys)) {
      if (const Field* files = fields->Find("files")) ReadFiles(r, *files, service);
      if (const Field* journal = fields->Find("journal")) ReadJournal(r, *journal, service);
      if (const Field* positions = fields->Find("positions")) {
        if (auto text = r.ReadText(positions->value, "positions")) {
          if (text->empty() || HasControl(*text)) {
            r.Error(positions->value.place, "positions: expected a file path");
          } else {
            service.positionsFile = lp::text::ToUtf8(r.Resolved(*text));
          }
        }
      }
      if (const Field* kafka = fields->Find("kafka")) ReadKafkaInput(r, *kafka, service);
      // No listener is required: each of udp, tcp and tls that is left out keeps its setting as it
      // was.
      if (const Field* syslog = fields->Find("syslog")) {
        constexpr std::string_view kSyslogKeys[] = {"udp", "tcp", "tls"};
        if (auto listeners = r.ReadMap(syslog->value, "syslog", kSyslogKeys)) {
          ReadAddress(r, *listeners, "udp", service.syslogUdp);
          ReadAddress(r, *listeners, "tcp", service.syslogTcp);
          if (const Field* tls = listeners->Find("tls")) ReadTls(r, *tls, service.syslogTls);
        }
      }
    }
  }
  if (const Field* outputs = top.Find("outputs")) ReadOutputsSection(r, *outputs, service);
  if (const Field* metrics = top.Find("metrics")) {
    constexpr std::string_view kKeys[] = {"listen"};
    if (auto fields = r.ReadMap(metrics->value, "metrics", kKeys)) ReadAddress(r, *fields, "listen", service.metricsListen);
  }
  if (const Field* user = top.Find("user")) {
    if (auto name = r.ReadName(user->value, "user")) service.user = *name;
  }
}

// Returns a copy, so the caller's settings do not change when another snapshot comes into force.
// Raises std::runtime_error, through CurrentSnapshot, when no configuration is in force and none
// can be loaded.
ServiceSettings CurrentServiceSettings() { return CurrentSnapshot()->service; }

}  // namespace lp::settings
