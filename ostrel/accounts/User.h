// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One user account: a directory record of type "dsRecTypeStandard:Users" with an attribute cache
// in front of it. Getters answer from the cache and fill it from the directory on first need (at
// most two directory queries for all ordinary reads); plain setters only stage a change in the
// cache, and nothing reaches the directory until the commit. A User without a node is a new
// account that does not exist in the directory yet.
//
// Cache entries come in three forms: a single value entry (a dictionary with "attributeValue"
// and, for a value read from the directory, "attributeValueID"); a list of value entries (the
// directory returned zero or two or more values, or a caller staged a whole list); or an empty
// dictionary (looked up and absent, or a staged removal). An attribute type without an entry has
// not been looked up yet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/DSRecord.h"
#include "ostrel/platform/Authorization.h"

namespace ostrel {

class Group;

// The account notifications, posted to all login sessions with the payload {"uid", "name",
// "generatedUID"}.
inline constexpr std::string_view kUserWasAddedNotification = "com.corvel.UserWasAddedNotification";
inline constexpr std::string_view kUserNameDidChangeNotification = "com.corvel.UserNameDidChangeNotification";
inline constexpr std::string_view kFullUserNameDidChangeNotification = "com.corvel.FullUserNameDidChangeNotification";
inline constexpr std::string_view kUserHintDidChangeNotification = "com.corvel.UserHintDidChangeNotification";
inline constexpr std::string_view kUserPictureDidChangeNotification = "com.corvel.UserPictureDidChangeNotification";
inline constexpr std::string_view kUserUIDDidChangeNotification = "com.corvel.UserUIDDidChangeNotification";
inline constexpr std::string_view kUserPasswordDidChangeNotification = "com.corvel.UserPasswordDidChangeNotification";
inline constexpr std::string_view kUserWasRemovedNotification = "com.corvel.UserWasRemovedNotification";
inline constexpr std::string_view kUserWasEnabledNotification = "com.corvel.UserWasEnabledNotification";
inline constexpr std::string_view kUserWasDisabledNotification = "com.corvel.UserWasDisabledNotification";
inline constexpr std::string_view kUserHomeDirCreatedNotification = "com.corvel.UserHomeDirCreatedNotification";
inline constexpr std::string_view kUserParentalControlsDidChange = "com.corvel.UserParentalControlsDidChange";

class OSTREL_EXPORT User : public DSRecord {
 public:
  // ---- Lookup (User.cpp) ----

  // The first account named `name` (without regard to case) in the default local node, or with
  // `searchParent` in the search node; nullptr when none is found or the query fails. The
  // account is cached from the lookup set of attributes.
  [[nodiscard]] static std::shared_ptr<User> findUserByName_searchParent(const std::string& name, bool searchParent);
  // Exactly findUserByName_searchParent with the same string: the text is sent as a record name.
  [[nodiscard]] static std::shared_ptr<User> findUserByFullName_searchParent(const std::string& name,
                                                                             bool searchParent);
  // The first account whose "dsAttrTypeStandard:UniqueID" is `userID`, or nullptr. Only the ID
  // is cached from the query; the rest comes with the first cache fill.
  [[nodiscard]] static std::shared_ptr<User> findUserByID_searchParent(std::uint32_t userID, bool searchParent);
  // Every user record of the default local node, in the directory's order, unfiltered, each
  // cached from the listing set and marked local. Empty when the node cannot be queried.
  [[nodiscard]] static std::vector<std::shared_ptr<User>> allLocalUsers();
  // allLocalUsers with only `attributes` read and cached (the node location is always asked for),
  // for a front-end that shows a few of them: the others are read when first asked for.
  [[nodiscard]] static std::vector<std::shared_ptr<User>> allLocalUsersWithAttributes(const Array& attributes);
  // The account of the user running the process (searching the parent nodes), or nullptr.
  [[nodiscard]] static std::shared_ptr<User> currentUser();
  // Whether a front-end lists the account: not without a login shell (none, "", "/usr/bin/false",
  // "/usr/sbin/nologin" or "/bin/false"), not for "www", "unknown", "nobody", "root" and
  // "daemon", not when disabled, and not below ID 500 when shouldHide500Users. NO for a null user.
  [[nodiscard]] static bool shouldDisplayUser(const std::shared_ptr<User>& user);
  // The login screen's "Hide500Users" (domain "com.corvel.loginwindow", any user, current host):
  // only a boolean true counts. Read once per process.
  [[nodiscard]] static bool shouldHide500Users();

  // A User named `recordName` of type `recordType` in `node` (may be null: a new account), with
  // its cache filled (from the directory with a node; with empty entries without). nullptr when
  // the name or the type is null.
  [[nodiscard]] static std::shared_ptr<User> initWithRecordName_type_node(const char* recordName,
                                                                          const char* recordType,
                                                                          std::shared_ptr<DSNode> node);

