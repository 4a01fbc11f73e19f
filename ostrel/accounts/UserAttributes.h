// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The sets of attribute types a User's queries ask for and caches, built from the directory's
// names. Internal to the account sources and to the benchmarks that measure those queries.

#include <array>
#include <string_view>

#include "ostrel/core/Value.h"
#include "ostrel/platform/DirectoryConstants.h"

namespace ostrel::user_attributes {

// The standard set of an account without a node or in a local-directory node; kDSNativeAttrGuest
// follows it when the account has a node.
inline constexpr std::array kFullStandardSet{
    platform::kDS1AttrUniqueID,
    platform::kDS1AttrPrimaryGroupID,
    platform::kDS1AttrUserShell,
    platform::kDS1AttrAuthenticationHint,
    platform::kDSNativeAttrWritersLinkedIdentity,
    platform::kDSNativeAttrWritersUserCertificate,
    platform::kDSNativeAttrWritersRealName,
    platform::kDSNativeAttrWritersHint,
    platform::kDSNativeAttrWritersPasswd,
    platform::kDSNativeAttrShadowPasswd,
    platform::kDS1AttrNFSHomeDirectory,
    platform::kDS1AttrRealName,
    platform::kDS1AttrGeneratedUID,
    platform::kDS1AttrPicture,
    platform::kDSNAttrJPEGPhoto,
    platform::kDSNativeAttrWritersPicture,
    platform::kDSNativeAttrWritersJPEGPhoto,
    platform::kDSNAttrAuthenticationAuthority,
    platform::kDS1AttrPassword,
    platform::kDS1AttrBraskSettings,
    platform::kDS1AttrCopyTimestamp,
    platform::kDSNativeAttrExternal,
    platform::kDSNAttrHomeDirectory,
    platform::kDSNativeAttrLinkedIdentity,
};

// The standard set of an account in any other node: no shell, password field or markers.
inline constexpr std::array kShortStandardSet{
    platform::kDS1AttrUniqueID,
    platform::kDS1AttrPrimaryGroupID,
    platform::kDS1AttrAuthenticationHint,
    platform::kDS1AttrNFSHomeDirectory,
    platform::kDS1AttrGeneratedUID,
    platform::kDS1AttrRealName,
    platform::kDS1AttrPicture,
    platform::kDSNAttrJPEGPhoto,
    platform::kDSNAttrAuthenticationAuthority,
    platform::kDSNativeAttrLinkedIdentity,
    platform::kDS1AttrCopyTimestamp,
    platform::kDSNativeAttrExternal,
    platform::kDS1AttrBraskSettings,
    platform::kDSNativeAttrGuest,
    platform::kDSNAttrHomeDirectory,
};

// What a lookup by name asks for.
inline constexpr std::array kLookupSet{
    platform::kDSNAttrMetaNodeLocation,
    platform::kDSNAttrRecordName,
    platform::kDS1AttrUniqueID,
    platform::kDS1AttrRealName,
    platform::kDS1AttrPrimaryGroupID,
    platform::kDS1AttrAuthenticationHint,
    platform::kDS1AttrNFSHomeDirectory,
    platform::kDS1AttrPicture,
    platform::kDSNAttrJPEGPhoto,
    platform::kDSNAttrAuthenticationAuthority,
    platform::kDS1AttrCopyTimestamp,
    platform::kDSNativeAttrExternal,
    platform::kDS1AttrPassword,
    platform::kDSNativeAttrWritersLinkedIdentity,
    platform::kDSNativeAttrWritersUserCertificate,
    platform::kDSNativeAttrWritersRealName,
    platform::kDSNativeAttrWritersHint,
    platform::kDSNativeAttrWritersPicture,
    platform::kDSNativeAttrWritersJPEGPhoto,
    platform::kDSNativeAttrGuest,
    platform::kDS1AttrGeneratedUID,
    platform::kDSNAttrHomeDirectory,
    platform::kDSNativeAttrLinkedIdentity,
};

// What the listing of the local accounts asks for.
inline constexpr std::array kListingSet{
    platform::kDSNAttrRecordName,
    platform::kDS1AttrUniqueID,
    platform::kDS1AttrRealName,
    platform::kDS1AttrPrimaryGroupID,
    platform::kDS1AttrAuthenticationHint,
    platform::kDS1AttrNFSHomeDirectory,
    platform::kDS1AttrPicture,
    platform::kDSNAttrJPEGPhoto,
    platform::kDSNAttrAuthenticationAuthority,
    platform::kDS1AttrCopyTimestamp,
    platform::kDSNativeAttrExternal,
    platform::kDS1AttrPassword,
    platform::kDS1AttrUserShell,
    platform::kDS1AttrGeneratedUID,
    platform::kDSNativeAttrWritersLinkedIdentity,
    platform::kDSNativeAttrWritersUserCertificate,
    platform::kDSNativeAttrWritersRealName,
    platform::kDSNativeAttrWritersPicture,
    platform::kDSNativeAttrWritersJPEGPhoto,
    platform::kDSNativeAttrGuest,
    platform::kDS1AttrBraskSettings,
    platform::kDSNAttrHomeDirectory,
    platform::kDSNativeAttrLinkedIdentity,
};

static_assert(kFullStandardSet.size() == 24 && kShortStandardSet.size() == 15 && kLookupSet.size() == 23 &&
              kListingSet.size() == 23);

// A set as an array of strings, as the record and lookup operations take it.
template <std::size_t N>
Array arrayOf(const std::array<std::string_view, N>& types) {
  Array result;
  result.reserve(N);
  for (std::string_view type : types) result.push_back(Value(type));
  return result;
}

}  // namespace ostrel::user_attributes
