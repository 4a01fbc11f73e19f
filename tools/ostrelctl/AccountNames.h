// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Finding the account or group that a name given on the command line names, and only that one:
// the directory takes "dsRecordsAll" as every record and answers a name in any letter case, so a
// name is refused when it is that wildcard or when the record found under it bears another name.

#include <memory>
#include <string>
#include <string_view>

namespace ostrel {
class Group;
class User;
}  // namespace ostrel

namespace ostrelctl {

// Whether `name` may be sent to the directory as the name of one record: not "dsRecordsAll".
[[nodiscard]] bool isSingleRecordName(std::string_view name);

// The local account named `name`, or nullptr when there is none, the name is refused, or the
// record found bears another name.
[[nodiscard]] std::shared_ptr<ostrel::User> findNamedUser(const std::string& name);
// The local group named `name`, as findNamedUser.
[[nodiscard]] std::shared_ptr<ostrel::Group> findNamedGroup(const std::string& name);

}  // namespace ostrelctl
