// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/managed/BraskPrefObject.h"

#include <chrono>

namespace ostrel {

namespace {
// Reads and edits the forced preference settings of single domains inside one nested raw
// dictionary, which is the working state of the object. Reads descend from the application data to
// the domain, to its first forced record and to the settings in it, and treat a missing or wrongly
// typed level as no settings. Writing replaces the whole entry of a domain, and removing the last
// domain also removes the application data key. Edits to a domain leave the other top-level keys
// alone.
constexpr std::string_view kApplicationData = "brask_application_data";
constexpr std::string_view kForced = "Forced";
constexpr std::string_view kPreferenceSettings = "brask_preference_settings";
constexpr std::string_view kDataTimestamp = "brask_data_timestamp";
}  // namespace

std::shared_ptr<BraskPrefObject> BraskPrefObject::objectWithRAWDictionary(
    const std::optional<Dictionary>& rawDictionary) {
  return initWithRAWDictionary(rawDictionary);
}

std::shared_ptr<BraskPrefObject> BraskPrefObject::initWithRAWDictionary(
    const std::optional<Dictionary>& rawDictionary) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<BraskPrefObject> object(new BraskPrefObject);
  object->setBraskRAWDict(rawDictionary);
  return object;
}

void BraskPrefObject::setBraskRAWDict(const std::optional<Dictionary>& rawDictionary) {
  // Clearing comes before the null test, so a null argument empties the dictionary instead of
  // leaving it unchanged.
  mBraskDict.clear();
  if (!rawDictionary) return;
  for (const auto& entry : *rawDictionary) mBraskDict.set(entry.key(), entry.value());
}

const Dictionary& BraskPrefObject::BraskRAWDict() const {
  return mBraskDict;
}

void BraskPrefObject::setUnionPolicyKeys(const std::optional<Dictionary>& keys) {
  mUnionPolicyKeys = keys;
}

// Each lookup runs only if the level above was found with the right type; otherwise null is
// carried down to the end. The result points into mBraskDict and may dangle after a change to it,
// which is why the public readers return copies.
const Dictionary* BraskPrefObject::forcedSettings(const std::string& domain) const {
  const Value* applications = mBraskDict.find(kApplicationData);
  const Dictionary* applicationData = applications ? applications->dictionaryValue() : nullptr;
  const Value* entry = applicationData ? applicationData->find(domain) : nullptr;
  const Dictionary* domainEntry = entry ? entry->dictionaryValue() : nullptr;
  const Value* forced = domainEntry ? domainEntry->find(kForced) : nullptr;
  const Array* records = forced ? forced->arrayValue() : nullptr;
  if (records == nullptr || records->empty()) return nullptr;
  // Only the first record counts. With two records under "Forced", the second is not read even if
  // the first has no settings.
  const Dictionary* record = (*records)[0].dictionaryValue();
  const Value* settings = record ? record->find(kPreferenceSettings) : nullptr;
  return settings ? settings->dictionaryValue() : nullptr;
}

std::optional<Value> BraskPrefObject::objectForKey_inDomain(const std::string& key, const std::string& domain) const {
  const Dictionary* settings = forcedSettings(domain);
  const Value* value = settings ? settings->find(key) : nullptr;
  // A missing domain and a key missing from an existing domain give the same nullopt.
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<Dictionary> BraskPrefObject::dictionaryForDomain(const std::string& domain) const {
  const Dictionary* settings = forcedSettings(domain);
  if (settings == nullptr) return std::nullopt;
  return *settings;
}

void BraskPrefObject::setDictionary_forDomain(const Dictionary& settings, const std::string& domain) {
  // Rounded down to whole seconds: 12:00:05.9 is stored as 12:00:05.
  const Date now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Dictionary record{{std::string(kPreferenceSettings), settings}, {std::string(kDataTimestamp), now}};
  // The array gets exactly one record, so the settings written here are the ones forcedSettings
  // finds at index 0. Earlier records of the domain are lost.
  Dictionary domainEntry{{std::string(kForced), Array{Value(std::move(record))}}};

  Value& applications = mBraskDict[kApplicationData];
  // Anything but a dictionary under the key cannot hold domains; it is replaced.
  if (applications.dictionaryValue() == nullptr) applications = Value(Dictionary{});
  applications.dictionaryValue()->set(domain, Value(std::move(domainEntry)));
}

void BraskPrefObject::removeDictionaryForDomain(const std::string& domain) {
  Value* applications = mBraskDict.find(kApplicationData);
  Dictionary* applicationData = applications ? applications->dictionaryValue() : nullptr;
  if (applicationData == nullptr) return;
  applicationData->erase(domain);
  // Tested even if the domain was not there, so application data that was already empty is dropped
  // too.
  if (applicationData->empty()) mBraskDict.erase(kApplicationData);
}

void BraskPrefObject::removeDictionaryForDomains(const Array& domains) {
  Value* applications = mBraskDict.find(kApplicationData);
  Dictionary* applicationData = applications ? applications->dictionaryValue() : nullptr;
  if (applicationData == nullptr) return;
  for (const Value& domain : domains) {
    // List items that are not strings remove nothing, but the test for emptiness below still runs
    // for them.
    if (const std::string* name = domain.stringValue()) applicationData->erase(*name);
    if (applicationData->empty()) {
      mBraskDict.erase(kApplicationData);
      // The return is needed: applicationData points into the value just erased, and another round
      // would use a dangling pointer. With domains A and B stored and the list A, B, C, the key is
      // dropped after B and C is not looked at.
      return;
    }
  }
}

bool BraskPrefObject::hasSettingsForDomains(const Array& domains) const {
  const Value* applications = mBraskDict.find(kApplicationData);
  const Dictionary* applicationData = applications ? applications->dictionaryValue() : nullptr;
  if (applicationData == nullptr) return false;
  for (const Value& domain : domains) {
    const std::string* name = domain.stringValue();
    // Only the presence of an entry is tested. A domain whose "Forced" array is empty gives true
    // here, while dictionaryForDomain returns nullopt for it.
    if (name != nullptr && applicationData->contains(*name)) return true;
  }
  return false;
}

}  // namespace ostrel
