// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The registry of active platform implementations. Library code reaches every operating-system
// service through it; the defaults are always the real implementations. Tests may swap one in a
// scope with ScopedService. One line per service.

#include "ostrel/core/Export.h"

namespace ostrel::platform {

class Random;
class RunLoop;
class DistributedObjects;
class ProcessLauncher;
class NotificationCenter;
class DistributedNotificationCenter;
class DirectoryService;
class AuthorizationAuthority;
class PreferenceStore;
class MorphologicalAnalyser;
class IdentityService;
class ServiceManager;
class TimeDateService;
class PowerManagement;
class Transliteration;
class MembershipResolver;
class HostNames;
class PrintingSystem;
class DiskImageService;

struct Services {
  Random* random;
  RunLoop* runLoop;
  DistributedObjects* distributedObjects;
  ProcessLauncher* processLauncher;
  NotificationCenter* notificationCenter;
  DistributedNotificationCenter* distributedNotificationCenter;
  DirectoryService* directory;
  AuthorizationAuthority* authorization;
  PreferenceStore* preferenceStore;
  MorphologicalAnalyser* morphologicalAnalyser;
  IdentityService* identity;
  ServiceManager* serviceManager;
  TimeDateService* timeDate;
  PowerManagement* powerManagement;
  Transliteration* transliteration;
  MembershipResolver* membershipResolver;
  HostNames* hostNames;
  PrintingSystem* printingSystem;
  DiskImageService* diskImages;
};

// The process's registry, made on first use with the native implementations and never destroyed
// (the wiring is platform/linux/Services.cpp, so that this folder names no implementation).
[[nodiscard]] OSTREL_EXPORT Services& services();

// Replaces one service for the lifetime of the object, then restores the previous one.
//   ScopedService<Random> fake(&Services::random, &countingRandom);
template <class Service>
class ScopedService {
 public:
  ScopedService(Service* Services::*member, Service* replacement) : member_(member), previous_(services().*member) {
    services().*member_ = replacement;
  }
  ~ScopedService() { services().*member_ = previous_; }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  Service* Services::*member_;
  Service* previous_;
};

}  // namespace ostrel::platform
