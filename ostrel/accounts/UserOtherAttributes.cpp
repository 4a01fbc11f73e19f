// SPDX-License-Identifier: LGPL-2.1-or-later
// The guest mark, the linked identity and the text description of User.

#define OSTREL_LOG_UNIT "User"

#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/IdentityService.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// Whether `text` has the form of a UUID (8-4-4-4-12 hexadecimal digits), as a UUID parser takes it.
bool isUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void User::setGuestUser(bool guest) {
  // A false mark that still said "true" would leave the account a guest for every reader.
  _setCachedObject_forKey(guest ? Value("true") : Value(), std::string(platform::kDSNativeAttrGuest));
}

std::optional<std::string> User::linkedIdentityName() {
  const std::optional<Value> first = _cachedFirstObjectForKey(std::string(platform::kDSNativeAttrLinkedIdentity));
  if (!first) return std::nullopt;
  Data bytes;
  if (const std::string* text = first->stringValue()) {
    bytes.assign(text->begin(), text->end());
  } else if (const Data* data = first->dataValue()) {
    bytes = *data;
  } else {
    return std::nullopt;
  }
  return platform::services().identity->linkedIdentityName(bytes);
}

void User::setLinkedIdentityName_authorization(const std::string& name,
                                               const std::shared_ptr<platform::Authorization>& authorization) {
  const std::optional<std::string> uuid = generatedUID();
  if (!uuid || !isUUIDText(*uuid)) return;
  const std::optional<std::vector<platform::Identity>> found =
      platform::services().identity->findIdentitiesByUUID(*uuid);
  if (!found || found->empty()) return;
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) return;
  // A node object of its own carries the authorization's session, so the shared node's session is
  // left as the caller had it.
  std::shared_ptr<DSNode> writer = recordNode;
  if (authorization) {
    std::shared_ptr<DSNode> own = DSNode::nodeWithName(recordNode->nodeName());
    if (own && own->open() && own->authenticateNodeWithAuthorization(authorization)) writer = own;
  }
  const std::shared_ptr<DSRecord> record =
      DSRecord::initWithRecordName_type_node(DSRecord::name().c_str(), recordType().c_str(), writer);
  const std::string type(platform::kDSNativeAttrLinkedIdentity);
  if (record && record->open()) {
    // The identity data is kept as the name's text: no identity authority gives it another form
    // here. The write's outcome shows in the re-read below.
    if (name.empty()) {
      record->removeAttribute(type);
    } else {
      if (record->attributeForType_fullInfo(type, false)) record->removeAttribute(type);
      record->addAttribute_value(type, Value(name));
    }
    record->close();
  }
  _recacheAttribute(type);
}

void User::updatePublicFolderAliasInDovra() {
  log::line("updatePublicFolderAliasInDovra is obsolete");
}

std::string User::description() const {
  return DSRecord::description() + "\n" + Value(mCache).description();
}

}  // namespace ostrel
