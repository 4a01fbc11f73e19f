// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One record of a directory node, named by its record type and record name. Reads search the node
// by name each time, so they work whether the record is open or not; writes act on the open
// record. A record without a node exists only in memory; its directory calls still reach the
// service, with node handle 0, and fail there (logged).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/DSNode.h"

namespace ostrel {

class OSTREL_EXPORT DSRecord {
 public:
  // A closed record named `recordName` of type `recordType` (zero-terminated UTF-8) in `node`
  // (may be null); nullptr when the name or the type is null.
  [[nodiscard]] static std::shared_ptr<DSRecord> initWithRecordName_type_node(const char* recordName,
                                                                              const char* recordType,
                                                                              std::shared_ptr<DSNode> node);
  // The same, without a node.
  [[nodiscard]] static std::shared_ptr<DSRecord> initWithRecordName_type(const char* recordName,
                                                                         const char* recordType);
  // A closed record with the name, type and node of `record`; nullptr for a null record.
  [[nodiscard]] static std::shared_ptr<DSRecord> initWithRecord(const std::shared_ptr<DSRecord>& record);

  // Closes the record (a failure is logged).
  virtual ~DSRecord();
  DSRecord(const DSRecord&) = delete;
  DSRecord& operator=(const DSRecord&) = delete;

  [[nodiscard]] const std::string& name() const noexcept;
  // The record's type ("dsRecTypeStandard:Users").
  [[nodiscard]] const std::string& recordType() const noexcept;
  // The node that holds the record, or null.
  [[nodiscard]] std::shared_ptr<DSNode> node() const;
  [[nodiscard]] bool isOpen() const noexcept;
  // "<Class: address>", then a line "recordName=<name>" and a line "recordType=<type>".
  [[nodiscard]] std::string description() const;

  // Opens the record in its node when it is not open; returns whether it is open afterwards. A
  // failure is logged.
  bool open();
  // Closes an open record (a failure is logged); the handle is 0 afterwards in every case.
  void close();

  // The record dictionary of this record with the attribute types `attributeTypes` (strings, at
  // least one), or nullopt when the record is not found, the search fails (logged), or the list
  // holds no string or something other than strings (logged).
  [[nodiscard]] std::optional<Dictionary> attributesForTypes(const Array& attributeTypes);
  // The values of one attribute: value entries with `fullInfo`, bare values without. nullopt when
  // the record or the attribute is not found.
  [[nodiscard]] std::optional<Array> attributeForType_fullInfo(const std::string& attributeType, bool fullInfo);

  // Writers of the open record. Each returns YES when the service reported success; a failure is
  // logged. Values are strings (sent as UTF-8) or data (sent as bytes); anything else is refused
  // with "uknown data class" before anything is sent.
  // Adds an attribute with `value` as its first value, or with no value for a null value.
  bool addAttribute_value(const std::string& attributeType, const Value& value);
  // Adds a value to an attribute; a null value is refused ("value can not be NULL").
  bool addValue_toAttributeType(const Value& value, const std::string& attributeType);
  // Replaces the value that has `valueID`; a null value or attribute type is refused.
  bool setValue_withValueID_forAttributeType(const Value& value, std::uint32_t valueID,
                                             const std::optional<std::string>& attributeType);
  // Removes an attribute with all its values.
  bool removeAttribute(const std::string& attributeType);
  // Removes the value that has `valueID`.
  bool removeValueID_fromAttributeType(std::uint32_t valueID, const std::string& attributeType);
  // Removes, by value ID, every value of the attribute equal to `value`. Always YES.
  bool removeValue_fromAttributeType(const Value& value, const std::string& attributeType);
  // Renames the open record; the name changes only on success. Virtual so that a subclass that
  // announces renames does so also through a DSRecord reference.
  virtual bool setRecordNameTo(const std::string& newName);

  // createRecordWithAttributes with no attributes.
  bool createRecord();
  // Creates the record in its node, then (with attributes) opens it, adds each attribute in the
  // dictionary's order and closes it. An attribute's value is a single string or data ("" adds
  // the attribute without a value) or an array whose "" elements are skipped (a leading "" adds
  // the attribute without a value). The result reflects the creation only. NO (logged) for an open
  // record or a record without a node.
  bool createRecordWithAttributes(const std::optional<Dictionary>& attributes);
  // Moves the record to `node`, then createRecordWithAttributes.
  bool createRecordInNode_withAttributes(std::shared_ptr<DSNode> node, const std::optional<Dictionary>& attributes);
  // Deletes the open record; on success the record is closed. NO (logged) for a closed record.
  bool deleteRecord();

  // The record's unique identifier; none for a plain record.
  [[nodiscard]] virtual std::optional<std::string> generatedUID();

 protected:
  DSRecord(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node);

  // The class name that description() shows.
  [[nodiscard]] virtual std::string _className() const;

  // DSRecordPrivate group (DSRecordPrivate.cpp).

  // Sets a single-valued attribute: replaces its first value by ID, or adds the attribute when it
  // has no value. Opens the record for the write and closes it afterwards, even if it was open.
  bool _setValue_forKey(const Value& value, const std::string& attributeType);
  // After a successful delete: drops the node and the handle, leaving an in-memory record.
  void _cleanUpDeletedRecord();
  // Replaces the record name the object goes by, without touching the directory (a subclass that
  // stages renames gives a new record its staged name, or keeps a failed rename's name).
  void _setRecordName(const std::string& recordName);

 private:
  // The node handle the record's calls go to: 0 without a node.
  [[nodiscard]] std::uint32_t _nodeReference() const noexcept;

  std::uint32_t mRecordReference = 0;
  std::string mRecordName;
  std::string mRecordType;
  std::shared_ptr<DSNode> mNode;
};

}  // namespace ostrel