  // Wipes the pending password; the record is closed by DSRecord.
  ~User() override;

  // ---- Plain accessors (User.cpp) ----

  // The short name the caller sees; differs from the record name after a staged rename.
  [[nodiscard]] const std::string& name() const noexcept;
  // The account's UUID ("dsAttrTypeStandard:GeneratedUID"), or none.
  [[nodiscard]] std::optional<std::string> generatedUID() override;
  // Stages a UUID; none is ignored.
  void setGeneratedUID(const std::optional<std::string>& uuid);
  // The full name; "" when absent.
  [[nodiscard]] std::string fullName();
  // Stages a full name (none stages the removal of the value).
  void setFullName(const std::optional<std::string>& fullName);
  // The user ID: the signed integer of the first value, -2 when absent.
  [[nodiscard]] std::int32_t userID();
  // Stages the user ID as decimal text.
  void setUserID(std::int32_t userID);
  // The primary group ID, as userID.
  [[nodiscard]] std::int32_t groupID();
  // Stages the primary group ID as decimal text.
  void setGroupID(std::int32_t groupID);
  // The login shell path, or none.
  [[nodiscard]] std::optional<std::string> shell();
  // Stages a shell path (none stages the removal of the value).
  void setShell(const std::optional<std::string>& shell);
  // The home folder path ("dsAttrTypeStandard:NFSHomeDirectory"), or none.
  [[nodiscard]] std::optional<std::string> homeDirectory();
  // Stages a home folder path (none stages the removal of the value).
  void setHomeDirectory(const std::optional<std::string>& path);
  // The home location text ("dsAttrTypeStandard:HomeDirectory"), or none.
  [[nodiscard]] std::optional<std::string> homeloc();
  // Stages a home location text (none stages the removal of the value).
  void setHomeloc(const std::optional<std::string>& homeloc);
  // The password hint, or none.
  [[nodiscard]] std::optional<std::string> hint();
  // Stages a hint for the next commit (none stages the removal of the value).
  void setHint(const std::optional<std::string>& hint);
  // The path of the account's picture file, or none.
  [[nodiscard]] std::optional<std::string> picturePath();
  // Stages a picture file path (none stages the removal of the value).
  void setPicturePath(const std::optional<std::string>& path);
  // The account's picture image ("dsAttrTypeStandard:JPEGPhoto"), or none.
  [[nodiscard]] std::optional<Data> picture();
  // Stages picture image data (none stages the removal of the value).
  void setPicture(const std::optional<Data>& picture);
  // Whether "dsAttrTypeNative:_guest" has a first value.
  [[nodiscard]] bool isGuestUser();
  // Whether "dsAttrTypeNative:external" has a first value.
  [[nodiscard]] bool isExternalAccount();
  // Whether "dsAttrTypeStandard:CopyTimestamp" has a first value (a mobile home folder).
  [[nodiscard]] bool hasMobileHomeDirectory();
  // Whether "dsAttrTypeNative:_shadow_passwd" has a first value.
  [[nodiscard]] bool shadowPassword();
  // "dsAttrTypeNative:naprivs", read on demand; the setter stages it (none: removal).
  [[nodiscard]] std::optional<std::string> naprivs();
  // Stages "dsAttrTypeNative:naprivs" (none: its removal).
  void setNAPrivs(const std::optional<std::string>& naprivs);
  // "dsAttrTypeStandard:RealUserID", read on demand; the setter stages it (none: removal).
  [[nodiscard]] std::optional<std::string> ruid();
  // Stages "dsAttrTypeStandard:RealUserID" (none: its removal).
  void setruid(const std::optional<std::string>& ruid);
  // "dsAttrTypeStandard:OriginalHomeDirectory", read on demand.
  [[nodiscard]] std::optional<std::string> originalHomeDirectory();
  // "dsAttrTypeStandard:OriginalNFSHomeDirectory", read on demand.
  [[nodiscard]] std::optional<std::string> originalNFSHomeDirectory();

  // Whether the account is disabled: from the first authentication authority value when there is
  // one other than ";basic;" (disabled when it holds ";DisabledUser;" in any letter case), else
  // from the password field (disabled when absent or "*").
  [[nodiscard]] bool isDisabledUser();
  // Whether the account's node is the default local node; computed at most once per object.
  [[nodiscard]] bool isLocal();
  // Whether the account has no node (it is not in the directory yet).
  [[nodiscard]] bool isNewUser() const;

  // ---- Operations that need groups (UserGroups.cpp) ----

  // The name of the group whose ID is the account's primary group ID, or none when there is no
  // such group.
  [[nodiscard]] std::optional<std::string> groupName();
  // The short names of the local accounts whose primary group ID is `group`'s, in the directory's
  // order; none for a null group or one whose ID cannot be read (-2).
  [[nodiscard]] static std::optional<Array> allLocalUserNamesWithPrimaryGroup(const std::shared_ptr<Group>& group);

