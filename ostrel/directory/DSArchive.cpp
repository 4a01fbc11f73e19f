// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/DSArchive.h"

#include "ostrel/core/Log.h"

namespace ostrel {

namespace {

// Archives arrive from other processes: a name that is not one plain string must not turn into
// another name (a NUL byte would cut it short on its way through the C-string initializers).
const std::string* plainName(const Value& value) {
  const std::string* text = value.stringValue();
  if (text == nullptr || text->empty() || text->find('\0') != std::string::npos) return nullptr;
  return text;
}

}  // namespace

Value DSArchive::archiveNode(const DSNode& node) {
  return Value(node.nodeName());
}

std::shared_ptr<DSNode> DSArchive::unarchiveNode(const Value& archive) {
  const std::string* name = plainName(archive);
  if (name == nullptr) {
    OSTREL_LOG_MESSAGE("malformed DSNode archive");
    return nullptr;
  }
  std::shared_ptr<DSNode> node = DSNode::initWithNodeName(*name);
  node->open();
  return node;
}

Value DSArchive::archiveRecord(const DSRecord* record) {
  if (record == nullptr) return Value();
  const std::shared_ptr<DSNode> node = record->node();
  return Value(Array{Value(record->name()), Value(record->recordType()), node ? archiveNode(*node) : Value()});
}

std::shared_ptr<DSRecord> DSArchive::unarchiveRecord(const Value& archive) {
  const Array* parts = archive.arrayValue();
  const std::string* name = parts != nullptr && parts->size() == 3 ? plainName((*parts)[0]) : nullptr;
  const std::string* type = parts != nullptr && parts->size() == 3 ? plainName((*parts)[1]) : nullptr;
  if (name == nullptr || type == nullptr) {
    OSTREL_LOG_MESSAGE("malformed DSRecord archive");
    return nullptr;
  }
  std::shared_ptr<DSNode> node;
  if (!(*parts)[2].isNull()) {
    node = unarchiveNode((*parts)[2]);
    if (!node) return nullptr;
  }
  return DSRecord::initWithRecordName_type_node(name->c_str(), type->c_str(), std::move(node));
}

}  // namespace ostrel
