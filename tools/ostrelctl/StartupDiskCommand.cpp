// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl startup images | select NAME [--server HOST] | variables | set-variable NAME VALUE |
// delete-variable NAME: what the machine starts from. The network startup images are those
// announced in the machine's network-boot folder, found by the read helper; the firmware
// variables are EFI variables on the machine itself when it has them and the machine's
// firmware-variable store otherwise. Changing authenticates as an administrator (a root process as
// root).

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/StartupReporterProtocol.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/settings/host/NVRAMConfig.h"
#include "ostrel/settings/host/ReadConfigManager.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

namespace platform = ostrel::platform;
using ostrel::Value;

// Collects what the tools report.
class Reporter final : public ostrel::frame::StartupReporterProtocol {
 public:
  // Keeps the whole list, so that an answer with no images can be told apart from no answer.
  void foundSkarnImages(const ostrel::Array& images) override { found = images; }
  void startupFromSkarnImageSet(bool set) override { result = set; }
  std::optional<ostrel::Array> found;
  // Unset until a report comes in, which lets the caller treat silence as failure.
  std::optional<bool> result;
};

// Wraps the reporter in the object type that the configuration calls report to. The wrapper shares
// ownership, so the caller can go on reading the same reporter after the call.
platform::ObjectReference referenceTo(const std::shared_ptr<Reporter>& reporter) {
  return platform::ObjectReference(std::make_shared<ostrel::frame::StartupReporterProtocolObject>(
      std::static_pointer_cast<ostrel::frame::StartupReporterProtocol>(reporter)));
}

// Gives an empty string both for a missing key and for a value that is not text, so callers can
// print or compare the result without a check of their own.
std::string textAt(const ostrel::Dictionary& image, const char* key) {
  const Value* value = image.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? *text : std::string();
}

// The announced images, through the read helper; nullopt (with a message) when it did not answer.
std::optional<ostrel::Array> searchImages() {
  // A new reporter for each search means that found can only hold the answer to this request.
  auto reporter = std::make_shared<Reporter>();
  ostrel::NVRAMConfig::sharedNVRAMConfig()->lookForSkarnServersAndReportTo(referenceTo(reporter));
  // The connection to the read helper is dropped once the search call has returned, whether or not
  // an answer came.
  ostrel::ReadConfigManager::sharedManager()->disconnect();
  // The result of fail is discarded because its message is what counts here; callers see the empty
  // optional and return the failure code themselves.
  if (!reporter->found) (void)fail("the read helper readconfig did not answer (see the system log for why)");
  return reporter->found;
}

// An empty list of images is a normal result and prints as an empty array or table. Only a search
// without an answer is a failure.
int images(const OutputOptions& output) {
  const auto found = searchImages();
  if (!found) return kExitFailure;
  if (output.jsonMode() != JsonMode::Off) {
    Json list = Json::array();
    for (const Value& image : *found) {
      Json entry = Json::object();
      for (const auto& field : *image.dictionaryValue()) {
        // The JSON output carries each field of the image. Text goes in as it is, and a value of
        // another type goes in as its description.
        const std::string* text = field.value().stringValue();
        entry[field.key()] = text ? Json(*text) : Json(field.value().description());
      }
      list.push_back(entry);
    }
    printJson(list, output.jsonMode());
    return kExitSuccess;
  }
  Table table({"NAME", "SERVER", "DESCRIPTION"});
  for (const Value& image : *found) {
    const auto& fields = *image.dictionaryValue();
    // The table shows just three fields, and one that an image lacks leaves an empty cell.
    table.addRow({textAt(fields, "Name"), textAt(fields, "Server"), textAt(fields, "Description")});
  }
  table.print(output);
  return kExitSuccess;
}

// Searches afresh, narrows the result to a single image, then authenticates and has that image
// made the startup image. A name that is unknown or ambiguous is refused before the password is
// asked for.
int select(const std::string& name, const std::optional<std::string>& server, const AuthOptions& auth) {
  const auto found = searchImages();
  if (!found) return kExitFailure;
  std::vector<Value> matches;
  for (const Value& image : *found) {
    const auto& fields = *image.dictionaryValue();
    // Without a server the name alone decides. If hosts A and B both announce "Lab", the name
    // gives two matches and is refused, while adding --server A leaves one.
    if (textAt(fields, "Name") == name && (!server || textAt(fields, "Server") == *server)) matches.push_back(image);
  }
  if (matches.empty()) return fail("no announced network startup image is named " + quotedForTerminal(name));
  if (matches.size() > 1)
    return fail("several servers announce " + quotedForTerminal(name) + ": name one with --server");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  auto reporter = std::make_shared<Reporter>();
  // The image is passed on just as it was announced, with its other fields, and not only by its
  // name.
  ostrel::NVRAMConfig::sharedNVRAMConfig()->setStartupFromSkarnImage_reportSuccessTo(matches.front(),
                                                                                     referenceTo(reporter));
  // Comparing the optional with true covers two failures at once: a report of false, and no report
  // at all.
  if (reporter->result != true)
    return fail("the helper tool did not make " + quotedForTerminal(name) + " the startup image");
  std::cout << "the machine starts from " << name << " on " << textAt(*matches.front().dictionaryValue(), "Server")
            << '\n';
  return kExitSuccess;
}

