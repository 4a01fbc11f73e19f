// SPDX-License-Identifier: LGPL-2.1-or-later
// The write rules of the local directory, seen by an unprivileged process: the suite runs as root,
// so a forked child gives the sandbox to "nobody" and drops to it, and the rules (not the file
// system) must then refuse or allow each step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "tests/platform/DirectoryClient.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;

// Plays one long sequence of directory and authorization calls against a seeded machine and
// compares each status with the expected one. The steps are built and run in the child, which
// hands back one line of text per mismatch; the test wants that text empty. The steps depend on
// their order: they share one client and one authorization, and each sees the session, passwords
// and records left by those before it. The sequence moves from no session to bob, then ada, then a
// reopened node authenticated through an authorization, and ends with wire forms and an unreadable
// file.
constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kRealName = "dsAttrTypeStandard:RealName";

// One call, run later, with the status it must give. Authorization results use the same type, so
// both kinds can stand in one list.
struct Step {
  const char* what;
  std::function<DirectoryStatus()> run;
  DirectoryStatus expected;
};

// Runs the steps in a child that has dropped to "nobody"; returns the mismatches.
std::string runStepsAsNobody(const SeededMachine& machine, const std::function<std::vector<Step>()>& makeSteps) {
  // Done in the parent, which is still root: an unprivileged process could not give the files
  // away.
  if (!giveToNobody(machine.root())) return "chown failed";
  const auto run = runUnprivileged([&] {
    std::string report;
    // The list is built here and not in the parent, so the client that the steps share opens its
    // session as the unprivileged user.
    for (const Step& step : makeSteps()) {
      const DirectoryStatus got = step.run();
      // A mismatch is noted and the run goes on, so one early failure can cause further lines for
      // the steps that build on it.
      if (got != step.expected) {
        report += std::string(step.what) + ": got " + std::to_string(got) + ", expected " +
                  std::to_string(step.expected) + "\n";
      }
    }
    return report;
  });
  return run.problems();
}

// Returns the first failure of listing, opening or writing, so a refusal at any of these points is
// what the step sees.
DirectoryStatus setFirst(DirectoryClient& client, const std::string& name, const std::string& attribute,
                         const std::string& text) {
  // The first value is replaced through its ID (an account's fields hold one value each), or added
  // when there is none.
  std::vector<FoundRecord> found;
  if (const auto status = client.list({name}, kUsers, {attribute}, &found); status != kDirectoryNoError) return status;
  // Indexing the map creates an empty vector if the record lacks the attribute, which leads to the
  // add below. The pointer stays valid because found outlives the withRecord call.
  const std::vector<FoundValue>* values = found.size() == 1 ? &found[0].attributes[attribute] : nullptr;
  return client.withRecord(kUsers, name, [&](RecordReference record) {
    if (!values || values->empty()) return client.service().addAttributeValue(record, attribute, dataFromText(text));
    return client.service().setAttributeValue(record, attribute, values->front().id, dataFromText(text));
  });
}

// Success becomes 0, which the steps compare with kDirectoryNoError; other codes pass through
// unchanged, so a step can expect errAuthorizationDenied itself.
DirectoryStatus authorizationStatus(AuthorizationStatus status) {
  return status == errAuthorizationSuccess ? 0 : status;
}

