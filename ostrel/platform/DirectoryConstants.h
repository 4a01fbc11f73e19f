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
inline constexpr std::string_view kDSStdRecordTypeUsers = "dsRecTypeStandard:Users";
inline constexpr std::string_view kDSStdRecordTypeGroups = "dsRecTypeStandard:Groups";
inline constexpr std::string_view kDSNAttrRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr std::string_view kDS1AttrUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::string_view kDS1AttrPrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr std::string_view kDS1AttrGeneratedUID = "dsAttrTypeStandard:GeneratedUID";
inline constexpr std::string_view kDSNAttrGroupMembership = "dsAttrTypeStandard:GroupMembership";
inline constexpr std::string_view kDSNAttrGroupMembers = "dsAttrTypeStandard:GroupMembers";
inline constexpr std::string_view kDSNAttrNestedGroups = "dsAttrTypeStandard:NestedGroups";
inline constexpr std::string_view kDSNAttrAuthenticationAuthority = "dsAttrTypeStandard:AuthenticationAuthority";
inline constexpr std::string_view kDS1AttrPassword = "dsAttrTypeStandard:Password";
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