  // ---- Home folders (UserHomes.cpp) ----

  // "/Users/" joined with the short name as a path component.
  [[nodiscard]] std::string defaultHomeDirectory() const;
  // Whether homeDirectory equals defaultHomeDirectory.
  [[nodiscard]] bool isHomeDirInStandartPlace();
  // createHomeDirectoryWithParameters with none.
  [[nodiscard]] bool createHomeDirectory();
  // Has the helper tool make the home folder from the user template. NO, silently, without a
  // connection of the shared ToolLiaison; NO with "Directory at path:<path> already exists" when
  // anything is at homeDirectory (also a link, dangling or not); NO for an account without a home
  // path. Otherwise the folder that will hold the home is made (createPath:attributes:), the
  // parameters are the caller's with "path", "generatedUID", "username", "userfullname", "userID",
  // "groupID" set over them, "HomeDirectoryLanguage" (the first of "CorvelLanguages" of the
  // current user, else of the machine, else "English") and "PublicSPName" ("<full name>'s Public
  // Folder"; not on a server, nor for the guest account) unless the caller gave them, and
  // "password" when one is pending; the tool's answer is the result, and YES posts
  // "com.corvel.UserHomeDirCreatedNotification".
  [[nodiscard]] bool createHomeDirectoryWithParameters(const std::optional<Dictionary>& parameters);
  // Has the helper tool rename the home to "/Users/<name>" and stages that path (setHomeDirectory)
  // when it did. NO with the not-connected line without a connection; NO, sending nothing, for a
  // name that is empty, holds "/" or is "." or "..". The tool's answer otherwise.
  [[nodiscard]] bool renameHomeDirectory(const std::string& name);

  // ---- Passwords and authentication authority (UserPasswords.cpp) ----

  // Stages a clear-text password for the next commit (kept in memory only, wiped when replaced
  // or released). Touches neither the cache nor the modified fields.
  void setPassword(const std::string& password);
  // setPassword with "*": the account cannot log in with a password.
  void setNoLoginPassword();
  // Changes the password at once as the account holder (the old one must check), and posts
  // "com.corvel.UserPasswordDidChangeNotification" on status 0. Returns the directory's status
  // unchanged; an account without a node gets the invalid-reference status (logged).
  [[nodiscard]] std::int32_t setPassword_oldPassword(const std::string& newPassword, const std::string& oldPassword);
  // Whether `password` checks on the account's node; leaves no authentication behind. NO without
  // a node, and for a disabled account (isDisabledUser) without asking the node.
  [[nodiscard]] bool verifyPassword(const std::string& password);
  // Whether the empty password checks. NO without a node.
  [[nodiscard]] bool hasEmptyPassword();
  // Authenticates the account's node as this account (opening the node when needed); the node
  // stays authenticated until deauthenticate. NO without a node, for a disabled account
  // (isDisabledUser) or when the password fails.
  [[nodiscard]] bool authenticate(const std::string& password);
  // Closes the record when open, then closes and reopens the node, ending its authentication.
  void deauthenticate();
  // Stages "" (true) or the removal (false) of "dsAttrTypeNative:_shadow_passwd"; does nothing
  // for an account in a node that is not a local-directory node.
  void setShadowPassword(bool shadow);
  // Writes at once the authority ";ShadowHash;" and the password field "********", re-reads both
  // and, when both were written, posts "com.corvel.UserWasEnabledNotification". Write failures are
  // logged, not reported.
  void enableUser();
  // enableUser, then writes `hash` as the stored password hash (a saved hash put back).
  void enableUserWithPassword(const Data& hash);
  // Writes at once the authority ";basic;" and the password field "*", re-reads both and, when
  // both were written, posts "com.corvel.UserWasDisabledNotification".
  void disableUser();
  // Whether the first authority value holds ";CorvelPasswordServer;" (any letter case).
  [[nodiscard]] bool isPasswordServerEnabled();
  // Whether any authority value holds "pubkeyhash" (any letter case).
  [[nodiscard]] bool isTokenAuthenticationEnabled();
  // Whether any authority value holds "SMB-NT" or "SMB-LAN-MANAGER" (any letter case).
  [[nodiscard]] bool isSMBCompatible();
  // Switches the stored hashes at once to the Windows-compatible scheme (true) or the secure one
  // (false) through the node, with the clear-text password; re-reads the authority on success.
  // NO without a node or when the node refuses.
  [[nodiscard]] bool setSMBCompatible_password(bool compatible, const std::string& password);
  // Writes the hint at once and posts "com.corvel.UserHintDidChangeNotification" on success. The
  // cache is not changed. NO when the write fails.
  [[nodiscard]] bool setHintImmideately(const std::string& hint);

