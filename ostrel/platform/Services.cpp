#include "ostrel/platform/Services.h"

#include "ostrel/platform/linux/SystemRandom.h"

namespace ostrel::platform {

Services& services() {
  // Deliberately leaked: no destructor may run at exit while other shared instances still call in.
  static Services* registry = new Services{
      .random = new native::SystemRandom,
  };
  return *registry;
}

}  // namespace ostrel::platform
