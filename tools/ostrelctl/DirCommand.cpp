// ostrelctl dir nodes | list TYPE | read TYPE NAME | search TYPE ATTRIBUTE VALUE |
// passwd-check NAME [--password-stdin]: the local directory of the machine at $OSTREL_ROOT or
// --root DIR.

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "ostrel/core/Utf8.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

using namespace ostrel::platform;

namespace {

int run(std::span<const std::string> args);

// Reads up to a line feed straight from the descriptor, so no stdio buffer keeps a copy.
std::optional<SecretBytes> readLine(int fd) {
  char line[1024];
  std::size_t length = 0;
  for (;;) {
    char c;
    if (::read(fd, &c, 1) <= 0) {
      if (length == 0) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    if (length < sizeof line) line[length++] = c;
  }
  if (length > 0 && line[length - 1] == '\r') --length;
  SecretBytes secret(std::string_view(line, length));
  explicit_bzero(line, sizeof line);
  return secret;
}

std::optional<SecretBytes> readHidden(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto secret = readLine(STDIN_FILENO);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::cerr << '\n';
  return secret;
}

std::string recordType(const std::string& text) {
  return text.find(':') == std::string::npos ? "dsRecTypeStandard:" + text : text;
}

std::string attributeType(const std::string& text) {
  return text.find(':') == std::string::npos ? "dsAttrTypeStandard:" + text : text;
}

// One session and the local node, closed when done.
class Directory {
 public:
  Directory() : service_(*services().directory) {
    status_ = service_.openSession(&session_);
    if (status_ == kDirectoryNoError) status_ = service_.openNode(session_, {"Local", "Default"}, &node_);
  }
  ~Directory() {
    if (node_) (void)service_.closeNode(node_);
    if (session_) (void)service_.closeSession(session_);
  }
  [[nodiscard]] DirectoryStatus status() const { return status_; }
  DirectoryService& service() { return service_; }
  [[nodiscard]] NodeReference node() const { return node_; }

  // Runs a query to its end, doubling the buffer when one record does not fit, and prints each
  // record; names only unless `full`.
  template <class Query>
  DirectoryStatus print(bool full, Query query) {
    auto buffer = service_.allocateDataBuffer(session_, 4096);
    ContinuationData continuation = 0;
    for (;;) {
      std::uint32_t count = 0;
      const DirectoryStatus status = query(buffer.get(), &count, &continuation);
      if (status == kDirectoryBufferTooSmall && buffer->size() < kDataBufferMaxSize / 2) {
        buffer = service_.allocateDataBuffer(session_, buffer->size() * 2);
        continue;
      }
      if (status != kDirectoryNoError) return status;
      for (std::uint32_t r = 1; r <= count; ++r) {
        RecordEntry entry;
        if (const auto got = service_.getRecordEntry(node_, *buffer, r, &entry); got != kDirectoryNoError) return got;
        if (!full) {
          std::cout << entry.recordName << '\n';
          continue;
        }
        std::cout << entry.recordName << '\n';
        for (std::uint32_t a = 1; a <= entry.attributeCount; ++a) {
          AttributeEntry attribute;
          if (service_.getAttributeEntry(node_, *buffer, entry, a, &attribute) != kDirectoryNoError) break;
          std::cout << "  " << attribute.attributeType << ':';
          for (std::uint32_t v = 1; v <= attribute.valueCount; ++v) {
            AttributeValueEntry value;
            if (service_.getAttributeValue(node_, *buffer, attribute, v, &value) != kDirectoryNoError) break;
            const std::string_view text(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
            if (ostrel::isValidUtf8(text) && text.find('\0') == std::string_view::npos) {
              std::cout << " \"" << text << '"';
            } else {
              std::cout << " <" << value.bytes.size() << " bytes>";
            }
          }
          std::cout << '\n';
        }
      }
      if (continuation == 0) return kDirectoryNoError;
    }
  }

 private:
  DirectoryService& service_;
  DirectoryReference session_ = 0;
  NodeReference node_ = 0;
  DirectoryStatus status_ = kDirectoryNoError;
};

int report(DirectoryStatus status) {
  if (status == kDirectoryNoError) return 0;
  return fail("the directory answered with status " + std::to_string(status));
}

}  // namespace

std::optional<SecretBytes> readPassword(const std::string& prompt, bool fromStdin, bool confirm) {
  if (fromStdin) return readLine(STDIN_FILENO);
  auto first = readHidden(prompt);
  if (!first || !confirm) return first;
  auto second = readHidden("Again: ");
  if (!second || second->view() != first->view()) {
    std::cerr << "ostrelctl: the passwords differ\n";
    return std::nullopt;
  }
  return first;
}

extern const Command kDirCommand{
    "dir", "nodes | list TYPE | read TYPE NAME | search TYPE ATTRIBUTE VALUE | passwd-check NAME [--password-stdin]",
    "read the machine's local directory", run};

namespace {

int run(std::span<const std::string> args) {
  if (args.empty()) return usage(kDirCommand);
  const std::string& what = args[0];
  if (what == "nodes" && args.size() == 1) {
    std::cout << kDirectoryDefaultLocalNodeName << '\n' << kDirectorySearchNodeName << '\n';
    return 0;
  }
  Directory directory;
  if (directory.status() != kDirectoryNoError) return report(directory.status());
  DirectoryService& service = directory.service();
  const NodeReference node = directory.node();
  if (what == "list" && args.size() == 2) {
    return report(directory.print(false, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
      return service.getRecordList(node, buffer, {std::string(kDSRecordsAll)}, {recordType(args[1])},
                                   {std::string(kDSNAttrRecordName)}, false, count, next);
    }));
  }
  if (what == "read" && args.size() == 3) {
    bool found = false;
    const DirectoryStatus status =
        directory.print(true, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
          const DirectoryStatus got = service.getRecordList(node, buffer, {args[2]}, {recordType(args[1])},
                                                            {std::string(kDSAttributesAll)}, false, count, next);
          found = found || (got == kDirectoryNoError && *count > 0);
          return got;
        });
    if (status == kDirectoryNoError && !found) return fail("no " + args[1] + " record named " + args[2]);
    return report(status);
  }
  if (what == "search" && args.size() == 4) {
    return report(directory.print(true, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
      return service.searchRecords(node, buffer, {recordType(args[1])}, attributeType(args[2]), dataFromText(args[3]),
                                   {}, false, count, next);
    }));
  }
  if (what == "passwd-check" && (args.size() == 2 || (args.size() == 3 && args[2] == "--password-stdin"))) {
    auto password = readPassword("Password for " + args[1] + ": ", args.size() == 3, false);
    if (!password) return fail("no password given");
    DataBuffer data(static_cast<std::uint32_t>(8 + args[1].size() + password->view().size()));
    if (!data.appendItem(args[1]) || !data.appendItem(password->view()))
      return fail("the name or password is too long");
    password->wipe();
    const DirectoryStatus status =
        service.authenticate(node, kDSStdAuthNodeNativeClearTextOK, true, data, nullptr, nullptr);
    if (status == kDirectoryAuthenticationFailed) {
      std::cout << "password does not match\n";
      return 1;
    }
    if (status != kDirectoryNoError) return report(status);
    std::cout << "password matches\n";
    return 0;
  }
  return usage(kDirCommand);
}

}  // namespace
}  // namespace ostrelctl