  // Self-change markers: whether the account may change the item itself (its marker attribute
  // holds the account's short name). In a node that is not a local-directory node the answer is
  // fixed (password and hint: YES; the others: NO) and the setters do nothing; elsewhere a setter
  // stages the short name (true) or the marker's removal (false).
  // Whether the account may change its password ("dsAttrTypeNative:_writers_passwd").
  [[nodiscard]] bool userCanChangePassword();
  // Stages that marker: the short name (true) or its removal (false).
  void setUserCanChangePassword(bool canChange);
  // Whether the account may change its hint ("dsAttrTypeNative:_writers_hint").
  [[nodiscard]] bool userCanChangeHint();
  // Stages that marker, as setUserCanChangePassword.
  void setUserCanChangeHint(bool canChange);
  // Whether the account may change its full name ("dsAttrTypeNative:_writers_realname").
  [[nodiscard]] bool userCanChangeFullName();
  // Stages that marker, as setUserCanChangePassword.
  void setUserCanChangeFullName(bool canChange);
  // Whether the account may change its linked identity ("dsAttrTypeNative:_writers_LinkedIdentity").
  [[nodiscard]] bool userCanChangeLinkedIdentityName();
  // Stages that marker, as setUserCanChangePassword.
  void setUserCanChangeLinkedIdentityName(bool canChange);
  // Whether the account may change its certificate ("dsAttrTypeNative:_writers_UserCertificate").
  [[nodiscard]] bool userCanChangeCertificate();
  // Stages that marker, as setUserCanChangePassword.
  void setUserCanChangeCertificate(bool canChange);
  // Whether the account may change its picture: "dsAttrTypeNative:_writers_jpegphoto" (any of its
  // values) holds the short name.
  [[nodiscard]] bool userCanChangePicture();
  // Stages "dsAttrTypeNative:_writers_jpegphoto" and "dsAttrTypeNative:_writers_picture" alike.
  void setUserCanChangePicture(bool canChange);

  // ---- Commit, revert and delete (UserCommit.cpp) ----

  // Writes the staged changes. A new account: its record is created in the default local node
  // from the staged attributes (reusing a deleted account's ID, see deletedUsers), its pending
  // password set, "com.corvel.UserWasAddedNotification" posted, the account added to the groups
  // "staff" and "_lpadmin" (the Linux groups they map to) and given subordinate ID ranges
  // through the helper tool (when it is connected), and the object re-read; YES when the password
  // was set. A failed creation returns NO at once, staged changes kept. An existing account:
  // renames the record when the short name changed, writes each modified attribute, sets a
  // pending password, posts the notifications of the changed attributes whatever the writes gave,
  // and re-reads; YES when every write succeeded.
  bool commitChanges();
  // Drops the staged changes: empties the cache and the modified fields, then re-reads the record
  // (an account with a node; the pending password is kept) or stages fresh defaults (a new one).
  void revertChanges();
  // Stages a rename to `name`, carrying the password, hint, picture, linked-identity and
  // certificate self-change markers that are set over to the new name.
  void setName(const std::string& name);
  // Writes the full name at once and posts "com.corvel.FullUserNameDidChangeNotification" on
  // success; the cache is not changed.
  bool setFullNameImmideately(const std::string& fullName);
  // Re-reads the full name after an outside change and returns it (none when absent).
  std::optional<std::string> userFullNameDidChangeExternally();
  // Re-reads the picture path and the picture data after an outside change.
  void userPictureDidChangeExternally();
  // Re-reads the parental-control settings after an outside change.
  void familySettingsDidChangeExternally();
  // Deletes the account: its private group (same name and ID, at most one non-empty member, not
  // "admin"), its administrator rights and the "staff" and "_lpadmin" memberships, the record
  // (NO here when that fails), then posts "com.corvel.UserWasRemovedNotification", removes its
  // console log folder, what userdel removes beside the home (mail spool, crontab, subordinate
  // IDs; through the helper tool when it is connected) and appends the account to the
  // deleted-accounts list. The home folder is left to removeHomeFolderOfUser. The account may be
  // logged in: nothing here refuses that (a front-end that should refuse asks first).
  bool deleteUser();
  // Archives the home folder of `user` in "/Users/Deleted Users/" (a gzip tar named after the
  // folder, " 1", " 2"... added when taken, made by the helper tool, readable by administrators
  // only; an encrypted home's image is copied there instead, under its own extension) and then
  // removes the folder. NO without a helper connection, for a home other than
  // "/Users/<short name>", for an encrypted home without an image path, or when the archive cannot
  // be made (the folder is then kept).
  [[nodiscard]] static bool removeHomeFolderOfUser(const std::shared_ptr<User>& user);
  // The archive path removeHomeFolderOfUser would choose for a home folder whose last component
  // is `folderName` and an archive of `extension` ("tar.gz", or an encrypted image's): in the
  // linuxPath form, the name shortened to fit the folder's name limit, given the files that exist
  // now.
  [[nodiscard]] static std::string _archivePathForHomeFolder(const std::string& folderName,
                                                             const std::string& extension);
  // The deleted-accounts list as this process holds it (read once from the preference store on
  // first use, then changed only by this process), oldest entry first.
  [[nodiscard]] static Array& _deletedUsers();
  // Writes the process's deleted-accounts list to the machine preferences through the helper.
  static void _writeDeletedUsers();
  // Forgets the process's copy of the deleted-accounts list (tests start each from the store).
  static void _resetDeletedUsersForTesting();

