// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Reading record files without a property-list tree. A file in the form the store writes (the
// standard header, one value per element, no comments, no CDATA, no carriage returns in text) is
// read in one pass straight into views of its text; anything else goes to the general
// property-list reader. The direct pass gives up on whatever it is not certain of, so both ways
// accept the same files, refuse the same files, and give the same record and the same error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"

namespace ostrel::platform::native {

// A value of a record read by RecordFileReader: its bytes, valid until the reader is used again.
struct RecordValueView {
  std::string_view bytes;
  AttributeValueID id = 0;
};

// An attribute of a record read by RecordFileReader, valid until the reader is used again.
struct RecordAttributeView {
  std::string_view type;
  std::span<const RecordValueView> values;
};

// Reads one record file at a time; its buffers are kept from one file to the next, so a listing
// that reuses one reader allocates little per record. Thread-compatible.
class RecordFileReader {
 public:
  RecordFileReader() = default;
  // Not copied or moved: the views point into the reader's own buffers.
  RecordFileReader(const RecordFileReader&) = delete;
  RecordFileReader& operator=(const RecordFileReader&) = delete;

  // The buffer parse() reads: fill it with a file's contents first.
  [[nodiscard]] std::string& contents() noexcept { return contents_; }

  // Parses contents(). False with `*error` set (when given) as parseRecordFile sets it.
  [[nodiscard]] bool parse(std::string* error);
  // Copies `text` into contents() and parses it.
  [[nodiscard]] bool parse(std::string_view text, std::string* error);

  // Shows a record made in memory (a record of the account files) through the same views.
  void show(StoredRecord record);

  // The parsed record (after a successful parse).
  [[nodiscard]] std::string_view recordType() const noexcept { return recordType_; }
  [[nodiscard]] AttributeValueID nextValueID() const noexcept { return nextValueID_; }
  // The attributes, sorted by type.
  [[nodiscard]] std::span<const RecordAttributeView> attributes() const noexcept { return attributes_; }
  // The attribute of a type, or null.
  [[nodiscard]] const RecordAttributeView* find(std::string_view type) const noexcept;
  // The first value of dsAttrTypeStandard:RecordName ("" when missing).
  [[nodiscard]] std::string_view name() const noexcept;
  // A copy of the parsed record.
  [[nodiscard]] StoredRecord toStoredRecord() const;
  // Whether the last successful parse was the direct pass (false: the general reader's).
  [[nodiscard]] bool readDirectly() const noexcept { return direct_; }
  // Forgets the record and frees buffers that a large record grew past what ordinary records
  // need, so a reader kept for long holds little.
  void trim() noexcept;

 private:
  struct PendingAttribute {
    std::string_view type;
    std::uint32_t first;
    std::uint32_t count;
  };
  friend class RecordFileParser;

  bool parseDirectly();
  void viewFallback();

  std::string contents_;
  std::vector<char> decoded_;  // values whose text differs from their bytes (references, base64)
  std::vector<RecordValueView> values_;
  std::vector<AttributeValueID> ids_;
  std::vector<PendingAttribute> pendingAttributes_;
  std::vector<PendingAttribute> pendingIDs_;
  std::vector<RecordAttributeView> attributes_;
  std::string_view recordType_;
  AttributeValueID nextValueID_ = 1;
  bool direct_ = false;
  StoredRecord fallback_;  // the general reader's record, which the views then show
};

}  // namespace ostrel::platform::native
