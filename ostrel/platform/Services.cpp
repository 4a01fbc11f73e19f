#include "ostrel/platform/Services.h"

#include "ostrel/platform/linux/LocalDirectoryService.h"
#include "ostrel/platform/linux/MecabAnalyser.h"
#include "ostrel/platform/linux/PreferenceFiles.h"
#include "ostrel/platform/linux/ProcessAuthorization.h"
#include "ostrel/platform/linux/SystemRandom.h"

namespace ostrel::platform {

Services& services() {
  // Deliberately leaked: no destructor may run at exit while other shared instances still call in.
  static Services* registry = new Services{
      .random = new native::SystemRandom,
      .directory = new native::LocalDirectoryService,
      .authorization = new native::ProcessAuthorizationAuthority,
      .preferenceStore = new native::PreferenceFiles,
      .morphologicalAnalyser = new native::MecabAnalyser,
  };
  return *registry;
}

}  // namespace ostrel::platform