  // ---- New accounts, user IDs and short names (UserNew.cpp) ----
  // On Linux the ordinary accounts are those of login.defs' UID_MIN...UID_MAX of the system root
  // (platform::ordinaryUserIDRange), and short names are at most kAccountNameMaxLength (32)
  // bytes, the account files' limit.

  // An unwritten account (record name "", type "dsRecTypeStandard:Users", no node) with the
  // defaults of _setDefaults staged. Never nullptr.
  [[nodiscard]] static std::shared_ptr<User> newUser();
  // Stages the defaults of a new account, in this order: full name "", the no-login password "*",
  // the primary group "staff" (Linux "users", 100), nextFreeUserID, the shell "/bin/bash", every
  // self-change marker, the shadow-password marker, the home folder "/Users" (mapped, the account
  // has no name yet), a picture drawn from "/Library/User Pictures" when it has one, a fresh
  // GeneratedUID, the authority ";ShadowHash;" and the password field "********".
  void _setDefaults();
  // A user ID for a new account. The process keeps the last one handed out: while the next one
  // stays within 1...UID_MAX it is handed out without reading the directory. Otherwise the
  // default local node's IDs are read: the larger of UID_MIN and one above the highest ID not
  // above UID_MAX; once that passes UID_MAX, the lowest ID of UID_MIN...UID_MAX no account has
  // (the counter keeps its value), or the counter itself when none is free. IDs above UID_MAX
  // (nobody's 65534) and negative ones count for nothing. 0 when the node lists no user.
  [[nodiscard]] static std::int32_t nextFreeUserID();
  // A lower-case short name proposed for `text` (usually a full name): with Japanese
  // romanization in use (decided once per process from the preferred languages,
  // "CorvelLanguages": the first "ja" entry turns it on, a "zh" before it leaves it off) a name
  // that is not plain ASCII is romanized (given name after family name); otherwise, or when that
  // gives nothing, the ICU transform "Latin; NFD; Lower; [^-_a-z0-9] Remove" is applied. Cut to
  // 32 characters. "" for none, "" or a failed transform.
  [[nodiscard]] static std::string suggestUnixNameUsingString(const std::optional<std::string>& text);
  // suggestUnixNameUsingString made unique: the suggestion ("public" becomes "public1"), then
  // its base followed by 1...9, then by a...x (the base loses its last two characters when the
  // suggestion is longer than 30), the first that no user and no group of the default local node
  // has. A suggestion "admin" (any letter case) is returned untested. "" when the suggestion is
  // "" or every candidate is taken.
  [[nodiscard]] static std::string generateUnixNameUsingString(const std::optional<std::string>& text);
  // Whether `name` may be typed as a short name: not none, "" or "ftp" (exact); ASCII letters,
  // digits, "_" and "-" only, not starting with "-" (useradd refuses it); at most 32 characters.
  // A name that is not ASCII or is longer logs "Ostrel.User.isUnixNameValid can not convert to
  // ASCII encoding".
  [[nodiscard]] static bool isUnixNameValid(const std::optional<std::string>& name);
  // Whether no user record is named `name` in the default local node (or, with `searchParent`,
  // the search node); groups are not consulted. True when the query cannot run.
  [[nodiscard]] static bool isUserNameUnique_searchParent(const std::optional<std::string>& name, bool searchParent);

  // ---- Administrator rights (UserAdministrator.cpp) ----
  // An administrator is a member of the group "admin" (README "Administrators"): its direct
  // members are what sudo and polkit count as well; members through nested groups count for the
  // library alone. Debian's own "sudo" group grants nothing here.

  // Whether the account is a member of "admin", directly or through nested groups, as the
  // membership resolver answers. When the account's UUID cannot be read, "admin" has no UUID or
  // the resolver fails, that is logged ("mbr_string_to_uuid failed with err=%d for user name %@",
  // "mbr_group_name_to_uuid failed with err=%d", "mbr_check_membership failed with err=%d for
  // user name %@") and isDirectAdministrator answers.
  [[nodiscard]] bool isAdministrator();
  // Whether "admin" lists the account among its members (Group::hasMember: by short name, then by
  // UUID). NO when there is no "admin".
  [[nodiscard]] bool isDirectAdministrator();
  // Adds the account to (true) or removes it from (false) "admin", "appserveradm" and
  // "appserverusr", in that order, at once; a group the machine does not have is skipped and a
  // failed write does not stop the others. Results are not reported.
  void setAdministrator(bool administrator);
  // Whether the running process has administrator rights: its effective user is root, or one of
  // its (at most 16) supplementary groups is "admin" of the system group database. NO for a
  // process with no or more than 16 supplementary groups.
  [[nodiscard]] static bool isCurrentUserAdministrator();
  // Whether "root" of the default local node has a first, non-empty password field read from the
  // directory ("*", a locked account, counts). NO without a root account or field.
  [[nodiscard]] static bool hasRootPasswordBeingSet();
  // ---- Pictures, the web-sharing file, managed settings and other attributes (UserPictures.cpp,
  // UserWebSharing.cpp, UserManagedSettings.cpp, UserOtherAttributes.cpp) ----

