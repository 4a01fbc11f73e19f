// SPDX-License-Identifier: LGPL-2.1-or-later
// The managed (parental-control) settings and flags of User, kept as XML property-list text in the
// record and written at once.

#define OSTREL_LOG_UNIT "User"

#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/util/cXMLDataConvertor.h"

namespace ostrel {

// Gives nullopt when the attribute has no value, when its first value is not a string, or when
// dictionaryFromXMLString yields nothing for the text.
std::optional<Dictionary> User::familySettings() {
  const std::optional<Value> first = _cachedFirstObjectForKey(std::string(platform::kDS1AttrBraskSettings));
  if (!first) return std::nullopt;
  const std::string* text = first->stringValue();
  if (text == nullptr) return std::nullopt;
  return dictionaryFromXMLString(*text);
}

// Tests only that a value is present, so it can be true while familySettings returns nullopt for
// text that does not parse.
bool User::hasBraskSettings() {
  return _cachedFirstObjectForKey(std::string(platform::kDS1AttrBraskSettings)).has_value();
}

void User::setFamilySettings(const std::optional<Dictionary>& settings) {
  const std::string type(platform::kDS1AttrBraskSettings);
  open();
  // No settings means the attribute is removed. If the dictionary cannot be turned into XML,
  // neither branch runs and the stored value stays, though the recaching and the notification
  // still follow.
  if (!settings) {
    removeAttribute(type);
  } else if (const std::optional<std::string> text = XMLString(*settings)) {
    // The full form is asked for because its entries can carry the value ID that an in-place
    // replacement needs.
    const std::optional<Array> values = attributeForType_fullInfo(type, true);
    if (values && !values->empty()) {
      if (const std::optional<std::uint32_t> valueID = platform::valueIDOfEntry((*values)[0])) {
        setValue_withValueID_forAttributeType(Value(*text), *valueID, type);
      } else {
        // A value without an ID cannot be replaced in place; the attribute gets the text anew.
        removeAttribute(type);
        addAttribute_value(type, Value(*text));
      }
    } else if (values) {
      // The attribute exists but holds no values, so one is added to it; the last branch handles
      // an attribute that could not be read.
      addValue_toAttributeType(Value(*text), type);
    } else {
      addAttribute_value(type, Value(*text));
    }
  }
  close();
  // Later reads by familySettings and hasBraskSettings go through the cache, so it is refreshed
  // before observers are told of the change.
  _recacheAttribute(type);
  _postDistributedNotification(kUserParentalControlsDidChange);
}

bool User::deleteBraskSettings() {
  open();
  const bool removed = removeAttribute(std::string(platform::kDS1AttrBraskSettings));
  close();
  // Posted whatever removeAttribute returned; the caller learns the outcome from the result.
  _postDistributedNotification(kUserParentalControlsDidChange);
  return removed;
}

void User::setBraskFlags(const std::optional<Dictionary>& flags) {
  const std::string type(platform::kDS1AttrBraskFlags);
  open();
  if (!flags) {
    removeAttribute(type);
  } else if (const std::optional<std::string> text = XMLString(*flags)) {
    // The old flags are removed only once the new text exists, so a failed conversion leaves them
    // in place.
    if (attributeForType_fullInfo(type, false)) removeAttribute(type);
    addAttribute_value(type, Value(*text));
  }
  close();
}

}  // namespace ostrel
