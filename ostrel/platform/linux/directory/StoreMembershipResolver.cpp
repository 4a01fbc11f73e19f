// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/StoreMembershipResolver.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/GroupMembership.h"

namespace ostrel::platform::native {

namespace {

// Answers group membership questions from the local node's record store and reports failures as
// errno values. UUID text is read by parseUUID and written by uuidText. groupUUIDForName reads one
// group by its name, while checkMembership scans the records for the UUIDs of group and user and
// leaves the verdict to isMemberOfGroup. Both open the store anew, so nothing is shared between
// calls, and the output arguments are written only on success.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<MembershipUUID> parseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  MembershipUUID uuid{};
  std::size_t byte = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
      continue;
    }
    // The digit groups between the dashes have even lengths (8, 4, 4, 4, 12), so a pair never
    // straddles a dash and at + 1 stays inside the text. The 32 digits fill exactly 16 bytes.
    const int high = hexDigit(text[at]);
    const int low = hexDigit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return uuid;
}

std::string uuidText(const MembershipUUID& uuid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0xF];
  }
  return text;
}

// The record of `type` whose GeneratedUID is `uuid`. ENOENT when none has it, EIO when the
// store cannot be listed.
int findByUUID(DirectoryStore& store, std::string_view type, const MembershipUUID& uuid, StoredRecord* found) {
  std::vector<std::string> files;
  if (store.listRecordFiles(type, &files) != kDirectoryNoError) return EIO;
  for (const std::string& file : files) {
    StoredRecord record;
    // A record that cannot be read is passed over, so one bad file does not hide the others.
    if (store.readRecordFile(type, file, &record) != kDirectoryNoError) continue;
    const std::optional<std::string> text = record.firstText(kDS1AttrGeneratedUID);
    if (!text) continue;
    // Comparing the parsed bytes makes the letter case of the stored text irrelevant.
    if (const std::optional<MembershipUUID> parsed = parseUUID(*text); parsed && *parsed == uuid) {
      *found = std::move(record);
      return 0;
    }
  }
  return ENOENT;
}

}  // namespace

int StoreMembershipResolver::uuidFromString(const std::string& text, MembershipUUID* uuid) {
  const std::optional<MembershipUUID> parsed = parseUUID(text);
  if (!parsed) return EINVAL;
  *uuid = *parsed;
  return 0;
}

int StoreMembershipResolver::groupUUIDForName(const std::string& name, MembershipUUID* uuid) {
  const std::unique_ptr<DirectoryStore> store = localNodeStore(systemRoot());
  StoredRecord group;
  const DirectoryStatus status = store->readRecord(kDSStdRecordTypeGroups, name, &group);
  if (status == kDirectoryRecordNotFound) return ENOENT;
  if (status != kDirectoryNoError) return EIO;
  const std::optional<std::string> text = group.firstText(kDS1AttrGeneratedUID);
  const std::optional<MembershipUUID> parsed = text ? parseUUID(*text) : std::nullopt;
  // A group whose GeneratedUID is absent or malformed is reported like a group that does not
  // exist.
  if (!parsed) return ENOENT;
  *uuid = *parsed;
  return 0;
}

int StoreMembershipResolver::checkMembership(const MembershipUUID& user, const MembershipUUID& group, bool* isMember) {
  const std::unique_ptr<DirectoryStore> store = localNodeStore(systemRoot());
  StoredRecord groupRecord;
  if (const int status = findByUUID(*store, kDSStdRecordTypeGroups, group, &groupRecord); status != 0) return status;
  MemberIdentity member;
  member.uuid = uuidText(user);
  StoredRecord userRecord;
  // A user without a record is no error: the group may still list the UUID, so the check goes on
  // with no names.
  if (const int status = findByUUID(*store, kDSStdRecordTypeUsers, user, &userRecord); status == 0) {
    member.names.push_back(userRecord.name());
  } else if (status != ENOENT) {
    return status;
  }
  *isMember = isMemberOfGroup(*store, groupRecord, member);
  return 0;
}

}  // namespace ostrel::platform::native