  // Write at once, not staged: "dsAttrTypeStandard:JPEGPhoto" (image data) or
  // "dsAttrTypeStandard:Picture" (a path), replacing the first value by its ID or adding the
  // attribute. On success posts "com.corvel.UserPictureDidChangeNotification"; NO and nothing posted
  // when the write fails. The cache keeps the old value until userPictureDidChangeExternally.
  [[nodiscard]] bool setPictureImmideately(const Data& picture);
  [[nodiscard]] bool setPicturePathImmideately(const std::string& path);

  // The account's web-server file: "/etc/apache2/users/<short name>.conf" as the machine names it;
  // none when the short name is no single file name (empty, holding "/", "." or "..").
  [[nodiscard]] std::optional<std::string> HTTPConfigFilePath();
  // Writes that file through the helper tool (mode 0644) from the library's "httpuserconfig"
  // template filled with the home folder, making its folder first when missing. NO without a
  // connection of the shared ToolLiaison (logs "### ToolLiaison is not connected. File:User
  // Line:%i"), without a path or a home folder, when something other than a folder stands at the
  // folder's path, or when the tool cannot write the file.
  [[nodiscard]] bool createHTTPConfig();
  // Removes that file through the helper tool; the tool's answer. NO without a connection (logged
  // as above) or a path.
  [[nodiscard]] bool deleteHTTPConfig();

  // The managed settings: the first cached value of "dsAttrTypeStandard:BraskSettings" read as an
  // XML property-list dictionary; none when there is no value or it holds no dictionary.
  [[nodiscard]] std::optional<Dictionary> familySettings();
  // Writes the managed settings at once (none removes them), re-reads the attribute into the cache
  // and posts "com.corvel.UserParentalControlsDidChange". Failures are logged by the record.
  void setFamilySettings(const std::optional<Dictionary>& settings);
  // Whether the cache has a first value of "dsAttrTypeStandard:BraskSettings".
  [[nodiscard]] bool hasBraskSettings();
  // Removes the managed settings at once and posts "com.corvel.UserParentalControlsDidChange";
  // returns whether the removal succeeded. The cache is left as it was.
  [[nodiscard]] bool deleteBraskSettings();
  // Writes "dsAttrTypeStandard:BraskFlags" at once as the dictionary's XML property-list text (none
  // removes it). Posts nothing, caches nothing.
  void setBraskFlags(const std::optional<Dictionary>& flags);

  // Stages the guest mark "true" in "dsAttrTypeNative:_guest" (true) or its removal (false).
  void setGuestUser(bool guest);
  // The name the identity service reads from the first value of "dsAttrTypeNative:LinkedIdentity";
  // none when there is none. This system's identity service keeps the value opaque and so answers
  // none.
  [[nodiscard]] std::optional<std::string> linkedIdentityName();
  // Links `name` to the account (an empty name removes the link): the identity service is asked for
  // the identities with the account's UUID; when it finds one, the value is written as the opaque
  // text `name` on a node session authenticated with `authorization` (the node the account's
  // session already has when it is null), then re-read into the cache. Nothing changes without a
  // UUID or a found identity; the write's result is not reported.
  void setLinkedIdentityName_authorization(const std::string& name,
                                           const std::shared_ptr<platform::Authorization>& authorization);
  // Obsolete: logs "updatePublicFolderAliasInDovra is obsolete" and does nothing else.
  void updatePublicFolderAliasInDovra();
  // DSRecord's description, a line feed, and the text form of the attribute cache.
  [[nodiscard]] std::string description() const;

  // ---- Additions group (UserAdditions.cpp): portable and encrypted homes, the master password,
  // pairing with a directory server's account, the template size and default managed settings ----

