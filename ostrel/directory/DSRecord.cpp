// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/DSRecord.h"

#include <cstdio>

#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// Represents one directory record and turns its methods into calls on the platform directory
// service. Reads search by name and type and take the first match, so they ignore the record
// handle. Writes pass the handle, which is nonzero only between a successful open() and the next
// close() or delete, so callers open the record first. Creation joins these steps: it creates the
// record through the node, opens it, writes the attributes and closes it. Values pass through one
// conversion to bytes before they are sent, and failing service calls are logged.
platform::DirectoryService& directory() {
  return *platform::services().directory;
}

// A value in the form the service takes, or nullopt for anything but a string or data.
std::optional<Data> bytesOf(const Value& value) {
  if (const std::string* text = value.stringValue()) return platform::dataFromText(*text);
  if (const Data* bytes = value.dataValue()) return *bytes;
  return std::nullopt;
}

// Only strings count here. Null is handled separately by the callers, and zero-length data is
// still a value that gets sent.
bool isEmptyString(const Value& value) {
  const std::string* text = value.stringValue();
  return text != nullptr && text->empty();
}

}  // namespace

// Nothing is asked of the service here; the handle starts at 0, so a new record is closed.
DSRecord::DSRecord(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node)
    : mRecordName(std::move(recordName)), mRecordType(std::move(recordType)), mNode(std::move(node)) {}

DSRecord::~DSRecord() {
  // Keeps an open handle from outliving the object; for a closed record this does nothing.
  close();
}

std::shared_ptr<DSRecord> DSRecord::initWithRecordName_type_node(const char* recordName, const char* recordType,
                                                                 std::shared_ptr<DSNode> node) {
  // Checked first, because building a std::string from a null pointer is undefined behaviour.
  if (recordName == nullptr || recordType == nullptr) return nullptr;
  // The constructor is protected, so std::make_shared could not call it.
  return std::shared_ptr<DSRecord>(new DSRecord(recordName, recordType, std::move(node)));
}

std::shared_ptr<DSRecord> DSRecord::initWithRecordName_type(const char* recordName, const char* recordType) {
  return initWithRecordName_type_node(recordName, recordType, nullptr);
}

std::shared_ptr<DSRecord> DSRecord::initWithRecord(const std::shared_ptr<DSRecord>& record) {
  if (!record) return nullptr;
  // The handle is deliberately not carried over: with a shared one, both objects would close the
  // same reference. A subclass instance passed in yields a plain DSRecord.
  return std::shared_ptr<DSRecord>(new DSRecord(record->mRecordName, record->mRecordType, record->mNode));
}

// The reference follows later renames, which assign to the same string; copy it to keep the old
// name.
const std::string& DSRecord::name() const noexcept {
  return mRecordName;
}

const std::string& DSRecord::recordType() const noexcept {
  return mRecordType;
}

std::shared_ptr<DSNode> DSRecord::node() const {
  return mNode;
}

bool DSRecord::isOpen() const noexcept {
  return mRecordReference != 0;
}

std::string DSRecord::_className() const {
  return "DSRecord";
}

std::string DSRecord::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // The class name comes from a virtual call, so a subclass shows its own name in the same layout.
  return "<" + _className() + ": " + address + ">\nrecordName=" + mRecordName + "\nrecordType=" + mRecordType;
}

std::optional<std::string> DSRecord::generatedUID() {
  return std::nullopt;
}

std::uint32_t DSRecord::_nodeReference() const noexcept {
  return mNode ? mNode->dirNodeReference() : 0;
}

bool DSRecord::open() {
  if (isOpen()) return true;
  // The service fills a local, so a failed open leaves the member at 0 and the record closed.
  platform::RecordReference record = 0;
  const platform::DirectoryStatus status = directory().openRecord(_nodeReference(), mRecordType, mRecordName, &record);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return false;
  }
  mRecordReference = record;
  return true;
}

void DSRecord::close() {
  if (!isOpen()) return;
  const platform::DirectoryStatus status = directory().closeRecord(mRecordReference);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  // Cleared even when the service refused, so the same handle is not sent for closing again and a
  // later open() asks for a new one.
  mRecordReference = 0;
}

