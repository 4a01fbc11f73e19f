#pragma once

// The attribute types a User caches and the sets of them its queries ask for. Internal to the
// account sources and to the benchmarks that measure those queries.

#include <array>
#include <string_view>

#include "ostrel/core/Value.h"

namespace ostrel::user_attributes {

inline constexpr std::string_view kRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr std::string_view kMetaNodeLocation = "dsAttrTypeStandard:CorvelMetaNodeLocation";
inline constexpr std::string_view kUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::string_view kPrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr std::string_view kRealName = "dsAttrTypeStandard:RealName";
inline constexpr std::string_view kUserShell = "dsAttrTypeStandard:UserShell";
inline constexpr std::string_view kNFSHomeDirectory = "dsAttrTypeStandard:NFSHomeDirectory";
inline constexpr std::string_view kHomeDirectory = "dsAttrTypeStandard:HomeDirectory";
inline constexpr std::string_view kAuthenticationHint = "dsAttrTypeStandard:AuthenticationHint";
inline constexpr std::string_view kAuthenticationAuthority = "dsAttrTypeStandard:AuthenticationAuthority";
inline constexpr std::string_view kPassword = "dsAttrTypeStandard:Password";
inline constexpr std::string_view kGeneratedUID = "dsAttrTypeStandard:GeneratedUID";
inline constexpr std::string_view kPicture = "dsAttrTypeStandard:Picture";
inline constexpr std::string_view kJPEGPhoto = "dsAttrTypeStandard:JPEGPhoto";
inline constexpr std::string_view kCopyTimestamp = "dsAttrTypeStandard:CopyTimestamp";
inline constexpr std::string_view kBraskSettings = "dsAttrTypeStandard:BraskSettings";
inline constexpr std::string_view kExternal = "dsAttrTypeNative:external";
inline constexpr std::string_view kGuest = "dsAttrTypeNative:_guest";
inline constexpr std::string_view kLinkedIdentity = "dsAttrTypeNative:LinkedIdentity";
inline constexpr std::string_view kWritersPasswd = "dsAttrTypeNative:_writers_passwd";
inline constexpr std::string_view kWritersHint = "dsAttrTypeNative:_writers_hint";
inline constexpr std::string_view kWritersRealName = "dsAttrTypeNative:_writers_realname";
inline constexpr std::string_view kWritersPicture = "dsAttrTypeNative:_writers_picture";
inline constexpr std::string_view kWritersJPEGPhoto = "dsAttrTypeNative:_writers_jpegphoto";
inline constexpr std::string_view kWritersLinkedIdentity = "dsAttrTypeNative:_writers_LinkedIdentity";
inline constexpr std::string_view kWritersUserCertificate = "dsAttrTypeNative:_writers_UserCertificate";
inline constexpr std::string_view kShadowPasswd = "dsAttrTypeNative:_shadow_passwd";
inline constexpr std::string_view kNAPrivs = "dsAttrTypeNative:naprivs";
inline constexpr std::string_view kRealUserID = "dsAttrTypeStandard:RealUserID";
inline constexpr std::string_view kOriginalHomeDirectory = "dsAttrTypeStandard:OriginalHomeDirectory";
inline constexpr std::string_view kOriginalNFSHomeDirectory = "dsAttrTypeStandard:OriginalNFSHomeDirectory";

// The standard set of an account without a node or in a local-directory node; kGuest follows it
// when the account has a node.
inline constexpr std::array kFullStandardSet{
    kUniqueID,
    kPrimaryGroupID,
    kUserShell,
    kAuthenticationHint,
    kWritersLinkedIdentity,
    kWritersUserCertificate,
    kWritersRealName,
    kWritersHint,
    kWritersPasswd,
    kShadowPasswd,
    kNFSHomeDirectory,
    kRealName,
    kGeneratedUID,
    kPicture,
    kJPEGPhoto,
    kWritersPicture,
    kWritersJPEGPhoto,
    kAuthenticationAuthority,
    kPassword,
    kBraskSettings,
    kCopyTimestamp,
    kExternal,
    kHomeDirectory,
    kLinkedIdentity,
};

// The standard set of an account in any other node: no shell, password field or markers.
inline constexpr std::array kShortStandardSet{
    kUniqueID,      kPrimaryGroupID, kAuthenticationHint,      kNFSHomeDirectory, kGeneratedUID,  kRealName,
    kPicture,       kJPEGPhoto,      kAuthenticationAuthority, kLinkedIdentity,   kCopyTimestamp, kExternal,
    kBraskSettings, kGuest,          kHomeDirectory,
};

// What a lookup by name asks for.
inline constexpr std::array kLookupSet{
    kMetaNodeLocation,
    kRecordName,
    kUniqueID,
    kRealName,
    kPrimaryGroupID,
    kAuthenticationHint,
    kNFSHomeDirectory,
    kPicture,
    kJPEGPhoto,
    kAuthenticationAuthority,
    kCopyTimestamp,
    kExternal,
    kPassword,
    kWritersLinkedIdentity,
    kWritersUserCertificate,
    kWritersRealName,
    kWritersHint,
    kWritersPicture,
    kWritersJPEGPhoto,
    kGuest,
    kGeneratedUID,
    kHomeDirectory,
    kLinkedIdentity,
};

// What the listing of the local accounts asks for.
inline constexpr std::array kListingSet{
    kRecordName,
    kUniqueID,
    kRealName,
    kPrimaryGroupID,
    kAuthenticationHint,
    kNFSHomeDirectory,
    kPicture,
    kJPEGPhoto,
    kAuthenticationAuthority,
    kCopyTimestamp,
    kExternal,
    kPassword,
    kUserShell,
    kGeneratedUID,
    kWritersLinkedIdentity,
    kWritersUserCertificate,
    kWritersRealName,
    kWritersPicture,
    kWritersJPEGPhoto,
    kGuest,
    kBraskSettings,
    kHomeDirectory,
    kLinkedIdentity,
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