  // The volume of a portable home: the component after "/Volumes" (as the machine names it) when
  // the home folder lies on a volume; none otherwise.
  [[nodiscard]] std::optional<std::string> portableUserVolume();
  // Stages the home folder on `volume` and "1" in "dsAttrTypeStandard:RealUserID"; with none,
  // stages defaultHomeDirectory and leaves RealUserID as it is.
  void setPortableUserVolume(const std::optional<std::string>& volume);
  // "/Volumes/<volume>/Users/<short name>" as the machine names it.
  [[nodiscard]] std::string defaultPortableUserHomeDirectoryOnVolume(const std::string& volume);
  // The home folder's ".PortableUserRecord.xml" for a portable home; none otherwise.
  [[nodiscard]] std::optional<std::string> pathToProxyFile();
  // Always none: no portable user record is read.
  [[nodiscard]] std::optional<Dictionary> portableUserRecordDictionary();
  // The path of the encrypted home image: the file URL in "url" of the home-location text,
  // decoded; none without a home-location text, a "url", a valid URL or for another scheme.
  [[nodiscard]] std::optional<std::string> encryptedDiskImagePath();
  // Stages the home-location text with "url" set to the file URL of `path`, keeping its other
  // keys; with none, stages the empty text. A path that makes no file URL (not absolute, a NUL
  // byte) changes nothing.
  void setEncryptedDiskImagePath(const std::optional<std::string>& path);
  // The home folder joined with "<short name>.sparsebundle".
  [[nodiscard]] std::string defaultEncryptedDiskImagePath();
  // Whether encryptedDiskImagePath has a path.
  [[nodiscard]] bool isHomeDirEncrypted();
  // setEncryptedDiskImagePath with the default image path (true) or none (false).
  void setHomeDirEncrypted(bool encrypted);
  // The "url" of the home-location text when it begins with "wend:/"; none otherwise.
  [[nodiscard]] std::optional<std::string> WendHomeDirURL();
  // Whether WendHomeDirURL has a URL.
  [[nodiscard]] bool hasWendHomeDir();
  // The account's stored password hash as data, from the helper tool when the shared ToolLiaison
  // is connected, else from the account's node; a null Value when neither gives one.
  [[nodiscard]] Value cryptedPassword();
  // Sets the encrypted home's password with the master password, through the helper tool; its
  // status (platform/DiskImageService.h: kDiskImageNotSupported on this system). -1 when not
  // authenticated ("Can not change Hollin password without being authenticated first.").
  [[nodiscard]] std::int32_t resetHollinPassword_newPassword(const std::string& masterPassword,
                                                             const std::string& newPassword);
  // The account name on a directory server carried by the first authentication authority: the
  // middle piece of the last ";"-separated part that begins with "/LDAP" and splits at ":" into
  // exactly three pieces. None for an account with a mobile home, or when no part does.
  [[nodiscard]] std::optional<std::string> SBSAccountName();
  // Runs the pairing tool ("/System/Library/CoreServices/UpgradeUser" as the machine names it,
  // under the system root) with "NoBackup", `serverNode`, `serverAccount` and the short name as
  // its arguments, writing the authorization's 32-byte external form, then the server password
  // (a line feed and `localPassword` after it when given) to its standard input. Returns the
  // tool's exit status and re-reads the authentication authority on 0; the authorization
  // service's status when the external form cannot be made; -1 (logged) when the tool cannot be
  // run or the exchange fails. This system ships no such tool.
  [[nodiscard]] std::int32_t pairWithSBSAccount_SBSPassword_SBSNode_password_authorizationRef(
      const std::string& serverAccount, const std::string& serverPassword, const std::string& serverNode,
      const std::optional<std::string>& localPassword, const std::shared_ptr<platform::Authorization>& authorization);
  // The same with "Undo" and the short name, and only the external form on standard input; the
  // authority is re-read on exit status 0 or 1.
  [[nodiscard]] std::int32_t unpairSBSAccountWithAuthorizationRef(
      const std::shared_ptr<platform::Authorization>& authorization);

  // Whether the machine has a master password for encrypted homes (the disk-image service).
  [[nodiscard]] static bool isMasterPasswordEnabled();
  // Sets the first master password through the helper tool; its status. -1 when not
  // authenticated ("Can not set master password without being authenticated first.").
  [[nodiscard]] static std::int32_t setMasterPassword(const std::string& password);
  // Replaces the master password through the helper tool when `oldPassword` checks; its status. -1
  // when not authenticated ("Can not change master password without being authenticated first.").
  [[nodiscard]] static std::int32_t changeMasterPassword_oldPassword(const std::string& newPassword,
                                                                     const std::string& oldPassword);
  // The directory server's node name from the pairing tool's "GetNode" run (empty environment),
  // trimmed; remembered for the process after the first success. None when the run fails.
  [[nodiscard]] static std::optional<std::string> SBSNodeName();
  // The size in bytes of the home-folder template: "Non_localized" plus the folder of the user's
  // first preferred language ("English.lproj" when none matches), as the helper tool measures
  // them; the sum wraps at 32 bits. 0 when not authenticated.
  [[nodiscard]] static std::uint32_t sizeOfUserHomeTemplate();
  // The raw managed-settings dictionary of a new account with managed settings: logging of
  // applications, the web and chats forced on, and the chat agent's parental controls.
  [[nodiscard]] static Dictionary defaultFamilySettings();

