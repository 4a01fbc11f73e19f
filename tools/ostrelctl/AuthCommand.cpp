// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl auth [--auth-user NAME [--password-stdin]]: authenticates as an administrator (the
// helper tool is started and accepts the authorization, the local directory node is
// authenticated) and reports the result.

#include <iostream>
#include <memory>

#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

void addAuthCommand(CommandLine& line) {
  auto options = std::make_shared<AuthOptions>();
  CLI::App* auth =
      line.addCommand(line.program(), "auth", "authenticate as an administrator through the helper tool", [options] {
        std::string error;
        const auto session = AdminSession::open(*options, &error);
        if (!session) return fail(error);
        std::cout << "authenticated as " << session->user()
                  << ": the helper tool accepted the authorization and the local "
                     "directory node is authenticated\n";
        return kExitSuccess;
      });
  addAuthOptions(*auth, *options);
}

}  // namespace ostrelctl
