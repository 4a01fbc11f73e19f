#pragma once

// The message set of the privileged helper tool `writeconfig`: WriteConfigProtocol, which takes
// in SharingWriteConfig, StartupDiskWriteConfig, FilesKorrinWriteConfig, UsersWriteConfig and
// KeyChainWriteConfig. Every message except `quit` is two-way.

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/core/Value.h"
#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_SHARING_WRITE_CONFIG(M) \
  M(sendSIGHUPToProcess, "sendSIGHUPToProcess:", ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setScreenSharingEnabled, "setScreenSharingEnabled:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(setTelvarEnabled, "setTelvarEnabled:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(scSaveNatPrefs, "scSaveNatPrefs:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(setCanSeeNetworkPrinters, "setCanSeeNetworkPrinters:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(canSeeNetworkPrinters, "canSeeNetworkPrinters", ::ostrel::frame::kNoDeadline, bool) \
  M(setPrinterSharingEnabled, "setPrinterSharingEnabled:", ::ostrel::frame::kNoDeadline, std::int32_t, bool) \
  M(isPrinterSharingOn, "isPrinterSharingOn", ::ostrel::frame::kNoDeadline, bool) \
  M(plexonAgentControllerPassword, "plexonAgentControllerPassword", ::ostrel::frame::kNoDeadline, \
    std::optional<std::string>) \
  M(setPlexonAgentControllerPassword, "setPlexonAgentControllerPassword:", ::ostrel::frame::kNoDeadline, bool, \
    std::string) \
  M(stopPlexonAgent, "stopPlexonAgent", ::ostrel::frame::kNoDeadline, bool) \
  M(startPlexonAgent, "startPlexonAgent", ::ostrel::frame::kNoDeadline, bool) \
  M(scWriteHostname, "scWriteHostname:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scWriteDomains_forKey, "scWriteDomains:forKey:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value, \
    std::string) \
  M(scRemoveNonNimbrelDynDNSDomains, "scRemoveNonNimbrelDynDNSDomains", ::ostrel::frame::kNoDeadline, bool) \
  M(scRemoveDynDNSDomain, "scRemoveDynDNSDomain:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scAddDynDNSDomain, "scAddDynDNSDomain:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(scSetZeroConfName, "scSetZeroConfName:", ::ostrel::frame::kNoDeadline, void, std::string) \
  M(scSetComputerName, "scSetComputerName:", ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setCompatibleUserPassword, "setCompatibleUserPassword:", ::ostrel::frame::kNoDeadline, void, ::ostrel::Data) \
  M(setCompatibleUserEnabled, "setCompatibleUserEnabled:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(stopNATD, "stopNATD", ::ostrel::frame::kNoDeadline, void) \
  M(startNATD, "startNATD:", ::ostrel::frame::kNoDeadline, void, ::ostrel::Value)

#define OSTREL_STARTUP_DISK_WRITE_CONFIG(M) \
  M(setStartupFromSkarnImage_reportSuccessTo, "setStartupFromSkarnImage:reportSuccessTo:", \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::platform::ObjectReference) \
  M(issueNVRAMCommand, "issueNVRAMCommand:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(adminSetKorrinInfo_andBootBlocks_onVolume, "adminSetKorrinInfo:andBootBlocks:onVolume:", \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value)

#define OSTREL_FILES_KORRIN_WRITE_CONFIG(M) \
  M(createDiskImage_fromPath_asUID, "createDiskImage:fromPath:asUID:", ::ostrel::frame::kNoDeadline, bool, \
    std::string, std::string, std::int32_t) \
  M(directorySizeAtPath, "directorySizeAtPath:", ::ostrel::frame::kNoDeadline, std::uint64_t, std::string) \
  M(writeHostconfigContents, "writeHostconfigContents:", ::ostrel::frame::kNoDeadline, void, std::string) \
  M(setOwner_group_forDirectory, "setOwner:group:forDirectory:", ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Value, ::ostrel::Value, std::string) \
  M(createPath_attributes, "createPath:attributes:", ::ostrel::frame::kNoDeadline, void, std::string, \
    std::optional<::ostrel::Dictionary>) \
  M(renameHomeDirectory_to, "renameHomeDirectory:to:", ::ostrel::frame::kNoDeadline, bool, std::string, \
    std::string) \
  M(movePath_toPath, "movePath:toPath:", ::ostrel::frame::kNoDeadline, bool, std::string, std::string) \
  M(copyPath_toPath, "copyPath:toPath:", ::ostrel::frame::kNoDeadline, bool, std::string, std::string) \
  M(removeFileAtPath, "removeFileAtPath:", ::ostrel::frame::kNoDeadline, bool, std::string) \
  M(appendData_toFilePath, "appendData:toFilePath:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Data, \
    std::string) \
  M(createFileWithContents_path_attributes, "createFileWithContents:path:attributes:", \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Data, std::string, ::ostrel::Dictionary) \
  M(createHomeDirectory, "createHomeDirectory:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Dictionary)

#define OSTREL_USERS_WRITE_CONFIG(M) \
  M(changeHollinPassword_masterPassword_diskImagePath, "changeHollinPassword:masterPassword:diskImagePath:", \
    ::ostrel::frame::kNoDeadline, std::int32_t, std::string, std::string, std::string) \
  M(changeMasterPassword_oldPassword, "changeMasterPassword:oldPassword:", ::ostrel::frame::kNoDeadline, \
    std::int32_t, std::string, std::string) \
  M(setMasterPassword, "setMasterPassword:", ::ostrel::frame::kNoDeadline, std::int32_t, std::string) \
  M(writePortableUserDict_homeDirPath_userName, "writePortableUserDict:homeDirPath:userName:", \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Dictionary, std::string, std::string) \
  M(hashedPasswordForUser, "hashedPasswordForUser:", ::ostrel::frame::kNoDeadline, ::ostrel::Value, std::string)

#define OSTREL_KEY_CHAIN_WRITE_CONFIG(M) \
  M(storeKeyInSystemKeychain_forUser_serverURL_description, \
    "storeKeyInSystemKeychain:forUser:serverURL:description:", ::ostrel::frame::kNoDeadline, std::int32_t, \
    ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value) \
  M(createDiskImage, "createDiskImage:", ::ostrel::frame::kNoDeadline, std::optional<::ostrel::Dictionary>, \
    ::ostrel::Dictionary) \
  M(setAutologinPassword_accountName, "setAutologinPassword:accountName:", ::ostrel::frame::kNoDeadline, void, \
    std::string, std::string) \
  M(setGuestPassword_accountName, "setGuestPassword:accountName:", ::ostrel::frame::kNoDeadline, void, \
    std::string, std::string) \
  M(setODSDPassword_accountName, "setODSDPassword:accountName:", ::ostrel::frame::kNoDeadline, bool, std::string, \
    std::string) \
  M(setKeyForDomain, "setKeyForDomain:", ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(storeRootCertificateForLoginWindowFromList, "storeRootCertificateForLoginWindowFromList:", \
    ::ostrel::frame::kNoDeadline, bool, ::ostrel::Value) \
  M(changeNimbrelKeychainItemsToNewHost, "changeNimbrelKeychainItemsToNewHost:", ::ostrel::frame::kNoDeadline, \
    std::int32_t, ::ostrel::Value) \
  M(removeItemWithLabelFromSystemKeychain_isNimbrel, "removeItemWithLabelFromSystemKeychain:isNimbrel:", \
    ::ostrel::frame::kNoDeadline, std::int32_t, ::ostrel::Value, bool) \
  M(storeDynamicDNSValueInSystemKeychain_forUser_withDomain_loginName_isNimbrel, \
    "storeDynamicDNSValueInSystemKeychain:forUser:withDomain:loginName:isNimbrel:", ::ostrel::frame::kNoDeadline, \
    bool, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, ::ostrel::Value, bool)

#define OSTREL_WRITE_CONFIG_PROTOCOL(M) \
  M(setRemoteListening, "setRemoteListening:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(updateDSAppsForUser_bundleIDs_kickBrask, "updateDSAppsForUser:bundleIDs:kickBrask:", \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value, ::ostrel::Array, bool) \
  M(launchFibreConfig, "launchFibreConfig:", ::ostrel::frame::kNoDeadline, std::int32_t, ::ostrel::Value) \
  M(kickBraskDForUID, "kickBraskDForUID:", ::ostrel::frame::kNoDeadline, void, std::int32_t) \
  M(killProcessID_withSignal, "killProcessID:withSignal:", ::ostrel::frame::kNoDeadline, void, std::int32_t, \
    std::int32_t) \
  M(killProcessName_withSignal, "killProcessName:withSignal:", ::ostrel::frame::kNoDeadline, void, std::string, \
    std::int32_t) \
  M(scheduleRepeatingPowerEvent, "scheduleRepeatingPowerEvent:", ::ostrel::frame::kNoDeadline, std::int32_t, \
    ::ostrel::Dictionary) \
  M(cancelAllRepeatingPowerEvents, "cancelAllRepeatingPowerEvents", ::ostrel::frame::kNoDeadline, std::int32_t) \
  M(writePowerManagerUPSSettings_forKey, "writePowerManagerUPSSettings:forKey:", ::ostrel::frame::kNoDeadline, \
    void, ::ostrel::Dictionary, std::string) \
  M(writePowerManagerActivityProfile, "writePowerManagerActivityProfile:", ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Dictionary) \
  M(setVarrowLockEnclosureState, "setVarrowLockEnclosureState:", ::ostrel::frame::kNoDeadline, void, bool) \
  M(setLockSecurePrefs_authString, "setLockSecurePrefs:authString:", ::ostrel::frame::kNoDeadline, void, bool, \
    std::string) \
  M(kelpctl_load, "kelpctl:load:", ::ostrel::frame::kNoDeadline, void, std::string, bool) \
  M(setMachinePreferencesForDomain, "setMachinePreferencesForDomain:", ::ostrel::frame::kNoDeadline, void, \
    std::optional<std::string>) \
  M(setMachineBOOLValue_forKey_inDomain, "setMachineBOOLValue:forKey:inDomain:", ::ostrel::frame::kNoDeadline, \
    void, bool, std::string, std::optional<std::string>) \
  M(setMachineIntValue_forKey_inDomain, "setMachineIntValue:forKey:inDomain:", ::ostrel::frame::kNoDeadline, void, \
    std::uint32_t, std::string, std::optional<std::string>) \
  M(setMachineArray_forKey_inDomain, "setMachineArray:forKey:inDomain:", ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::Array, std::string, std::optional<std::string>) \
  M(setMachineDictionary_forKey_inDomain, "setMachineDictionary:forKey:inDomain:", ::ostrel::frame::kNoDeadline, \
    void, ::ostrel::Dictionary, std::string, std::optional<std::string>) \
  M(setMachineString_forKey_inDomain, "setMachineString:forKey:inDomain:", ::ostrel::frame::kNoDeadline, void, \
    std::string, std::string, std::optional<std::string>) \
  M(setTime, "setTime:", ::ostrel::frame::kNoDeadline, void, std::int32_t) \
  M(setTimeZone, "setTimeZone:", ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(setNTPServers, "setNTPServers:", ::ostrel::frame::kNoDeadline, void, std::optional<::ostrel::Array>) \
  M(quit, "quit", ::ostrel::frame::kNoDeadline, ::ostrel::frame::OneWay) \
  M(authenticateUsingAuthorization, "authenticateUsingAuthorization:", ::ostrel::frame::kNoDeadline, bool, \
    ::ostrel::frame::AuthorizationWire)
// clang-format on

namespace ostrel::frame {

// Sharing services, host names and dynamic DNS.
class SharingWriteConfig {
  OSTREL_MESSAGE_SET_BODY(SharingWriteConfig, OSTREL_SHARING_WRITE_CONFIG)
};

// The startup disk and firmware settings.
class StartupDiskWriteConfig {
  OSTREL_MESSAGE_SET_BODY(StartupDiskWriteConfig, OSTREL_STARTUP_DISK_WRITE_CONFIG)
};

// Files, folders, disk images and home folders.
class FilesKorrinWriteConfig {
  OSTREL_MESSAGE_SET_BODY(FilesKorrinWriteConfig, OSTREL_FILES_KORRIN_WRITE_CONFIG)
};

// Encrypted homes and portable user records.
class UsersWriteConfig {
  OSTREL_MESSAGE_SET_BODY(UsersWriteConfig, OSTREL_USERS_WRITE_CONFIG)
};

// The system credential store.
class KeyChainWriteConfig {
  OSTREL_MESSAGE_SET_BODY(KeyChainWriteConfig, OSTREL_KEY_CHAIN_WRITE_CONFIG)
};

// The whole set of `writeconfig`: its own messages and those of the five sets above.
class WriteConfigProtocol : public SharingWriteConfig,
                            public StartupDiskWriteConfig,
                            public FilesKorrinWriteConfig,
                            public UsersWriteConfig,
                            public KeyChainWriteConfig {
  OSTREL_MESSAGE_SET_BODY(WriteConfigProtocol, OSTREL_WRITE_CONFIG_PROTOCOL)

  // Dispatches a message of any of the six interfaces; false when none holds it.
  static bool dispatch(WriteConfigProtocol& self, const platform::IncomingMessage& message, platform::MessageReader& in,
                       platform::MessageWriter* out) {
    return dispatchOwn(self, message, in, out) || SharingWriteConfig::dispatchOwn(self, message, in, out) ||
           StartupDiskWriteConfig::dispatchOwn(self, message, in, out) ||
           FilesKorrinWriteConfig::dispatchOwn(self, message, in, out) ||
           UsersWriteConfig::dispatchOwn(self, message, in, out) ||
           KeyChainWriteConfig::dispatchOwn(self, message, in, out);
  }
  static void introspect(std::string& xml) {
    introspectOwn(xml);
    SharingWriteConfig::introspectOwn(xml);
    StartupDiskWriteConfig::introspectOwn(xml);
    FilesKorrinWriteConfig::introspectOwn(xml);
    UsersWriteConfig::introspectOwn(xml);
    KeyChainWriteConfig::introspectOwn(xml);
  }
};

// The typed client proxy of `writeconfig`: every message of WriteConfigProtocol, sent to the
// tool's object. An empty proxy, or one whose tool is gone, sends nothing and yields zero values.
class WriteConfigProtocolProxy final : public WriteConfigProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(WriteConfigProtocolProxy, OSTREL_WRITE_CONFIG_PROTOCOL)
  OSTREL_SHARING_WRITE_CONFIG(OSTREL_MS_PROXY)
  OSTREL_STARTUP_DISK_WRITE_CONFIG(OSTREL_MS_PROXY)
  OSTREL_FILES_KORRIN_WRITE_CONFIG(OSTREL_MS_PROXY)
  OSTREL_USERS_WRITE_CONFIG(OSTREL_MS_PROXY)
  OSTREL_KEY_CHAIN_WRITE_CONFIG(OSTREL_MS_PROXY)
};

// Serves a WriteConfigProtocol implementation on a connection.
using WriteConfigProtocolObject = MessageSetObject<WriteConfigProtocol>;

}  // namespace ostrel::frame