  // ---- UserPrivate group (UserPrivate.cpp): the cache and the lookup machinery ----

  // The records named `name` with `attributes` from the search node (searchParent) or the default
  // local node; nullopt for a none name or when the query cannot run.
  [[nodiscard]] static std::optional<Array> _findUsers_searchParent_attributes(const std::optional<std::string>& name,
                                                                               bool searchParent,
                                                                               const Array& attributes);
  // A new User for a found record, in the node its "dsAttrTypeStandard:CorvelMetaNodeLocation"
  // names (the shared default local node for that node's name, else a node object of its own),
  // cached from `attributes` only. nullptr without a node location or a record name, or when that
  // node cannot be opened.
  [[nodiscard]] static std::shared_ptr<User> _userWithInfo_attributes(const Dictionary& info, const Array& attributes);
  // The strings of `strings` as a list the directory takes; a non-string ends the list (logged).
  [[nodiscard]] static std::vector<std::string> _createDSListFromArray(const Array& strings);

  // Replaces the locality memo.
  void _setLocal(bool isLocal);
  // Fills the cache with the standard set for the account's node (one query with a node, empty
  // entries without); existing entries are never overwritten.
  void _cacheUserInfo();
  // Caches `values` (value entries) under `attributeType` unless it has an entry: none or one
  // value give a single entry (empty for none), zero or several a list.
  void _cacheAttributes_forKey(const std::optional<Array>& values, const std::string& attributeType);
  // The cache entry (a Dictionary or an Array), filling the cache once on a miss; nullptr when
  // there is still none. Valid until the cache changes.
  [[nodiscard]] const Value* _cachedObjectForKey(const std::string& attributeType);
  // The "attributeValue" of the entry or of a list's first element; none when absent.
  [[nodiscard]] std::optional<Value> _cachedFirstObjectForKey(const std::string& attributeType);
  // Stages a change: a null value removes the value, an Array of value entries replaces the
  // entry, a single value replaces the first value (keeping its value ID). Marks the attribute
  // modified unless nothing was there to change.
  void _setCachedObject_forKey(const Value& value, const std::string& attributeType);
  // Stages the removal of the whole attribute and marks it modified.
  void _removeCachedAttribute(const std::string& attributeType);
  // Forgets the entry and its staged change, reads it again and returns its first value.
  std::optional<Value> _recacheAttribute(const std::string& attributeType);
  // The first value of an attribute outside the standard sets, read (and cached) on first need.
  [[nodiscard]] std::optional<Value> _noneStandardAttribute(const std::string& attributeType);
  // Stages a change of such an attribute (none: its removal).
  void _setNoneStandardAttribute_value(const std::string& attributeType, const Value& value);
  // Posts `name` to all login sessions with no object and the payload {"uid", "name",
  // "generatedUID"}, built in that order and ending at the first absent value.
  void _postDistributedNotification(std::string_view name);

  // The attribute types changed since the last commit or revert, each once, in order of first
  // change.
  [[nodiscard]] const std::vector<std::string>& _modifiedFields() const noexcept { return mModifiedFields; }
  // The whole cache, attribute type to entry.
  [[nodiscard]] const Dictionary& _cache() const noexcept { return mCache; }
  // Whether a pending password is staged for the next commit (the password itself stays inside).
  [[nodiscard]] bool _hasPendingPassword() const noexcept { return mCachedPassword.has_value(); }

 protected:
  User(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node);

  // A User for a found record in `node`, cached from the record's values of `attributes` only
  // (no cache fill); nullptr without a record name.
  [[nodiscard]] static std::shared_ptr<User> _initWithInfo_node_attributes(const Dictionary& info,
                                                                           std::shared_ptr<DSNode> node,
                                                                           const Array& attributes);

  // "User", for description().
  [[nodiscard]] std::string _className() const override;

 private:
  // Whether the account lives in a node that is not a local-directory node.
  [[nodiscard]] bool _inNonLocalDirectoryNode() const;
  // A marker getter and setter of the self-change markers.
  [[nodiscard]] bool _markerHoldsName(const std::string& markerType);
  void _setMarker(const std::string& markerType, bool canChange);
  // Writes the authority and password field at once (enable and disable).
  void _writeLoginState(const char* authority, const char* passwordField, std::string_view notification);
  // _initWithInfo_node_attributes, moving the cached values out of `info` when `take` (the
  // listing's records are not needed afterwards).
  [[nodiscard]] static std::shared_ptr<User> _initTakingInfo(Dictionary& info, std::shared_ptr<DSNode> node,
                                                             const Array& attributes, bool take);
  // Wipes and drops the pending password.
  void _wipePendingPassword() noexcept;

  Dictionary mCache;
  std::vector<std::string> mModifiedFields;
  std::string mCachedName;
  std::optional<std::string> mCachedPassword;
  std::optional<bool> mIsLocal;
};

}  // namespace ostrel
