// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The directory's vocabulary: node names, record types, attribute types and authentication
// methods, under the names the directory interface gives them. Every layer that names a record
// type or an attribute takes it from here.

#include <string_view>

namespace ostrel::platform {

// Names the service gives meaning to.
inline constexpr std::string_view kDirectoryDefaultLocalNodeName = "/Local/Default";
inline constexpr std::string_view kDirectorySearchNodeName = "/Search";
// As the only record name: every record of the type.
inline constexpr std::string_view kDSRecordsAll = "dsRecordsAll";
// As the only attribute type to return: every attribute of the record (including the node
// location).
inline constexpr std::string_view kDSAttributesAll = "dsAttributesAll";
// Whether a listing by name (getRecordList) reads `name` as a pattern that stands for many records
// rather than as the name of one record. Only kDSRecordsAll is one. No record bears such a name,
// so a lookup of one account or group by it must find none.
[[nodiscard]] constexpr bool isRecordNamePattern(std::string_view name) noexcept {
  return name == kDSRecordsAll;
}

// The prefixes of record and attribute type names: a standard name or a native one.
inline constexpr std::string_view kDSStdRecordTypePrefix = "dsRecTypeStandard:";
inline constexpr std::string_view kDSNativeRecordTypePrefix = "dsRecTypeNative:";
inline constexpr std::string_view kDSStdAttrTypePrefix = "dsAttrTypeStandard:";
inline constexpr std::string_view kDSNativeAttrTypePrefix = "dsAttrTypeNative:";

inline constexpr std::string_view kDSStdRecordTypeUsers = "dsRecTypeStandard:Users";
inline constexpr std::string_view kDSStdRecordTypeGroups = "dsRecTypeStandard:Groups";

// Standard attribute types. kDS1Attr names an attribute read for one value, kDSNAttr one that may
// hold several.
inline constexpr std::string_view kDSNAttrRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr std::string_view kDS1AttrUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::string_view kDS1AttrPrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr std::string_view kDS1AttrGeneratedUID = "dsAttrTypeStandard:GeneratedUID";
inline constexpr std::string_view kDS1AttrRealName = "dsAttrTypeStandard:RealName";
inline constexpr std::string_view kDS1AttrUserShell = "dsAttrTypeStandard:UserShell";
inline constexpr std::string_view kDS1AttrNFSHomeDirectory = "dsAttrTypeStandard:NFSHomeDirectory";
inline constexpr std::string_view kDSNAttrHomeDirectory = "dsAttrTypeStandard:HomeDirectory";
inline constexpr std::string_view kDS1AttrAuthenticationHint = "dsAttrTypeStandard:AuthenticationHint";
inline constexpr std::string_view kDSNAttrAuthenticationAuthority = "dsAttrTypeStandard:AuthenticationAuthority";
inline constexpr std::string_view kDS1AttrPassword = "dsAttrTypeStandard:Password";
inline constexpr std::string_view kDS1AttrPicture = "dsAttrTypeStandard:Picture";
// The one attribute whose values are raw bytes rather than text.
inline constexpr std::string_view kDSNAttrUserCertificate = "dsAttrTypeStandard:UserCertificate";
inline constexpr std::string_view kDSNAttrJPEGPhoto = "dsAttrTypeStandard:JPEGPhoto";
inline constexpr std::string_view kDS1AttrCopyTimestamp = "dsAttrTypeStandard:CopyTimestamp";
inline constexpr std::string_view kDS1AttrBraskSettings = "dsAttrTypeStandard:BraskSettings";
inline constexpr std::string_view kDS1AttrBraskFlags = "dsAttrTypeStandard:BraskFlags";
inline constexpr std::string_view kDS1AttrRealUserID = "dsAttrTypeStandard:RealUserID";
inline constexpr std::string_view kDSNAttrOriginalHomeDirectory = "dsAttrTypeStandard:OriginalHomeDirectory";
inline constexpr std::string_view kDS1AttrOriginalNFSHomeDirectory = "dsAttrTypeStandard:OriginalNFSHomeDirectory";
inline constexpr std::string_view kDSNAttrGroupMembership = "dsAttrTypeStandard:GroupMembership";
inline constexpr std::string_view kDSNAttrGroupMembers = "dsAttrTypeStandard:GroupMembers";
inline constexpr std::string_view kDSNAttrNestedGroups = "dsAttrTypeStandard:NestedGroups";

// Native attribute types of the local directory's account records.
inline constexpr std::string_view kDSNativeAttrExternal = "dsAttrTypeNative:external";
inline constexpr std::string_view kDSNativeAttrGuest = "dsAttrTypeNative:_guest";
inline constexpr std::string_view kDSNativeAttrLinkedIdentity = "dsAttrTypeNative:LinkedIdentity";
inline constexpr std::string_view kDSNativeAttrShadowPasswd = "dsAttrTypeNative:_shadow_passwd";
inline constexpr std::string_view kDSNativeAttrNAPrivs = "dsAttrTypeNative:naprivs";
// The markers of what an account may change itself: each holds the account's own short name.
inline constexpr std::string_view kDSNativeAttrWritersPasswd = "dsAttrTypeNative:_writers_passwd";
inline constexpr std::string_view kDSNativeAttrWritersHint = "dsAttrTypeNative:_writers_hint";
inline constexpr std::string_view kDSNativeAttrWritersRealName = "dsAttrTypeNative:_writers_realname";
inline constexpr std::string_view kDSNativeAttrWritersPicture = "dsAttrTypeNative:_writers_picture";
inline constexpr std::string_view kDSNativeAttrWritersJPEGPhoto = "dsAttrTypeNative:_writers_jpegphoto";
inline constexpr std::string_view kDSNativeAttrWritersLinkedIdentity = "dsAttrTypeNative:_writers_LinkedIdentity";
inline constexpr std::string_view kDSNativeAttrWritersUserCertificate = "dsAttrTypeNative:_writers_UserCertificate";

// Answered by every node, for every record, when a listing or search asks for it: the name of the
// node that holds the record.
inline constexpr std::string_view kDSNAttrMetaNodeLocation = "dsAttrTypeStandard:CorvelMetaNodeLocation";
// Node information attribute types (getNodeInfo).
inline constexpr std::string_view kDSNAttrNodePath = "dsAttrTypeStandard:NodePath";
inline constexpr std::string_view kDS1AttrSearchPath = "dsAttrTypeStandard:SearchPath";
// The record type of the single record entry that getNodeInfo puts in its buffer.
inline constexpr std::string_view kDSNodeInfoRecordType = "dsRecTypeNative:NodeInfo";

// Node authentication methods.
inline constexpr std::string_view kDSStdAuthNodeNativeClearTextOK =
    "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText";
inline constexpr std::string_view kDSStdAuthNodeNativeNoClearText =
    "dsAuthMethodStandard:dsAuthNodeNativeCannotUseClearText";
inline constexpr std::string_view kDSStdAuthChangePasswd = "dsAuthMethodStandard:dsAuthChangePasswd";
inline constexpr std::string_view kDSStdAuthSetPasswdAsRoot = "dsAuthMethodStandard:dsAuthSetPasswdAsRoot";
inline constexpr std::string_view kDSStdAuthWriteSecureHash = "dsAuthMethodStandard:dsAuthWriteSecureHash";
inline constexpr std::string_view kDSStdAuthReadSecureHash = "dsAuthMethodStandard:dsAuthReadSecureHash";
inline constexpr std::string_view kDSStdAuthWithAuthorizationRef = "dsAuthMethodStandard:dsAuthWithAuthorizationRef";
inline constexpr std::string_view kDSStdAuthSetShadowHashWindows = "dsAuthMethodStandard:dsAuthSetShadowHashWindows";
inline constexpr std::string_view kDSStdAuthSetShadowHashSecure = "dsAuthMethodStandard:dsAuthSetShadowHashSecure";

}  // namespace ostrel::platform
