// ostrelctl auth --auth-user NAME [--password-stdin]: authenticates as an administrator (the
// helper tool is started and accepts the authorization, the local directory node is
// authenticated) and reports the result.

#include <iostream>

#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {
namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kAuthCommand{"auth", "--auth-user NAME [--password-stdin]",
                                  "authenticate as an administrator through the helper tool", run};

namespace {

int run(std::span<const std::string> args) {
  AuthOptions options;
  std::vector<std::string> positional;
  std::string error;
  if (!parseAuthOptions(args, &options, &positional, &error)) return fail(error);
  if (!positional.empty() || !options.user) return usage(kAuthCommand);
  const auto session = AdminSession::open(options, &error);
  if (!session) return fail(error);
  std::cout << "authenticated as " << session->user()
            << ": the helper tool accepted the authorization and the local directory node is authenticated\n";
  return 0;
}

}  // namespace
}  // namespace ostrelctl