// The whole list is checked before the service is asked, so a single element that is not a string
// refuses the request instead of being dropped from it.
std::optional<Dictionary> DSRecord::attributesForTypes(const Array& attributeTypes) {
  std::vector<std::string> wanted;
  wanted.reserve(attributeTypes.size());
  for (const Value& type : attributeTypes) {
    const std::string* text = type.stringValue();
    if (text == nullptr) {
      OSTREL_LOG_STATUS(platform::kDirectoryInvalidArgument);
      return std::nullopt;
    }
    wanted.push_back(*text);
  }
  // Callers always ask for something; an empty list is refused like one that cannot be built.
  if (wanted.empty()) {
    OSTREL_LOG_STATUS(platform::kDirectoryInvalidArgument);
    return std::nullopt;
  }
  // A pattern name stands for every record, never for this one: no record of its own to read.
  if (platform::isRecordNamePattern(mRecordName)) return std::nullopt;
  const std::vector<std::string> names{mRecordName};
  const std::vector<std::string> types{mRecordType};
  std::optional<Array> found;
  if (mNode) {
    found = mNode->findRecordsWithName_type_attribute(names, types, wanted);
  } else {
    // Without a node the search still goes to the service (node 0), which reports the failure.
    found = DSNode::_collectRecords(
        0, 0, [&](platform::DataBuffer* buffer, std::uint32_t* count, platform::ContinuationData* more) {
          // The lambda holds references to locals of this method, which works because
          // _collectRecords finishes with it before returning.
          return directory().getRecordList(0, buffer, names, types, wanted, false, count, more);
        });
  }
  // The search loop returns an empty array when its first query fails, so empty and nullopt are
  // treated alike.
  if (!found || found->empty()) return std::nullopt;
  const Dictionary* first = (*found)[0].dictionaryValue();
  if (first == nullptr) return std::nullopt;
  return *first;
}

std::optional<Array> DSRecord::attributeForType_fullInfo(const std::string& attributeType, bool fullInfo) {
  const std::optional<Dictionary> attributes = attributesForTypes(Array{Value(attributeType)});
  if (!attributes) return std::nullopt;
  const Array* entries = platform::valueEntries(*attributes, attributeType);
  if (entries == nullptr) return std::nullopt;
  if (fullInfo) return *entries;
  Array values;
  for (const Value& entry : *entries) {
    // Entries without a value are skipped, so the bare list can be shorter than the full one and
    // positions in the two need not match.
    if (const Value* value = platform::valueOfEntry(entry)) values.push_back(*value);
  }
  return values;
}

