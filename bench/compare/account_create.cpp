// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrel_account_create: makes N accounts on an embedded machine the way a front-end does, end to
// end (User::newUser, a short name and home, commitChanges, then the home folder from the
// template through the helper tool), as root; the Ostrel side of bench/compare/accounts.
//
//   ostrel_account_create --root DIR [--count N] [--prefix NAME]   (accounts NAME1 ... NAMEN)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ostrel/accounts/User.h"
#include "ostrel/frame/DSAuthenticator.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"

int main(int argc, char** argv) {
  std::string root;
  int count = 200;
  std::string prefix = "user";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--prefix") == 0) prefix = argv[i + 1];
  }
  if (root.empty() || count <= 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): ostrel_account_create --root DIR [--count N] [--prefix NAME]\n");
    return 2;
  }
  ::setenv("OSTREL_ROOT", root.c_str(), 1);
  using namespace ostrel;
  std::shared_ptr<platform::Authorization> authorization;
  if (platform::services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                              platform::kAuthorizationFlagDefaults,
                                                              &authorization) != platform::errAuthorizationSuccess ||
      !frame::DSAuthenticator::sharedDSAuthenticator()->authenticateUsingAuthorizationSync(authorization)) {
    std::fprintf(stderr, "ostrel_account_create: the root authorization was refused\n");
    return 1;
  }
  for (int i = 1; i <= count; ++i) {
    const std::string name = prefix + std::to_string(i);
    const auto user = User::newUser();
    user->setName(name);
    user->setHomeDirectory(platform::linuxPath("/Users/" + name));
    if (!user->commitChanges() || !user->createHomeDirectory()) {
      std::fprintf(stderr, "ostrel_account_create: %s was not created with its home\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