constexpr const char* kEfiVariables = "/sys/firmware/efi/efivars";
// Files in this folder are named after the variable, a dash and the vendor's GUID. The dash is
// part of this constant, so cutting the suffix off leaves the bare name.
constexpr const char* kVendorSuffix = "-7c1f8d4e-3a52-4b9e-9f61-2d0e5a7b8c43";

bool onEfi() {
  struct stat st {};
  // With any other system root the store is used, so that work on a mounted or test system does
  // not show the running machine's firmware variables. For the same reason the folder's path is
  // not passed through systemPath.
  return platform::systemRoot() == "/" && ::lstat(kEfiVariables, &st) == 0 && S_ISDIR(st.st_mode);
}

// The variables: the tool's EFI variables on the machine itself with EFI, else the store.
std::vector<std::pair<std::string, std::string>> variables() {
  std::vector<std::pair<std::string, std::string>> out;
  if (onEfi()) {
    std::error_code error;
    // The error_code forms keep a folder that cannot be read from throwing. An error ends the
    // loop, and the variables gathered so far are still returned.
    for (std::filesystem::directory_iterator it(kEfiVariables, error), end; !error && it != end; it.increment(error)) {
      const std::string file = it->path().filename().string();
      // Variables of other vendors are skipped, so the firmware's own settings do not show up in
      // the list.
      if (!file.ends_with(kVendorSuffix)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      // The first four bytes are the variable's attributes.
      out.emplace_back(file.substr(0, file.size() - std::string_view(kVendorSuffix).size()),
                       data.str().size() >= 4 ? data.str().substr(4) : std::string());
    }
    return out;
  }
  const auto store = ostrel::readPropertyListFile(platform::systemPath("/var/db/nvram.plist"));
  // A store that is missing or is not a dictionary gives an empty list and no error.
  if (!store || !store->dictionaryValue()) return out;
  for (const auto& entry : *store->dictionaryValue()) {
    const std::string* text = entry.value().stringValue();
    // An entry that is not text keeps its name in the list, with an empty value.
    out.emplace_back(entry.key(), text ? *text : std::string());
  }
  return out;
}

// Prints what variables() gathered, as one JSON object keyed by name or as a table. Reading needs
// no authentication.
int listVariables(const OutputOptions& output) {
  const auto found = variables();
  if (output.jsonMode() != JsonMode::Off) {
    Json object = Json::object();
    for (const auto& [name, value] : found) object[name] = value;
    printJson(object, output.jsonMode());
    return kExitSuccess;
  }
  Table table({"NAME", "VALUE"});
  for (const auto& [name, value] : found) table.addRow({name, value});
  table.print(output);
  return kExitSuccess;
}

// Sends one firmware-variable command to the helper tool and prints the given message if it was
// accepted. Both set-variable and delete-variable end up here; only the command's text differs.
int issue(const std::string& command, const std::string& done, const AuthOptions& auth) {
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  if (!ostrel::NVRAMConfig::sharedNVRAMConfig()->write(Value(command))) {
    return fail("the helper tool refused the firmware-variable command (see the system log for why)");
  }
  std::cout << done << '\n';
  return kExitSuccess;
}

}  // namespace

// Registers the startup commands. Parsed values are held in shared pointers captured by the
// handlers, which run after this function has returned.
void addStartupDiskCommand(CommandLine& line) {
  CLI::App* startup = line.addGroup(line.program(), "startup",
                                    "choose what the machine starts from: network images and firmware variables");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*startup, "images", "list the network startup images announced to the machine",
                                        [output] { return images(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    // Stays empty unless --server is given, which select takes to mean that any server will do.
    auto server = std::make_shared<std::optional<std::string>>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*startup, "select", "make an announced network image the startup image",
                                        [name, server, auth] { return select(*name, *server, *auth); });
    command->add_option("NAME", *name, "the image's name, as `startup images` lists it")->required()->type_name("");
    command->add_option("--server", *server, "the server that announces it, when several do")->type_name("HOST");
    addAuthOptions(*command, *auth);
  }
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*startup, "variables", "list the firmware variables set through Ostrel",
                                        [output] { return listVariables(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*startup, "set-variable", "set a firmware variable", [name, value, auth] {
      // The name and value are joined into one command: boot-args and -v become "boot-args=-v".
      return issue(*name + "=" + *value, *name + " is set", *auth);
    });
    command->add_option("NAME", *name, "letters, digits, '-', '_' and '.', such as boot-args")
        ->required()
        ->type_name("");
    command->add_option("VALUE", *value, "its text")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    // Deletion is the same kind of command with a leading -d, so boot-args becomes "-d boot-args".
    CLI::App* command = line.addCommand(*startup, "delete-variable", "delete a firmware variable",
                                        [name, auth] { return issue("-d " + *name, *name + " is deleted", *auth); });
    command->add_option("NAME", *name, "the variable's name")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
}

}  // namespace ostrelctl
