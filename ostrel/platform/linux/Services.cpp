// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Services.h"

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/platform/linux/BusDistributedObjects.h"
#include "ostrel/platform/linux/BusNotificationCenter.h"
#include "ostrel/platform/linux/CupsPrintingSystem.h"
#include "ostrel/platform/linux/DirectoryIdentityService.h"
#include "ostrel/platform/linux/GLibRunLoop.h"
#include "ostrel/platform/linux/Hostnamed.h"
#include "ostrel/platform/linux/IcuTransliteration.h"
#include "ostrel/platform/linux/LocalNotificationCenter.h"
#include "ostrel/platform/linux/MachinePowerManagement.h"
#include "ostrel/platform/linux/MasterPasswordFile.h"
#include "ostrel/platform/linux/ModuleAnalyser.h"
#include "ostrel/platform/linux/PreferenceFiles.h"
#include "ostrel/platform/linux/ProcessAuthorization.h"
#include "ostrel/platform/linux/SpawnProcessLauncher.h"
#include "ostrel/platform/linux/SystemRandom.h"
#include "ostrel/platform/linux/SystemdManager.h"
#include "ostrel/platform/linux/SystemdServices.h"
#include "ostrel/platform/linux/TimedatedClient.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"
#include "ostrel/platform/linux/directory/StoreMembershipResolver.h"

// The one place that wires the interface's registry to the Linux implementations.

namespace ostrel::platform {

// Builds, on the first call, one registry that holds a heap-allocated Linux implementation for
// each interface member it names, and hands that same registry to every later caller. C++
// initialises a function-local static once, so threads that race on the first call wait for one of
// them to finish. The implementations' constructors run inside that step, so none of them may call
// services() itself: re-entering the initialisation is undefined behaviour. The designated
// initialisers must keep the order in which Services declares its members. The host name entry
// receives a callable, which opens a bus connection only when it is invoked.
Services& services() {
  // No destructor may run at exit while other shared instances still call in.
  static const NeverDestroyed<Services> registry(Services{
      .random = new native::SystemRandom,
      .runLoop = new native::GLibRunLoop,
      .distributedObjects = new native::BusDistributedObjects,
      .processLauncher = new native::SpawnProcessLauncher,
      .notificationCenter = new native::LocalNotificationCenter,
      .distributedNotificationCenter = new native::BusNotificationCenter,
      .directory = new native::LocalDirectoryService,
      .authorization = new native::ProcessAuthorizationAuthority,
      .preferenceStore = new native::PreferenceFiles,
      .morphologicalAnalyser = new native::ModuleAnalyser,
      .identity = new native::DirectoryIdentityService,
      .serviceManager = new native::SystemdServices,
      .timeDate = new native::TimedatedClient,
      .powerManagement = new native::MachinePowerManagement,
      .transliteration = new native::IcuTransliteration,
      .membershipResolver = new native::StoreMembershipResolver,
      .hostNames = new native::HostnamedHostNames([] { return native::openSystemBus(); }),
      .printingSystem = new native::CupsPrintingSystem,
      .diskImages = new native::MasterPasswordFile,
  });
  // Yields a mutable Services even though the wrapper is const, so a member replaced through this
  // reference is replaced for the whole process.
  return *registry;
}

}  // namespace ostrel::platform
