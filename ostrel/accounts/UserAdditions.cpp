// SPDX-License-Identifier: LGPL-2.1-or-later
// The Additions group of User: portable and encrypted homes, the master password of encrypted
// homes, pairing with a directory server's account, the size of the home-folder template and the
// default managed settings.

#define OSTREL_LOG_UNIT "User"

#include <string.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/DiskImageService.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/managed/BraskPrefObject.h"
#include "ostrel/util/UserUtilities.h"
#include "ostrel/util/cXMLDataConvertor.h"

namespace ostrel {

namespace {

// Works out whether a user's home is portable or encrypted from two stored texts, the home
// directory path and the home-location text, instead of keeping flags. The home-location text is
// parsed for its "url" entry; a file URL there names the disk image, and the setter builds the
// same form back from a path. Password changes go through the gated tool, while pairing and
// unpairing launch a separate tool, feed it the authorization form on standard input and then
// refresh the attribute the account lookup reads. The template size adds a shared folder and one
// language folder chosen from preferences.
constexpr std::string_view kVolumes = "/Volumes";
constexpr std::string_view kUsers = "/Users";
constexpr std::string_view kProxyFileName = ".PortableUserRecord.xml";
constexpr std::string_view kImageExtension = "sparsebundle";
constexpr std::string_view kHomeTemplate = "/System/Library/User Template";
constexpr std::string_view kPairingTool = "/System/Library/CoreServices/UpgradeUser";
constexpr std::string_view kHomeLocationElement = "home_dir";
constexpr std::string_view kURLKey = "url";
constexpr std::string_view kWendPrefix = "wend:/";

// The path components of an absolute path, the root "/" first, as a path splitter gives them.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped, so doubled or trailing slashes add no component: "/a//b/" gives
    // "/", "a", "b". Callers that index into the result rely on this.
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Adds a separator only when one is needed; an empty folder yields the bare name, which is then a
// relative path.
std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "file://" and the path, every byte but the unreserved ones and the separators percent-encoded;
// none for a path that names no file (relative, or holding a NUL byte).
std::optional<std::string> fileURLOfPath(const std::string& path) {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path) {
    if (isUnreserved(c) || c == '/') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
  return url;
}

// Returns -1 for a character that is no hex digit; schemeOfURL uses that to reject broken escapes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme of a URL text, lower-cased; none when the text is no valid URL: a scheme of a letter
// and letters, digits, "+", "-" or "."; then no white space, control byte or broken escape.
std::optional<std::string> schemeOfURL(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and signs are accepted from the second character on, so "1a:" is rejected and "a1:"
    // is accepted.
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return std::nullopt;
    // Among letters, those up to 'Z' are the upper-case ones, so "FILE:" yields "file" and callers
    // can compare the scheme directly.
    scheme.push_back(static_cast<char>(letter && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  for (std::size_t i = colon + 1; i < url.size(); ++i) {
    // The cast keeps bytes of 0x80 and above out of the control range; where char is signed they
    // would be negative and fail the first test.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return std::nullopt;
    // Both digits must exist within the text: "a:%4" has size 4 with the "%" at 2, so 2 + 2 >= 4
    // rejects it. pathOfFileURL depends on this check when it reads two characters past a "%".
    if (c == '%' && (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)) return std::nullopt;
  }
  return scheme;
}

// The decoded path of a file URL ("file:///p" or "file://localhost/p"); none when it has another
// host, no absolute path, or decodes to a NUL byte.
std::optional<std::string> pathOfFileURL(const std::string& url) {
  // The caller must have passed the URL through schemeOfURL first: this code takes the colon for
  // granted and does not check the escapes again. A form without a host part, "file:/p", skips the
  // host test and is accepted too.
  std::string rest = url.substr(url.find(':') + 1);
  if (rest.starts_with("//")) {
    rest.erase(0, 2);
    const std::size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    // A host with no slash after it leaves an empty rest, which the absolute-path test below turns
    // into none.
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  // The query and fragment are cut before decoding, so an encoded "%3F" survives as a literal "?"
  // in the path while a bare "?" ends it.
  if (const std::size_t end = rest.find_first_of("?#"); end != std::string::npos) rest.erase(end);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // For "%2D" this is 2 * 16 + 13 = 45, the byte for "-". The index then moves on by two, and
      // the loop adds the third step.
      path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // An escape of "%00" gets past the syntax check, so the NUL test has to run on the decoded
  // bytes.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The "url" of a home-location text, or none.
std::optional<std::string> homeLocationURL(const std::optional<std::string>& homeloc) {
  if (!homeloc) return std::nullopt;
  const std::optional<Dictionary> parsed = MutableDictionaryFromPseudoXMLString(*homeloc);
  if (!parsed) return std::nullopt;
  const Value* url = parsed->find(kURLKey);
  // An entry that is missing and one that is not text are treated alike, as no location.
  if (url == nullptr || url->stringValue() == nullptr) return std::nullopt;
  return *url->stringValue();
}

// Wipes a string that held a secret.
void wipe(std::string& secret) noexcept {
  // explicit_bzero is used because a plain memset before clear() could be dropped by the optimizer
  // as a dead store. It has to come first: after clear() the size is 0 and nothing would be
  // overwritten.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The pairing tool's failure line.
void logToolFailure(const std::string& description, const std::string& name) {
  log::line("caught exception " + description + ": named " + name + " while try to run UpgradeUser");
}

// The result of one run of the pairing tool. A run that exited with a non-zero code still counts
// as ran, so callers must look at the status as well; when ran is false the output stays empty.
struct ToolRun {
  bool ran = false;  // the tool was started and the exchange with it went through
  platform::ExitStatus status;
  std::string output;
};

// Runs the pairing tool with `arguments`, writing `input` (may be empty) to its standard input
// and closing it; `emptyEnvironment` gives the tool no environment at all.
ToolRun runPairingTool(const std::vector<std::string>& arguments, std::string_view input, bool captureOutput,
                       bool emptyEnvironment) {
  ToolRun run;
  platform::LaunchOptions options;
  options.executable = platform::systemPath(kPairingTool);
  options.arguments = arguments;
  options.standardInputPipe = true;
  options.captureOutput = captureOutput;
  if (emptyEnvironment) options.environment = std::vector<std::string>{};
  std::unique_ptr<platform::ChildProcess> child = platform::services().processLauncher->launch(options);
  if (!child) {
    logToolFailure("the pairing tool " + options.executable + " could not be started", "LaunchFailure");
    return run;
  }
  // The outcome of the write is only noted here. Closing the input gives the tool its end of file,
  // and waiting collects its exit status, and both must happen even when the write failed, so the
  // failure is reported after them.
  const bool written = input.empty() || child->writeInput(input);
  child->closeInput();
  run.status = child->wait();
  if (!written) {
    logToolFailure("the pairing tool stopped reading its input", "InputFailure");
    return run;
  }
  // A tool ended by a signal has no exit code to pass on, so ran stays false and the pairing
  // methods return -1.
  if (!run.status.exited) {
    logToolFailure("the pairing tool ended by signal " + std::to_string(run.status.signal), "AbnormalExit");
    return run;
  }
  run.ran = true;
  if (captureOutput) run.output = child->output();
  return run;
}

// Holds the node name in a function-level static, so one value serves every User object for the
// life of the process. It is unset until SBSNodeName has stored a successful answer.
std::optional<std::string>& rememberedNodeName() {
  static std::optional<std::string> name;
  return name;
}

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  // Text made up of white space alone gives an empty string. Past this point a non-space character
  // exists, so the search from the end must find one too.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Language folder names and the identifiers they stand for, in place of a localization naming
// service: the names the template has used and the codes themselves.
struct LanguageName {
  std::string_view folder;
  std::string_view identifier;
};
// Folder names are compared exactly, including case, before the form of a code is tried. "German"
// therefore gives "de", although its six letters would fail the code test.
constexpr LanguageName kLanguageNames[] = {
    {"English", "en"}, {"Japanese", "ja"},  {"French", "fr"},     {"German", "de"},  {"Spanish", "es"},
    {"Italian", "it"}, {"Dutch", "nl"},     {"Portuguese", "pt"}, {"Swedish", "sv"}, {"Danish", "da"},
    {"Finnish", "fi"}, {"Norwegian", "nb"}, {"Polish", "pl"},     {"Russian", "ru"}, {"Korean", "ko"},
    {"Chinese", "zh"}, {"Czech", "cs"},     {"Hungarian", "hu"},  {"Turkish", "tr"}, {"Greek", "el"},
};

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Step one: a folder name to its localization code; none when it is neither a known language name
// nor has the form of a code (two or three letters, then "_" or "-" subtags of letters and digits).
std::optional<std::string> localizationCode(const std::string& name) {
  for (const LanguageName& language : kLanguageNames) {
    if (name == language.folder) return std::string(language.identifier);
  }
  std::size_t letters = 0;
  while (letters < name.size() && isAsciiLetter(name[letters])) ++letters;
  // Counts just the leading run of letters: "pt_BR" has 2 and passes, while an unlisted word such
  // as "Klingon" has 7 and is refused.
  if (letters < 2 || letters > 3) return std::nullopt;
  for (std::size_t i = letters; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  }
  return name;
}

// Step two: a code to its canonical identifier ("pt_BR" is "pt-BR", "EN" is "en"); none when a
// subtag is empty.
std::optional<std::string> canonicalLanguage(const std::string& code) {
  std::string identifier;
  bool first = true;
  std::size_t at = 0;
  // The loop also runs when at equals the size, so that a trailing separator is seen as an empty
  // subtag: "en_" has size 3, the second pass starts at 3, and the code is refused. An empty code
  // is refused in the same way.
  while (at <= code.size()) {
    const std::size_t end = code.find_first_of("_-", at);
    const std::string part = code.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty()) return std::nullopt;
    if (!first) identifier.push_back('-');
    for (const char c : part) {
      // A two-character subtag after the first is upper-cased and all other subtags are
      // lower-cased, so "ZH_hant_tw" becomes "zh-hant-TW".
      const bool upper = !first && part.size() == 2;
      identifier.push_back(upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)
                                 : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return identifier;
}

std::optional<std::string> firstPreferredLanguage() {
  platform::PreferenceStore* store = platform::services().preferenceStore;
  const std::string domain(platform::kAnyApplicationDomain);
  std::optional<Value> languages = store->copyValue("CorvelLanguages", domain, platform::PreferenceUser::CurrentUser,
                                                    platform::PreferenceHost::AnyHost);
  // Yields the first list entry if it is text. A missing value, a value that is no list, an empty
  // list and a first entry of another type all give none, and each of them leads to the second
  // lookup.
  const auto firstOf = [](const std::optional<Value>& value) -> std::optional<std::string> {
    const Array* list = value ? value->arrayValue() : nullptr;
    if (list == nullptr || list->empty()) return std::nullopt;
    const std::string* text = (*list)[0].stringValue();
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  std::optional<std::string> first = firstOf(languages);
  // The current user's setting for any host wins; the setting for any user on this host is read
  // only when the first lookup gave no text.
  if (!first) {
    languages = store->copyValue("CorvelLanguages", domain, platform::PreferenceUser::AnyUser,
                                 platform::PreferenceHost::CurrentHost);
    first = firstOf(languages);
  }
  return first;
}

bool isFolder(const std::string& path) {
  std::error_code error;
  // The error_code overload makes a missing or unreadable path return false instead of throwing.
  return std::filesystem::is_directory(platform::systemPath(path), error);
}

// The template's localized folder (as the machine names it) for the user's first language.
std::string localizedTemplateFolder() {
  const std::string templateFolder = platform::linuxPath(kHomeTemplate);
  const std::string english = joined(templateFolder, "English.lproj");
  const std::optional<std::string> preferred = firstPreferredLanguage();
  if (!preferred || preferred->empty()) return english;
  std::optional<std::string> matched;
  std::error_code error;
  // If the folder cannot be opened, error is set and the loop body never runs, which leaves the
  // later fallbacks to decide. Stepping with increment(error) keeps a read failure from throwing.
  for (std::filesystem::directory_iterator entry(platform::systemPath(templateFolder), error), end;
       !error && entry != end; entry.increment(error)) {
    const std::filesystem::path name = entry->path().filename();
    if (name.extension() != ".lproj") continue;
    const std::string stem = name.stem().string();
    const std::optional<std::string> code = localizationCode(stem);
    if (!code) {
      log::line("VxBundleGetLocalizationInfoForLocalization returned false for " + stem);
      continue;
    }
    const std::optional<std::string> identifier = canonicalLanguage(*code);
    if (!identifier) {
      log::line("VxBundleCopyLocalizationForLocalizationInfo returned NULL for " + stem);
      continue;
    }
    // The comparison is by prefix, so a preference of "pt" accepts "pt_BR.lproj", whose identifier
    // is "pt-BR". The first match in directory order wins, and that order is unspecified.
    if (identifier->starts_with(*preferred)) {
      matched = joined(templateFolder, name.string());
      break;
    }
  }
  // The scan looks at names only, so a plain file ending in ".lproj" could have matched; it is
  // refused here.
  if (matched && isFolder(*matched)) return *matched;
  const std::string own = joined(templateFolder, *preferred + ".lproj");
  if (isFolder(own)) return own;
  return english;
}

}  // namespace

// Takes the volume from the home path itself. If the volumes folder maps to "/Volumes", it has 2
// components, so in "/Volumes/Stick/Users/jo" index 2 is "Stick".
std::optional<std::string> User::portableUserVolume() {
  const std::optional<std::string> home = homeDirectory();
  if (!home) return std::nullopt;
  const std::string path = platform::linuxPath(*home);
  const std::string volumes = platform::linuxPath(kVolumes);
  // The added slash keeps a sibling such as "/VolumesOld/x" from passing as a volume path.
  if (!path.starts_with(volumes + "/")) return std::nullopt;
  const std::vector<std::string> parts = pathComponents(path);
  const std::size_t volumeIndex = pathComponents(volumes).size();
  // A path of just "/Volumes/" passes the prefix test but has no component after the folder, so it
  // names no volume.
  if (parts.size() <= volumeIndex) return std::nullopt;
  return parts[volumeIndex];
}

// For the volume "Stick" and the user "jo" the path is "/Volumes/Stick/Users/jo" before linuxPath
// maps it. portableUserVolume reads the volume back out of this layout, so the two must change
// together.
std::string User::defaultPortableUserHomeDirectoryOnVolume(const std::string& volume) {
  return platform::linuxPath(std::string(kVolumes) + "/" + volume + std::string(kUsers) + "/" + name());
}

// The volume is not stored separately: it becomes part of the home directory, and passing none
// puts the default home directory back.
void User::setPortableUserVolume(const std::optional<std::string>& volume) {
  if (volume) {
    setHomeDirectory(defaultPortableUserHomeDirectoryOnVolume(*volume));
    setruid(std::string("1"));
  } else {
    setHomeDirectory(defaultHomeDirectory());
  }
}

// Gives a path only for a home on a volume, and does not check that the file exists.
std::optional<std::string> User::pathToProxyFile() {
  if (!portableUserVolume()) return std::nullopt;
  return joined(homeDirectory().value_or(""), kProxyFileName);
}

std::optional<Dictionary> User::portableUserRecordDictionary() {
  return std::nullopt;
}

std::optional<std::string> User::encryptedDiskImagePath() {
  const std::optional<std::string> url = homeLocationURL(homeloc());
  if (!url) return std::nullopt;
  // This call must stay ahead of pathOfFileURL: besides giving the scheme, it proves that every
  // "%" is followed by two hex digits.
  const std::optional<std::string> scheme = schemeOfURL(*url);
  if (!scheme || *scheme != "file") return std::nullopt;
  return pathOfFileURL(*url);
}

// Passing none replaces the whole home-location text with an empty one, other entries included. A
// path that cannot be written as a file URL leaves the stored text untouched, and the caller is
// not told.
void User::setEncryptedDiskImagePath(const std::optional<std::string>& path) {
  if (!path) {
    setHomeloc(std::string());
    return;
  }
  const std::optional<std::string> url = fileURLOfPath(*path);
  if (!url) return;
  const std::optional<std::string> current = homeloc();
  // Starting from the parsed current text keeps its other text entries, so only "url" is replaced.
  // Text that does not parse is treated as empty.
  Dictionary entries = current ? MutableDictionaryFromPseudoXMLString(*current).value_or(Dictionary()) : Dictionary();
  entries.set(std::string(kURLKey), Value(*url));
  std::string inner;
  for (const auto& entry : entries) {
    const std::string* text = entry.value().stringValue();
    inner += PseudoXMLStringForKeyAndValue(entry.key(), text ? *text : std::string());
  }
  setHomeloc(PseudoXMLStringForKeyAndValue(std::string(kHomeLocationElement), inner));
}

// The image lies inside the home directory and is named after the user: "/Users/jo" gives
// "/Users/jo/jo.sparsebundle". The default home is used when none is set.
std::string User::defaultEncryptedDiskImagePath() {
  const std::string home = homeDirectory().value_or(defaultHomeDirectory());
  return joined(home, name() + "." + std::string(kImageExtension));
}

bool User::isHomeDirEncrypted() {
  return encryptedDiskImagePath().has_value();
}

void User::setHomeDirEncrypted(bool encrypted) {
  setEncryptedDiskImagePath(encrypted ? std::optional<std::string>(defaultEncryptedDiskImagePath()) : std::nullopt);
}

std::optional<std::string> User::WendHomeDirURL() {
  std::optional<std::string> url = homeLocationURL(homeloc());
  // Unlike the file scheme, this prefix is matched as written, with no lower-casing and no check
  // of the rest of the URL.
  if (!url || !url->starts_with(kWendPrefix)) return std::nullopt;
  return url;
}

bool User::hasWendHomeDir() {
  return WendHomeDirURL().has_value();
}

Value User::cryptedPassword() {
  // Asked silently: without the tool the account's own node answers.
  if (std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool()) {
    return tool->hashedPasswordForUser(name());
  }
  const std::shared_ptr<DSNode> recordNode = node();
  // Without a node, or when the node has no hash, the result is an empty Value, so callers must
  // test for one.
  if (!recordNode) return Value();
  std::optional<Data> hash = recordNode->hashedPasswordForUser(name());
  return hash ? Value(std::move(*hash)) : Value();
}

// Returns -1 without a gated tool, otherwise the tool's own result. The tool takes the new
// password before the master password, the reverse of this method's order, and both are strings,
// so a swap would still compile. A home with no disk image passes an empty path.
std::int32_t User::resetHollinPassword_newPassword(const std::string& masterPassword, const std::string& newPassword) {
  std::optional<frame::WriteConfigProtocolProxy> tool =
      frame::gatedTool("Can not change Hollin password without being authenticated first.");
  if (!tool) return -1;
  return tool->changeHollinPassword_masterPassword_diskImagePath(newPassword, masterPassword,
                                                                 encryptedDiskImagePath().value_or(""));
}

bool User::isMasterPasswordEnabled() {
  return platform::services().diskImages->isMasterPasswordSet();
}

// A result of -1 can mean that no gated tool was available; any other value comes straight from
// the tool.
std::int32_t User::setMasterPassword(const std::string& password) {
  std::optional<frame::WriteConfigProtocolProxy> tool =
      frame::gatedTool("Can not set master password without being authenticated first.");
  if (!tool) return -1;
  return tool->setMasterPassword(password);
}

std::int32_t User::changeMasterPassword_oldPassword(const std::string& newPassword, const std::string& oldPassword) {
  std::optional<frame::WriteConfigProtocolProxy> tool =
      frame::gatedTool("Can not change master password without being authenticated first.");
  if (!tool) return -1;
  return tool->changeMasterPassword_oldPassword(newPassword, oldPassword);
}

// Launches the pairing tool until one run succeeds and then answers from the remembered name.
// Failures are not remembered, so a later call tries again, while empty output from a successful
// run is kept as an empty name.
std::optional<std::string> User::SBSNodeName() {
  std::optional<std::string>& remembered = rememberedNodeName();
  if (remembered) return remembered;
  const ToolRun run = runPairingTool({"GetNode"}, {}, true, true);
  if (!run.ran || !run.status.success()) return std::nullopt;
  remembered = trimmed(run.output);
  return remembered;
}

std::optional<std::string> User::SBSAccountName() {
  // A mobile home ends the lookup before the authentication authority is read.
  if (hasMobileHomeDirectory()) return std::nullopt;
  const std::optional<Value> first = _cachedFirstObjectForKey(std::string(platform::kDSNAttrAuthenticationAuthority));
  const std::string* authority = first ? first->stringValue() : nullptr;
  if (authority == nullptr) return std::nullopt;
  std::optional<std::string> account;
  std::size_t at = 0;
  // Walks the parts between semicolons without stopping at a match, so when several qualify the
  // last one gives the account.
  while (at <= authority->size()) {
    const std::size_t end = authority->find(';', at);
    const std::string part = authority->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.starts_with("/LDAP")) {
      const std::size_t firstColon = part.find(':');
      const std::size_t secondColon = firstColon == std::string::npos ? firstColon : part.find(':', firstColon + 1);
      // Requires exactly two colons in the part; with one, or with three or more, it is skipped.
      if (secondColon != std::string::npos && part.find(':', secondColon + 1) == std::string::npos) {
        // Takes the text between the colons: in "/LDAPv3/host:jo:x" they stand at 12 and 15, so
        // two characters from 13 give "jo".
        account = part.substr(firstColon + 1, secondColon - firstColon - 1);
      }
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return account;
}

std::int32_t User::pairWithSBSAccount_SBSPassword_SBSNode_password_authorizationRef(
    const std::string& serverAccount, const std::string& serverPassword, const std::string& serverNode,
    const std::optional<std::string>& localPassword, const std::shared_ptr<platform::Authorization>& authorization) {
  platform::AuthorizationExternalForm form{};
  // The authorization is checked and exported before anything is launched, so a failure here
  // returns its status with the tool never started.
  if (!authorization) return platform::errAuthorizationInvalidRef;
  if (const platform::AuthorizationStatus status = authorization->makeExternalForm(&form);
      status != platform::errAuthorizationSuccess)
    return status;
  // The tool receives the raw form bytes first and the server password directly after them with no
  // separator; a newline and the local password follow only when one was given. The form may
  // contain NUL bytes, which is why its length is passed explicitly.
  std::string input(reinterpret_cast<const char*>(form.data()), form.size());
  input += serverPassword;
  if (localPassword) {
    input.push_back('\n');
    input += *localPassword;
  }
  // The node, server account and local name travel as arguments, while the passwords go through
  // standard input and so stay out of the process's argument list.
  const ToolRun run = runPairingTool({"NoBackup", serverNode, serverAccount, name()}, input, false, false);
  // Wiping comes before the result is examined, so the buffers are also overwritten when the tool
  // failed to start.
  wipe(input);
  explicit_bzero(form.data(), form.size());
  if (!run.ran) return -1;
  // SBSAccountName reads the cached authority, so after a successful pairing the cache must be
  // refreshed or it would keep giving the old account.
  if (run.status.code == 0) _recacheAttribute(std::string(platform::kDSNAttrAuthenticationAuthority));
  return run.status.code;
}

// Sends the tool just the authorization form, with no password. Exit codes 0 and 1 both refresh
// the cached authority, but the code itself is still returned, so a caller sees 1 as 1.
std::int32_t User::unpairSBSAccountWithAuthorizationRef(const std::shared_ptr<platform::Authorization>& authorization) {
  platform::AuthorizationExternalForm form{};
  if (!authorization) return platform::errAuthorizationInvalidRef;
  if (const platform::AuthorizationStatus status = authorization->makeExternalForm(&form);
      status != platform::errAuthorizationSuccess)
    return status;
  std::string input(reinterpret_cast<const char*>(form.data()), form.size());
  const ToolRun run = runPairingTool({"Undo", name()}, input, false, false);
  wipe(input);
  explicit_bzero(form.data(), form.size());
  if (!run.ran) return -1;
  if (run.status.code == 0 || run.status.code == 1)
    _recacheAttribute(std::string(platform::kDSNAttrAuthenticationAuthority));
  return run.status.code;
}

// Adds the folder common to all languages and the one chosen for the user. Each size is cut to 32
// bits and the unsigned sum wraps: 3 GiB and 2 GiB would give 1 GiB, not 5.
std::uint32_t User::sizeOfUserHomeTemplate() {
  const std::uint64_t shared =
      UserUtilities::directorySizeAtPath(platform::linuxPath(joined(std::string(kHomeTemplate), "Non_localized")));
  const std::uint64_t localized = UserUtilities::directorySizeAtPath(localizedTemplateFolder());
  // The result is 32 bits wide; a larger template wraps, as the sum of two 32-bit sizes would.
  return static_cast<std::uint32_t>(shared) + static_cast<std::uint32_t>(localized);
}

// Starts from an empty raw dictionary, adds one dictionary for each of two domains, and returns
// the raw form that the preference object has built. Nothing is stored here, and each call builds
// a fresh object.
Dictionary User::defaultFamilySettings() {
  const std::shared_ptr<BraskPrefObject> settings = BraskPrefObject::objectWithRAWDictionary(Dictionary());
  settings->setDictionary_forDomain(
      Dictionary{{"applications", Value(true)}, {"web", Value(true)}, {"Chirra", Value(true)}},
      "com.corvel.familycontrols.logging");
  settings->setDictionary_forDomain(Dictionary{{"Setting.parentalControls", Value(true)},
                                               {"Setting.parentalControls.forceChatLogging", Value(true)},
                                               {"Setting.parentalControls.forceAIMWhitelist", Value(false)},
                                               {"Setting.parentalControls.forceJabberWhitelist", Value(false)}},
                                    "com.corvel.ChirraAgent");
  return settings->BraskRAWDict();
}

}  // namespace ostrel