bool DSRecord::addAttribute_value(const std::string& attributeType, const Value& value) {
  std::optional<Data> first;
  // Null and an unusable value are kept apart: null leaves `first` empty, which adds the attribute
  // without a value, while an array or a dictionary is refused.
  if (!value.isNull()) {
    first = bytesOf(value);
    if (!first) {
      OSTREL_LOG_MESSAGE("uknown data class");
      return false;
    }
  }
  const platform::DirectoryStatus status = directory().addAttribute(mRecordReference, attributeType, first);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

bool DSRecord::addValue_toAttributeType(const Value& value, const std::string& attributeType) {
  // Null has no meaning here, unlike in addAttribute_value, where it asks for an attribute without
  // values.
  if (value.isNull()) {
    OSTREL_LOG_MESSAGE("value can not be NULL");
    return false;
  }
  const std::optional<Data> bytes = bytesOf(value);
  if (!bytes) {
    OSTREL_LOG_MESSAGE("uknown data class");
    return false;
  }
  const platform::DirectoryStatus status = directory().addAttributeValue(mRecordReference, attributeType, *bytes);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

// The value ID comes from a full-info read of the same attribute, as _setValue_forKey does it. The
// three refusals come before the service call, so a refused request changes nothing in the
// directory.
bool DSRecord::setValue_withValueID_forAttributeType(const Value& value, std::uint32_t valueID,
                                                     const std::optional<std::string>& attributeType) {
  if (value.isNull()) {
    OSTREL_LOG_MESSAGE("value can not be NULL");
    return false;
  }
  if (!attributeType) {
    OSTREL_LOG_MESSAGE("attrType can not be NULL");
    return false;
  }
  const std::optional<Data> bytes = bytesOf(value);
  if (!bytes) {
    OSTREL_LOG_MESSAGE("uknown data class");
    return false;
  }
  const platform::DirectoryStatus status =
      directory().setAttributeValue(mRecordReference, *attributeType, valueID, *bytes);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

bool DSRecord::removeAttribute(const std::string& attributeType) {
  const platform::DirectoryStatus status = directory().removeAttribute(mRecordReference, attributeType);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

// removeValue_fromAttributeType relies on this for each match and leaves the logging of a refusal
// to it.
bool DSRecord::removeValueID_fromAttributeType(std::uint32_t valueID, const std::string& attributeType) {
  const platform::DirectoryStatus status = directory().removeAttributeValue(mRecordReference, attributeType, valueID);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

// The entries are read once, before any removal, so the loop walks a list that its own removals do
// not alter. With entries a (ID 5), b (ID 6) and a (ID 7), removing a sends IDs 5 and 7. The read
// finds the record by name, but the removals need it open.
bool DSRecord::removeValue_fromAttributeType(const Value& value, const std::string& attributeType) {
  const std::optional<Array> entries = attributeForType_fullInfo(attributeType, true);
  // Nothing to read counts as nothing to remove.
  if (!entries) return true;
  for (const Value& entry : *entries) {
    const Value* current = platform::valueOfEntry(entry);
    if (current == nullptr || !(*current == value)) continue;
    if (const auto valueID = platform::valueIDOfEntry(entry)) removeValueID_fromAttributeType(*valueID, attributeType);
  }
  return true;
}

bool DSRecord::setRecordNameTo(const std::string& newName) {
  const platform::DirectoryStatus status = directory().setRecordName(mRecordReference, newName);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return false;
  }
  // Changed only after the service agreed, because open() and the reads look the record up by this
  // name.
  mRecordName = newName;
  return true;
}

bool DSRecord::createRecord() {
  return createRecordWithAttributes(std::nullopt);
}

// The attributes are first gathered into one batch and sent together. If a value cannot be
// converted or the service refuses the batch, they are written one by one instead. Without
// attributes the record is never opened.
bool DSRecord::createRecordWithAttributes(const std::optional<Dictionary>& attributes) {
  if (isOpen()) {
    log::line("Can not create an 'open' record");
    // With a node, an open record is refused here. Without one, the next check logs its own
    // message as well and refuses.
    if (mNode) return false;
  }
  if (!mNode) {
    log::line("Can not create record without node");
    return false;
  }
  const platform::DirectoryStatus status =
      directory().createRecord(mNode->dirNodeReference(), mRecordType, mRecordName);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return false;
  }
  if (attributes) {
    // The attribute writes below go through the handle, which creation does not provide.
    open();
    // As one change where the directory can: a record written once, not once per attribute.
    std::vector<platform::DirectoryService::AttributeValues> batch;
    bool convertible = true;
    for (const Dictionary::Entry& attribute : *attributes) {
      // This reference holds only until the next emplace_back, so it and the lambda that captures
      // it are used within this pass alone.
      platform::DirectoryService::AttributeValues& added = batch.emplace_back();
      added.type = attribute.key();
      const auto take = [&](const Value& value) {
        const std::optional<Data> bytes = bytesOf(value);
        // One unusable value rules out the batch for the whole record; the fallback then adds what
        // it can.
        if (!bytes) convertible = false;
        if (bytes) added.values.push_back(*bytes);
      };
      if (const Array* values = attribute.value().arrayValue()) {
        // An empty array adds the attribute without values, as a leading "" does.
        for (std::size_t index = 0; index < values->size(); ++index) {
          // An array of "", a, "", b gives the values a and b; an array with only "" gives none.
          if (!isEmptyString((*values)[index])) take((*values)[index]);
        }
      } else if (!isEmptyString(attribute.value()) && !attribute.value().isNull()) {
        take(attribute.value());
      }
    }
    // The flag is tested first, so a batch that lacks one of the caller's values is never sent.
    if (convertible && directory().addAttributes(mRecordReference, batch) == platform::kDirectoryNoError) {
      close();
      return true;
    }
    // Not as one change: attribute by attribute, each refusal logged as its own.
    for (const Dictionary::Entry& attribute : *attributes) {
      const std::string& type = attribute.key();
      if (const Array* values = attribute.value().arrayValue()) {
        // An empty array adds the attribute without values, as a leading "" does.
        const Value first = values->empty() || isEmptyString((*values)[0]) ? Value() : (*values)[0];
        // The first element decides how the attribute is created. For "" and a, it is added empty
        // and a follows as a further value; for a and b, it is added with a and b follows.
        addAttribute_value(type, first);
        for (std::size_t index = 1; index < values->size(); ++index) {
          if (!isEmptyString((*values)[index])) addValue_toAttributeType((*values)[index], type);
        }
      } else {
        addAttribute_value(type, isEmptyString(attribute.value()) ? Value() : attribute.value());
      }
    }
    // Closed on this path as on the batch path, so the caller must call open() before writing
    // more.
    close();
  }
  return true;
}

bool DSRecord::createRecordInNode_withAttributes(std::shared_ptr<DSNode> node,
                                                 const std::optional<Dictionary>& attributes) {
  // The node is replaced before the creation is tried, so it remains the record's node whatever
  // the result.
  mNode = std::move(node);
  return createRecordWithAttributes(attributes);
}

bool DSRecord::deleteRecord() {
  if (!isOpen()) {
    log::line("Can not delete closed record");
    return false;
  }
  const platform::DirectoryStatus status = directory().deleteRecord(mRecordReference);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return false;
  }
  // The handle went with the record, and clearing it keeps the destructor from closing it. After a
  // failed delete it is kept and the record stays open.
  mRecordReference = 0;
  return true;
}

}  // namespace ostrel
