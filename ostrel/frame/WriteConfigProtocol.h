// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The message set of the privileged helper tool `writeconfig`: WriteConfigProtocol, which takes
// in SharingWriteConfig, StartupDiskWriteConfig, FilesKorrinWriteConfig, UsersWriteConfig and
// KeyChainWriteConfig. Every message except `quit` is two-way. Every message but `quit` and
// `authenticateUsingAuthorization:` is Gated: the tool's gate runs it only once an authorization
// has been accepted.

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/core/Value.h"
#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_SHARING_WRITE_CONFIG(M) \
  M(sendSIGHUPToProcess, "sendSIGHUPToProcess:", Gated, ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setScreenSharingEnabled, "setScreenSharingEnabled:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(setTelvarEnabled, "setTelvarEnabled:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(scSaveNatPrefs, "scSaveNatPrefs:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(setCanSeeNetworkPrinters, "setCanSeeNetworkPrinters:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(canSeeNetworkPrinters, "canSeeNetworkPrinters", Gated, ::ostrel::frame::kNoDeadline, bool) \
  M(setPrinterSharingEnabled, "setPrinterSharingEnabled:", Gated, ::ostrel::frame::kNoDeadline, std::int32_t, bool) \
  M(isPrinterSharingOn, "isPrinterSharingOn", Gated, ::ostrel::frame::kNoDeadline, bool) \
  M(plexonAgentControllerPassword, "plexonAgentControllerPassword", Gated, ::ostrel::frame::kNoDeadline, \
    std::optional<std::string>) \
  M(setPlexonAgentControllerPassword, "setPlexonAgentControllerPassword:", Gated, ::ostrel::frame::kNoDeadline, bool, \
    std::string) \
  M(stopPlexonAgent, "stopPlexonAgent", Gated, ::ostrel::frame::kNoDeadline, bool) \
  M(startPlexonAgent, "startPlexonAgent", Gated, ::ostrel::frame::kNoDeadline, bool) \
  M(scWriteHostname, "scWriteHostname:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scWriteDomains_forKey, "scWriteDomains:forKey:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value, \
    std::string) \
  M(scRemoveNonNimbrelDynDNSDomains, "scRemoveNonNimbrelDynDNSDomains", Gated, ::ostrel::frame::kNoDeadline, bool) \
  M(scRemoveDynDNSDomain, "scRemoveDynDNSDomain:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scAddDynDNSDomain, "scAddDynDNSDomain:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scSetZeroConfName, "scSetZeroConfName:", Gated, ::ostrel::frame::kNoDeadline, void, std::string) \
  M(scSetComputerName, "scSetComputerName:", Gated, ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setCompatibleUserPassword, "setCompatibleUserPassword:", Gated, ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Data) \
  M(setCompatibleUserEnabled, "setCompatibleUserEnabled:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(stopNATD, "stopNATD", Gated, ::ostrel::frame::kNoDeadline, void) \
  M(startNATD, "startNATD:", Gated, ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(setService_enabled, "setService:enabled:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string, bool) \
  M(setUserWebSharingEnabled, "setUserWebSharingEnabled:", Gated, ::ostrel::frame::kNoDeadline, bool, bool)

// Each row reads in a fixed order: C++ method name, selector text, gate, deadline, result type,
// then one type per argument. The method name is the selector with its inner colons turned into
// underscores and the last colon dropped, so `setStartupFromSkarnImage:reportSuccessTo:` has two
// colons and lists two arguments, a Value and an ObjectReference. Each line but the last must end
// in a backslash. A // comment inside the table would swallow the rows after it, because lines are
// joined before comments are removed.
#define OSTREL_STARTUP_DISK_WRITE_CONFIG(M) \
  M(setStartupFromSkarnImage_reportSuccessTo, "setStartupFromSkarnImage:reportSuccessTo:", Gated, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::platform::ObjectReference) \
  M(issueNVRAMCommand, "issueNVRAMCommand:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(adminSetKorrinInfo_andBootBlocks_onVolume, "adminSetKorrinInfo:andBootBlocks:onVolume:", Gated, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value)

// movePath_toPath, copyPath_toPath and renameHomeDirectory_to each take two std::string arguments,
// so the compiler cannot catch a swapped pair; the order is that of the selector. The attributes
// of createPath_attributes and createFileWithContents_path_attributes are optional, so nullopt and
// an empty dictionary are distinct values that an implementation has to handle, while
// createHomeDirectory must be given a dictionary. directorySizeAtPath returns 64 bits because a
// 32-bit count would stop just short of 4 GiB.
#define OSTREL_FILES_KORRIN_WRITE_CONFIG(M) \
  M(createDiskImage_fromPath_asUID, "createDiskImage:fromPath:asUID:", Gated, ::ostrel::frame::kNoDeadline, bool, \
    std::string, std::string, std::int32_t) \
  M(directorySizeAtPath, "directorySizeAtPath:", Gated, ::ostrel::frame::kNoDeadline, std::uint64_t, std::string) \
  M(writeHostconfigContents, "writeHostconfigContents:", Gated, ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setOwner_group_forDirectory, "setOwner:group:forDirectory:", Gated, ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Value, ::ostrel::Value, std::string) \
  M(createPath_attributes, "createPath:attributes:", Gated, ::ostrel::frame::kNoDeadline, void, std::string, \
    std::optional<::ostrel::Dictionary>) \
  M(renameHomeDirectory_to, "renameHomeDirectory:to:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string, \
    std::string) \
  M(movePath_toPath, "movePath:toPath:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string, std::string) \
  M(copyPath_toPath, "copyPath:toPath:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string, std::string) \
  M(removeFileAtPath, "removeFileAtPath:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string) \
  M(appendData_toFilePath, "appendData:toFilePath:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Data, \
    std::string) \
  M(createFileWithContents_path_attributes, "createFileWithContents:path:attributes:", Gated, \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Data, std::string, std::optional<::ostrel::Dictionary>) \
  M(createHomeDirectory, "createHomeDirectory:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Dictionary)

// Result types differ from row to row: the three messages that change or set a password return a
// std::int32_t, while the account file messages return a bool. A number converts silently to bool
// in a condition, so look up the row before testing a result. In changeMasterPassword_oldPassword
// the old password is the second string, and swapping the two still compiles.
// hashedPasswordForUser returns a Value, so the table does not fix what kind of value the receiver
// gets.
#define OSTREL_USERS_WRITE_CONFIG(M) \
  M(changeHollinPassword_masterPassword_diskImagePath, "changeHollinPassword:masterPassword:diskImagePath:", Gated, \
    ::ostrel::frame::kNoDeadline, std::int32_t, std::string, std::string, std::string) \
  M(changeMasterPassword_oldPassword, "changeMasterPassword:oldPassword:", Gated, ::ostrel::frame::kNoDeadline, \
    std::int32_t, std::string, std::string) \
  M(setMasterPassword, "setMasterPassword:", Gated, ::ostrel::frame::kNoDeadline, std::int32_t, std::string) \
  M(writePortableUserDict_homeDirPath_userName, "writePortableUserDict:homeDirPath:userName:", Gated, \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Dictionary, std::string, std::string) \
  M(hashedPasswordForUser, "hashedPasswordForUser:", Gated, ::ostrel::frame::kNoDeadline, ::ostrel::Value, std::string) \
  M(setUpSubordinateIDsForUser, "setUpSubordinateIDsForUser:", Gated, ::ostrel::frame::kNoDeadline, bool, std::string) \
  M(removeAccountFilesOfUser_userID, "removeAccountFilesOfUser:userID:", Gated, ::ostrel::frame::kNoDeadline, bool, \
    std::string, std::int32_t)

// The argument count must match the colons in the selector. In the last row
// `storeDynamicDNSValueInSystemKeychain:forUser:withDomain:loginName:isNimbrel:` has five, and the
// row lists four Values and a bool. createDiskImage takes one dictionary and returns an optional
// one, so nullopt stays distinct from an empty dictionary. It shares its first word with
// createDiskImage_fromPath_asUID of the files table; the full selectors and method names keep the
// two apart.
#define OSTREL_KEY_CHAIN_WRITE_CONFIG(M) \
  M(storeKeyInSystemKeychain_forUser_serverURL_description, \
    "storeKeyInSystemKeychain:forUser:serverURL:description:", Gated, ::ostrel::frame::kNoDeadline, std::int32_t, \
    ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value) \
  M(createDiskImage, "createDiskImage:", Gated, ::ostrel::frame::kNoDeadline, std::optional<::ostrel::Dictionary>, \
    ::ostrel::Dictionary) \
  M(setAutologinPassword_accountName, "setAutologinPassword:accountName:", Gated, ::ostrel::frame::kNoDeadline, void, \
    std::string, std::string) \
  M(setGuestPassword_accountName, "setGuestPassword:accountName:", Gated, ::ostrel::frame::kNoDeadline, void, \
    std::string, std::string) \
  M(setODSDPassword_accountName, "setODSDPassword:accountName:", Gated, ::ostrel::frame::kNoDeadline, bool, \
    std::string, std::string) \
  M(setKeyForDomain, "setKeyForDomain:", Gated, ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(storeRootCertificateForLoginWindowFromList, "storeRootCertificateForLoginWindowFromList:", Gated, \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(changeNimbrelKeychainItemsToNewHost, "changeNimbrelKeychainItemsToNewHost:", Gated, ::ostrel::frame::kNoDeadline, \
    std::int32_t, ::ostrel::Value) \
  M(removeItemWithLabelFromSystemKeychain_isNimbrel, "removeItemWithLabelFromSystemKeychain:isNimbrel:", Gated, \
    ::ostrel::frame::kNoDeadline, std::int32_t, ::ostrel::Value, bool) \
  M(storeDynamicDNSValueInSystemKeychain_forUser_withDomain_loginName_isNimbrel, \
    "storeDynamicDNSValueInSystemKeychain:forUser:withDomain:loginName:isNimbrel:", Gated, \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, bool)

// These are the messages that belong to no taken-in set, and the only table with Open rows.
// authenticateUsingAuthorization has to be Open because it is how an authorization reaches the
// tool in the first place: a client sends it, reads the bool, and then sends Gated messages. quit
// has OneWay in place of a result type, so a caller learns nothing from it.
// setMachineIntValue_forKey_inDomain takes an unsigned number, so passing -1 sends 4294967295. The
// array, dictionary and string setters also accept nullopt as the value, which the bool and
// integer setters cannot express.
#define OSTREL_WRITE_CONFIG_PROTOCOL(M) \
  M(setRemoteListening, "setRemoteListening:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(updateDSAppsForUser_bundleIDs_kickBrask, "updateDSAppsForUser:bundleIDs:kickBrask:", Gated, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::Array, bool) \
  M(launchFibreConfig, "launchFibreConfig:", Gated, ::ostrel::frame::kNoDeadline, std::int32_t, ::ostrel::Value) \
  M(kickBraskDForUID, "kickBraskDForUID:", Gated, ::ostrel::frame::kNoDeadline, void, std::int32_t) \
  M(killProcessID_withSignal, "killProcessID:withSignal:", Gated, ::ostrel::frame::kNoDeadline, void, std::int32_t, \
    std::int32_t) \
  M(killProcessName_withSignal, "killProcessName:withSignal:", Gated, ::ostrel::frame::kNoDeadline, void, std::string, \
    std::int32_t) \
  M(scheduleRepeatingPowerEvent, "scheduleRepeatingPowerEvent:", Gated, ::ostrel::frame::kNoDeadline, std::int32_t, \
    ::ostrel::Dictionary) \
  M(cancelAllRepeatingPowerEvents, "cancelAllRepeatingPowerEvents", Gated, ::ostrel::frame::kNoDeadline, std::int32_t) \
  M(writePowerManagerUPSSettings_forKey, "writePowerManagerUPSSettings:forKey:", Gated, ::ostrel::frame::kNoDeadline, \
    void, ::ostrel::Dictionary, std::string) \
  M(writePowerManagerActivityProfile, "writePowerManagerActivityProfile:", Gated, ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Dictionary) \
  M(setVarrowLockEnclosureState, "setVarrowLockEnclosureState:", Gated, ::ostrel::frame::kNoDeadline, void, bool) \
  M(setLockSecurePrefs_authString, "setLockSecurePrefs:authString:", Gated, ::ostrel::frame::kNoDeadline, void, bool, \
    std::string) \
  M(kelpctl_load, "kelpctl:load:", Gated, ::ostrel::frame::kNoDeadline, void, std::string, bool) \
  M(setMachinePreferencesForDomain, "setMachinePreferencesForDomain:", Gated, ::ostrel::frame::kNoDeadline, void, \
    std::optional<std::string>) \
  M(setMachineBOOLValue_forKey_inDomain, "setMachineBOOLValue:forKey:inDomain:", Gated, ::ostrel::frame::kNoDeadline, \
    void, bool, std::string, std::optional<std::string>) \
  M(setMachineIntValue_forKey_inDomain, "setMachineIntValue:forKey:inDomain:", Gated, ::ostrel::frame::kNoDeadline, \
    void, std::uint32_t, std::string, std::optional<std::string>) \
  M(setMachineArray_forKey_inDomain, "setMachineArray:forKey:inDomain:", Gated, ::ostrel::frame::kNoDeadline, void, \
    std::optional<::ostrel::Array>, std::string, std::optional<std::string>) \
  M(setMachineDictionary_forKey_inDomain, "setMachineDictionary:forKey:inDomain:", Gated, \
    ::ostrel::frame::kNoDeadline, void, std::optional<::ostrel::Dictionary>, std::string, std::optional<std::string>) \
  M(setMachineString_forKey_inDomain, "setMachineString:forKey:inDomain:", Gated, ::ostrel::frame::kNoDeadline, void, \
    std::optional<std::string>, std::string, std::optional<std::string>) \
  M(setTime, "setTime:", Gated, ::ostrel::frame::kNoDeadline, void, std::int32_t) \
  M(setTimeZone, "setTimeZone:", Gated, ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(setNTPServers, "setNTPServers:", Gated, ::ostrel::frame::kNoDeadline, void, std::optional<::ostrel::Array>) \
  M(quit, "quit", Open, ::ostrel::frame::kNoDeadline, ::ostrel::frame::OneWay) \
  M(authenticateUsingAuthorization, "authenticateUsingAuthorization:", Open, ::ostrel::frame::kNoDeadline, bool, \
    ::ostrel::frame::AuthorizationWire)
// clang-format on

// The sets WriteConfigProtocol takes in, as S(SetClass, TABLE).
#define OSTREL_WRITE_CONFIG_TAKEN_IN(S)                       \
  S(SharingWriteConfig, OSTREL_SHARING_WRITE_CONFIG)          \
  S(StartupDiskWriteConfig, OSTREL_STARTUP_DISK_WRITE_CONFIG) \
  S(FilesKorrinWriteConfig, OSTREL_FILES_KORRIN_WRITE_CONFIG) \
  S(UsersWriteConfig, OSTREL_USERS_WRITE_CONFIG)              \
  S(KeyChainWriteConfig, OSTREL_KEY_CHAIN_WRITE_CONFIG)

// Every set of `writeconfig`: those taken in, then WriteConfigProtocol's own messages. The
// interface, its dispatch and introspection, the client proxy, writeconfig's table of messages
// not carried out yet and the tests all expand this one list.
#define OSTREL_WRITE_CONFIG_SETS(S) \
  OSTREL_WRITE_CONFIG_TAKEN_IN(S)   \
  S(WriteConfigProtocol, OSTREL_WRITE_CONFIG_PROTOCOL)

namespace ostrel::frame {

// Sharing services, host names and dynamic DNS.
class SharingWriteConfig {
  // The macro gets the class name and the table, and both must match the pair given in
  // OSTREL_WRITE_CONFIG_TAKEN_IN, since the base list, the dispatch and the proxy are built from
  // that list. To add a message, add a row to the table; nothing in this class is written by hand,
  // so there is no second declaration to keep in step.
  OSTREL_MESSAGE_SET_BODY(SharingWriteConfig, OSTREL_SHARING_WRITE_CONFIG)
};

// The startup disk and firmware settings.
class StartupDiskWriteConfig {
  // No access label stands before the macro, and members of a `class` are private by default, so
  // the access of what it declares is decided by the macro's own expansion. Write a label before
  // adding any member by hand after it. The first and last messages of this set return void, so a
  // caller has no result to test; only issueNVRAMCommand returns a bool.
  OSTREL_MESSAGE_SET_BODY(StartupDiskWriteConfig, OSTREL_STARTUP_DISK_WRITE_CONFIG)
};

// Files, folders, disk images and home folders.
class FilesKorrinWriteConfig {
  // Method names have to stay unique across all the sets, not just within this one.
  // WriteConfigProtocol inherits from each taken-in class, and C++ rejects an unqualified call as
  // ambiguous when two unrelated bases declare the same name, even if the argument types differ.
  OSTREL_MESSAGE_SET_BODY(FilesKorrinWriteConfig, OSTREL_FILES_KORRIN_WRITE_CONFIG)
};

// Encrypted homes, portable user records, and the account files beside the directory (subordinate
// ID ranges, mail spool, crontab).
class UsersWriteConfig {
  // Changing a type in the table changes the method's signature here and in the client proxy
  // together, so implementations and callers must be rebuilt with it. The helper tool and its
  // clients are separate processes, and both sides need to agree on the selector text and the
  // types.
  OSTREL_MESSAGE_SET_BODY(UsersWriteConfig, OSTREL_USERS_WRITE_CONFIG)
};

// The system credential store.
class KeyChainWriteConfig {
  // A set listed later in OSTREL_WRITE_CONFIG_TAKEN_IN must already be a complete class when
  // WriteConfigProtocol is defined, because it becomes a base class there. A new set therefore
  // needs its table, its class above that point and its entry in the list; without the entry, its
  // messages would be missing from the dispatch and the proxy.
  OSTREL_MESSAGE_SET_BODY(KeyChainWriteConfig, OSTREL_KEY_CHAIN_WRITE_CONFIG)
};

// The whole set of `writeconfig`: its own messages and those of the five sets above.
class WriteConfigProtocol : OSTREL_WRITE_CONFIG_TAKEN_IN(OSTREL_MS_BASE) public MessageSetGroup {
  // The base list above is built from the taken-in list, not from OSTREL_WRITE_CONFIG_SETS, which
  // also names WriteConfigProtocol and would make the class its own base. The list puts no commas
  // between its entries, so OSTREL_MS_BASE has to supply one after each base, and `public
  // MessageSetGroup` closes the list. This line covers only the class's own table, as the other
  // messages come from the bases; the group macro below takes the full list so that one dispatch
  // reaches them all.
  OSTREL_MESSAGE_SET_BODY(WriteConfigProtocol, OSTREL_WRITE_CONFIG_PROTOCOL)
  // Dispatches a message of any of the six interfaces; false when none holds it.
  OSTREL_MESSAGE_SET_GROUP(WriteConfigProtocol, OSTREL_WRITE_CONFIG_SETS)
};

// The typed client proxy of `writeconfig`: every message of WriteConfigProtocol, sent to the
// tool's object. An empty proxy, or one whose tool is gone, sends nothing and yields zero values.
class WriteConfigProtocolProxy final : public WriteConfigProtocol, public ProxyHandle {
  // Expanding the full list gives the proxy the inherited messages as well as
  // WriteConfigProtocol's own, so a new row needs no edit here. The proxy is itself a
  // WriteConfigProtocol, and code written against the interface can take either it or an
  // implementation. A zero value looks just like a real answer: with the tool gone,
  // authenticateUsingAuthorization yields false as if refused, and directorySizeAtPath yields 0 as
  // for an empty folder. Callers that must tell these apart need to check the connection
  // separately.
  OSTREL_MESSAGE_SET_GROUP_PROXY(WriteConfigProtocolProxy, OSTREL_WRITE_CONFIG_SETS)
};

// Serves a WriteConfigProtocol implementation on a connection.
using WriteConfigProtocolObject = MessageSetObject<WriteConfigProtocol>;

}  // namespace ostrel::frame
