// The `recipients` section: the users and groups that rules' alerts name,
// with the addresses that reach each user. Once the file has this section,
// every user and group a rule names must be in it.
#include <algorithm>
#include <unordered_set>

#include "Reading.h"
#include "Suggestion.h"

namespace lp::settings {
namespace {

// An address that a mail server takes as one recipient: local@domain, with
// nothing that could end the SMTP command or the header it is written to.
bool IsEmailAddress(std::string_view text) {
  const size_t at = text.rfind('@');
  // There must be something on both sides of the last "@". For "a@", `at` is 1 and the size is 2,
  // so `at + 1 >= size` refuses it.
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size() || HasControl(text)) return false;
  return text.find_first_of(" <>,;\"\\") == std::string_view::npos;
}

// Takes digits, spaces and hyphens, with "+" only as the first character. "+1 555-0100" has 8
// digits and passes; "12-" has only two and fails, as does "1+555" for its misplaced plus.
bool IsPhoneNumber(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (!(c == ' ' || c == '-' || (c == '+' && i == 0))) {
      return false;
    }
  }
  return digits >= 3;
}

void ReadUser(Reading& r, const std::string& name, const Value& value, RecipientUser& user) {
  constexpr std::string_view kKeys[] = {"email", "phone", "sms_gateway", "webhooks"};
  // The name is set before anything can fail, because ReadUsers keeps the user even when the
  // addresses turn out wrong.
  user.name = name;
  auto fields = r.ReadMap(value, "user " + name, kKeys);
  if (!fields) return;
  if (auto* field = fields->Find("email")) {
    if (auto text = r.ReadText(field->value, "email")) {
      // A wrong address is reported and left unset, and the remaining keys are still read.
      if (IsEmailAddress(*text)) {
        user.email = *text;
      } else {
        r.Error(field->value.place, "email: expected an address such as alice@example.com, found " + Quote(*text));
      }
    }
  }
  if (auto* field = fields->Find("phone")) {
    if (auto text = r.ReadText(field->value, "phone")) {
      if (IsPhoneNumber(*text)) {
        user.phone = *text;
      } else {
        r.Error(field->value.place, "phone: expected a number such as +15550100, found " + Quote(*text));
      }
    }
  }
  if (auto* field = fields->Find("sms_gateway")) {
    if (auto text = r.ReadText(field->value, "sms_gateway")) {
      if (IsEmailAddress(*text)) {
        user.smsAddress = *text;
      } else {
        r.Error(field->value.place,
                "sms_gateway: expected the gateway's e-mail address such as 5550100@sms.example.net, found " +
                    Quote(*text));
      }
    }
  }
  if (auto* field = fields->Find("webhooks")) {
    if (auto names = r.ReadTexts(field->value, "webhooks")) {
      for (const auto& [hook, place] : *names) {
        user.webhooks.push_back(hook);
        // Whether the channel exists is not known here, so its name and place are noted for the
        // delivery section as well.
        r.webhookNames.push_back({hook, place});
      }
    }
  }
}

void ReadUsers(Reading& r, const Value& value, std::unordered_set<std::string>& names) {
  r.Touch();
  if (!value.node.IsMap()) {
    r.Error(value.place, "users: expected a mapping from user names to their addresses, found " +
                             YamlReader::Describe(value.node));
    return;
  }
  // The keys are names chosen by the user, not a fixed set, so the mapping is walked directly
  // instead of through ReadMap. Names listed twice therefore have to be caught here.
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    r.Touch();
    Value key{it->first, r.SpotOf(it->first, value.place)};
    auto name = r.ReadName(key, "user name");
    if (!name) continue;
    // The name is entered before the addresses are read, so a mistake in an address does not lead
    // to further messages that the user is unknown. Of two entries with one name the first is kept
    // and the second is not read.
    if (!names.insert(*name).second) {
      r.Error(key.place, "user " + Quote(*name) + " is listed twice");
      continue;
    }
    RecipientUser user;
    ReadUser(r, *name, Value{it->second, r.SpotOf(it->second, key.place)}, user);
    r.snapshot->delivery.users.push_back(std::move(user));
  }
}

void ReadGroups(Reading& r, const Value& value, const std::unordered_set<std::string>& users,
                std::unordered_set<std::string>& names) {
  r.Touch();
  if (!value.node.IsMap()) {
    r.Error(value.place, "groups: expected a mapping from group names to lists of users, found " +
                             YamlReader::Describe(value.node));
    return;
  }
  std::vector<std::string> known(users.begin(), users.end());
  std::sort(known.begin(), known.end());  // the same suggestion whatever the hash order
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    r.Touch();
    Value key{it->first, r.SpotOf(it->first, value.place)};
    auto name = r.ReadName(key, "group name");
    if (!name) continue;
    if (!names.insert(*name).second) {
      r.Error(key.place, "group " + Quote(*name) + " is listed twice");
      continue;
    }
    // The group is kept even when its list is wrong, with just the members that were found. A rule
    // naming it then gets no second message.
    RecipientGroup group{*name, {}};
    if (auto members = r.ReadTexts(Value{it->second, r.SpotOf(it->second, key.place)}, "group " + *name)) {
      for (const auto& [member, place] : *members) {
        // The members are looked up in the names ReadUsers collected, so a group cannot have
        // another group as its member.
        if (!users.contains(member)) {
          r.Error(place, "group " + *name + ": no user is called " + Quote(member) + Suggestion(member, known));
          continue;
        }
        group.users.push_back(member);
      }
    }
    r.snapshot->delivery.groups.push_back(std::move(group));
  }
}

}  // namespace

void ReadRecipientsSection(Reading& r, const Fields& top) {
  const Field* section = top.Find("recipients");
  if (!section) return;
  constexpr std::string_view kKeys[] = {"users", "groups"};
  auto fields = r.ReadMap(section->value, "recipients", kKeys);
  if (!fields) return;
  // The users must be read before the groups, whose members are checked against this set. If
  // `users` is left out the set stays empty, and every member of a group is reported as unknown.
  std::unordered_set<std::string> users, groups;
  if (auto* field = fields->Find("users")) ReadUsers(r, field->value, users);
  if (auto* field = fields->Find("groups")) ReadGroups(r, field->value, users, groups);
  std::vector<std::string> knownUsers(users.begin(), users.end());
  std::vector<std::string> knownGroups(groups.begin(), groups.end());
  std::sort(knownUsers.begin(), knownUsers.end());
  std::sort(knownGroups.begin(), knownGroups.end());
  // The list was filled by ReadRecipients while the rules were read, so this section has to come
  // after the rules; otherwise the loop would find nothing to check.
  for (const Reading::RecipientName& n : r.recipientNames) {
    // Users and groups are separate sets of names: a group written under a rule's `users` is
    // reported even though a group of that name exists.
    if (!(n.group ? groups : users).contains(n.name)) {
      r.Error(n.place, std::string(n.group ? "groups" : "users") + ": no " + (n.group ? "group" : "user") +
                           " is called " + Quote(n.name) + " in recipients" +
                           Suggestion(n.name, n.group ? knownGroups : knownUsers));
    }
  }
}

}  // namespace lp::settings
