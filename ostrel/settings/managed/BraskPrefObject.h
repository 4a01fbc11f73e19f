// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// A user's managed settings: the forced preference values kept in the user's directory record as
// one raw dictionary,
//   { "brask_application_data": { <domain>: { "Forced": [ { "brask_preference_settings": {…},
//                                                             "brask_data_timestamp": <date> } ] } } }
// This object reads, sets and removes the forced settings of one domain at a time. It does no
// input or output: callers build it from a raw dictionary and take the raw dictionary back out.

#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

class OSTREL_EXPORT BraskPrefObject {
 public:
  // A new object holding a copy of `rawDictionary` (an empty raw dictionary for null).
  [[nodiscard]] static std::shared_ptr<BraskPrefObject> objectWithRAWDictionary(
      const std::optional<Dictionary>& rawDictionary);
  // The same, as the initializer: the object after setBraskRAWDict with the argument.
  [[nodiscard]] static std::shared_ptr<BraskPrefObject> initWithRAWDictionary(
      const std::optional<Dictionary>& rawDictionary);

  // Empties the raw dictionary, then copies every top-level entry of the argument into it.
  void setBraskRAWDict(const std::optional<Dictionary>& rawDictionary);
  // The raw dictionary itself, with every change made so far; valid while the object lives.
  [[nodiscard]] const Dictionary& BraskRAWDict() const;
  // Replaces the union policy keys. Kept for callers; nothing here reads them.
  void setUnionPolicyKeys(const std::optional<Dictionary>& keys);

  // The forced value of `key` in `domain`, or nullopt.
  [[nodiscard]] std::optional<Value> objectForKey_inDomain(const std::string& key, const std::string& domain) const;
  // The forced settings dictionary of `domain`, or nullopt.
  [[nodiscard]] std::optional<Dictionary> dictionaryForDomain(const std::string& domain) const;
  // Replaces the whole entry of `domain` with one forced settings record stamped with the time.
  void setDictionary_forDomain(const Dictionary& settings, const std::string& domain);
  // Removes the entry of `domain`; drops "brask_application_data" once it is empty.
  void removeDictionaryForDomain(const std::string& domain);
  // Removes the listed domains in order, stopping (and dropping "brask_application_data") as soon
  // as it is empty. An empty list changes nothing.
  void removeDictionaryForDomains(const Array& domains);
  // Whether any listed domain has an entry, of any content.
  [[nodiscard]] bool hasSettingsForDomains(const Array& domains) const;

 private:
  BraskPrefObject() = default;
  [[nodiscard]] const Dictionary* forcedSettings(const std::string& domain) const;

  Dictionary mBraskDict;
  std::optional<Dictionary> mUnionPolicyKeys;
};

}  // namespace ostrel
