#pragma once

// The attribute types the listing of all local accounts asks for, shared by the directory
// benchmarks so that the store and DSNode figures measure the same work.

#include <string>
#include <vector>

namespace ostrel::bench {

inline const std::vector<std::string> kListingSet{
    "dsAttrTypeStandard:RecordName",
    "dsAttrTypeStandard:UniqueID",
    "dsAttrTypeStandard:RealName",
    "dsAttrTypeStandard:PrimaryGroupID",
    "dsAttrTypeStandard:AuthenticationHint",
    "dsAttrTypeStandard:NFSHomeDirectory",
    "dsAttrTypeStandard:Picture",
    "dsAttrTypeStandard:JPEGPhoto",
    "dsAttrTypeStandard:AuthenticationAuthority",
    "dsAttrTypeStandard:CopyTimestamp",
    "dsAttrTypeNative:external",
    "dsAttrTypeStandard:Password",
    "dsAttrTypeStandard:UserShell",
    "dsAttrTypeStandard:GeneratedUID",
    "dsAttrTypeNative:_writers_LinkedIdentity",
    "dsAttrTypeNative:_writers_UserCertificate",
    "dsAttrTypeNative:_writers_realname",
    "dsAttrTypeNative:_writers_picture",
    "dsAttrTypeNative:_writers_jpegphoto",
    "dsAttrTypeNative:_guest",
    "dsAttrTypeStandard:BraskSettings",
    "dsAttrTypeStandard:HomeDirectory",
    "dsAttrTypeNative:LinkedIdentity",
};

}  // namespace ostrel::bench