TEST(DirectoryPermissionTest, WriteRulesHoldForAnUnprivilegedProcess) {
  SeededMachine machine;
  const std::string report = runStepsAsNobody(machine, [&] {
    // Gives the steps a fixed object whose client can be replaced: after a reopen, lambdas that
    // captured the holder reach the new client. With the shared pointer around it, (*client)->
    // calls the client and **client is a reference to it.
    struct Holder {
      std::unique_ptr<DirectoryClient> client = std::make_unique<DirectoryClient>();
      DirectoryClient* operator->() { return client.get(); }
      DirectoryClient& operator*() { return *client; }
    };
    // Shared and captured by value because the steps run after this lambda has returned, when
    // references to its locals would dangle.
    auto client = std::make_shared<Holder>();
    // The outer pointer is a slot common to all steps; the inner one is the authorization that
    // createAuthorization writes there.
    auto authorization = std::make_shared<std::shared_ptr<Authorization>>();
    const std::string clear(kDSStdAuthNodeNativeClearTextOK);
    // Binds a name and returns the step. Each use has its own name, so a record created earlier
    // cannot affect a later result.
    const auto create = [client](const char* name) {
      return [client, name] { return (*client)->service().createRecord((*client)->node(), kUsers, name); };
    };
    const auto reopen = [client] {
      // Closing the node drops its authentication.
      client->client.reset();
      // Assigning without the reset above would open the new session while the old one was still
      // open.
      client->client = std::make_unique<DirectoryClient>();
      return (*client)->openStatus();
    };
    // Authenticates the node with whatever authorization the slot holds when the step runs, so the
    // same lambda serves twice: first with one made without credentials, then with ada's.
    const auto usingAuthorization = [client, authorization] {
      AuthorizationExternalForm form{};
      // Without an authorization or its external form, the step gives -1 and the service is not
      // asked.
      if (!*authorization || (*authorization)->makeExternalForm(&form) != errAuthorizationSuccess) return -1;
      DataBuffer data(32);
      (void)data.append(form);
      return (*client)->service().authenticate((*client)->node(), kDSStdAuthWithAuthorizationRef, false, data, nullptr,
                                               nullptr);
    };
    // A null user or password means that credential is left out, not that it is empty.
    const auto makeAuthorization = [authorization](const char* user, const char* password,
                                                   std::vector<std::string> rights) {
      // Copies the rights and the pointers; the secret is built anew in each run and lives until
      // the call returns.
      return [=] {
        std::optional<SecretBytes> secret;
        if (password) secret.emplace(password);
        return authorizationStatus(services().authorization->createAuthorization(
            user ? std::optional<std::string>(user) : std::nullopt, secret ? &*secret : nullptr, rights,
            kAuthorizationFlagInteractionAllowed, authorization.get()));
      };
    };
    // Order matters. Bob's password becomes "bob-2" midway, and his later authorization uses it,
    // so that denial is about the right and not the password. Ada's steps come after bob's
    // refusals, and reopening drops her session so that the next creates depend on the
    // authorization alone.
    return std::vector<Step>{
        {"create without a session", create("x1"), kDirectoryPermissionDenied},
        {"change a name without a session", [=] { return setFirst(**client, "bob", kRealName, "B"); },
         kDirectoryPermissionDenied},
        {"check admin only",
         [=] {
           // The final true asks for a check only: the password is accepted, yet the create that
           // follows is still refused.
           return (*client)->authenticate(clear, {"ada", SeededMachine::kAdminPassword}, true);
         },
         kDirectoryNoError},
        {"check-only left no session", create("x2"), kDirectoryPermissionDenied},
        {"read a hash without a session",
         [=] { return (*client)->authenticate(kDSStdAuthReadSecureHash, {"bob"}, false); }, kDirectoryPermissionDenied},
        {"wrong password",
         [=] {
           return (*client)->authenticate(clear, {"bob", "nope"}, false);
         },
         kDirectoryAuthenticationFailed},
        {"session as bob",
         [=] {
           // With false the node stays authenticated as bob, and the steps up to ada's session run
           // with his rights.
           return (*client)->authenticate(clear, {"bob", SeededMachine::kUserPassword}, false);
         },
         kDirectoryNoError},
        {"bob changes his full name", [=] { return setFirst(**client, "bob", kRealName, "Robert"); },
         kDirectoryNoError},
        {"bob changes his hint",
         [=] { return setFirst(**client, "bob", "dsAttrTypeStandard:AuthenticationHint", "h"); }, kDirectoryNoError},
        {"bob changes his user ID", [=] { return setFirst(**client, "bob", "dsAttrTypeStandard:UniqueID", "0"); },
         kDirectoryPermissionDenied},
        {"bob grants himself a marker",
         [=] { return setFirst(**client, "bob", "dsAttrTypeNative:_writers_UserCertificate", "bob"); },
         kDirectoryPermissionDenied},
        {"bob changes ada's name", [=] { return setFirst(**client, "ada", kRealName, "Eve"); },
         kDirectoryPermissionDenied},
        {"bob creates", create("x3"), kDirectoryPermissionDenied},
        {"bob reads a hash", [=] { return (*client)->authenticate(kDSStdAuthReadSecureHash, {"bob"}, false); },
         kDirectoryPermissionDenied},
        {"bob sets ada's password",
         [=] {
           // The refusal must also leave the password alone: ada signs in with her original one
           // further down.
           return (*client)->authenticate(kDSStdAuthSetPasswdAsRoot, {"ada", "taken"}, true);
         },
         kDirectoryPermissionDenied},
        {"bob changes his own password",
         [=] {
           // The items are name, old password and new password. Despite the true, the password
           // does change, as the next step shows; the node's session remains the one opened above.
           return (*client)->authenticate(kDSStdAuthChangePasswd, {"bob", SeededMachine::kUserPassword, "bob-2"}, true);
         },
         kDirectoryNoError},
        {"bob's new password",
         [=] {
           return (*client)->authenticate(clear, {"bob", "bob-2"}, true);
         },
         kDirectoryNoError},
        {"session as ada",
         [=] {
           // Replaces bob's session on the same node, so creating records and changing another
           // user's ID are now allowed.
           return (*client)->authenticate(clear, {"ada", SeededMachine::kAdminPassword}, false);
         },
         kDirectoryNoError},
        {"ada creates", create("x4"), kDirectoryNoError},
        {"ada changes bob's ID", [=] { return setFirst(**client, "bob", "dsAttrTypeStandard:UniqueID", "503"); },
         kDirectoryNoError},
        {"ada reads a hash", [=] { return (*client)->authenticate(kDSStdAuthReadSecureHash, {"bob"}, false); },
         kDirectoryNoError},
        {"close and reopen", reopen, kDirectoryNoError},
        {"the session is gone", create("x5"), kDirectoryPermissionDenied},
        {"authorization for bob", makeAuthorization("bob", "bob-2", {"system.preferences"}), errAuthorizationDenied},
        {"authorization with a wrong password", makeAuthorization("ada", "nope", {"system.preferences"}),
         errAuthorizationDenied},
        {"rights without credentials", makeAuthorization(nullptr, nullptr, {"system.preferences"}),
         errAuthorizationInteractionNotAllowed},
        {"no credentials, no rights", makeAuthorization(nullptr, nullptr, {}), kDirectoryNoError},
        {"an unverified authorization does not authenticate", usingAuthorization, kDirectoryAuthenticationFailed},
        {"authorization for ada", makeAuthorization("ada", SeededMachine::kAdminPassword, {"system.preferences"}),
         kDirectoryNoError},
        {"node authenticated with it", usingAuthorization, kDirectoryNoError},
        {"create with the authorization", create("x6"), kDirectoryNoError},
        {"further rights for ada",
         [=] { return authorizationStatus((*authorization)->copyRights({"other.right"}, {})); }, kDirectoryNoError},
        {"root wire form from a user",
         [=] {
           // Built by hand with a root claim and no credential. The caller's user ID is that of
           // the unprivileged child, so the claim alone must not be enough.
           AuthorizationWire wire;
           wire.credentialKind = "root";
           wire.subjectName = "root";
           std::shared_ptr<Authorization> decoded;
           return authorizationStatus(services().authorization->decodeAuthorization(wire, ::getuid(), -1, &decoded));
         },
         errAuthorizationDenied},
        {"ada's wire form verifies",
         [=] {
           // Round trip: the authorization made for ada is encoded and decoded again under the
           // child's own user ID.
           std::shared_ptr<Authorization> decoded;
           return authorizationStatus(
               services().authorization->decodeAuthorization((*authorization)->encode(), ::getuid(), -1, &decoded));
         },
         kDirectoryNoError},
        {"a tampered wire form does not",
         [=] {
           // Only the credential differs from the step before, so the denial shows that decoding
           // checks it instead of relying on the name.
           AuthorizationWire wire = (*authorization)->encode();
           wire.credential = SecretBytes("guess");
           std::shared_ptr<Authorization> decoded;
           return authorizationStatus(services().authorization->decodeAuthorization(wire, ::getuid(), -1, &decoded));
         },
         errAuthorizationDenied},
        {"an unreadable record file is an error",
         [=, &machine] {
           // The child owns the file since the tree was given to it, so it may change the mode;
           // mode 0 then stops its reads, which it would not do for root.
           const std::string file = machine.nodeFolder() + "/Users/bob.plist";
           ::chmod(file.c_str(), 0);
           std::vector<FoundRecord> found;
           // The hint is kept in the store: the listing must read the file.
           const auto status =
               (*client)->list({std::string(kDSRecordsAll)}, kUsers,
                               {std::string(kDSNAttrRecordName), std::string(kDS1AttrAuthenticationHint)}, &found);
           ::chmod(file.c_str(), 0644);
           // The mode is put back before returning, whatever the listing gave, so the file is
           // readable again afterwards.
           return status;
         },
         kDirectoryStoreUnreadable},
    };
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace ostrel::test
