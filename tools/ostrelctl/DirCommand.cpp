// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl dir nodes | list TYPE | read TYPE NAME | search TYPE ATTRIBUTE VALUE | passwd-check
// NAME: the local directory of the machine at $OSTREL_ROOT or --root DIR.

#include <iostream>
#include <memory>
#include <optional>

#include "ostrel/core/Utf8.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"
#include "tools/ostrelctl/Password.h"

namespace ostrelctl {

using namespace ostrel::platform;

namespace {

// Serves the `dir` commands, which read the local directory and test a password against it.
// addDirCommand registers one handler per subcommand, and the handlers that need the directory
// open a Directory and check its status() before using its node. Listing, reading and searching
// each pass Directory::print a query; print calls it until the continuation is back at zero and
// turns each filled buffer into text or JSON. The final DirectoryStatus goes through report, which
// makes it an exit status. Types given without a colon get the standard prefix first, so "Users"
// and a full type name both work.
std::string recordType(const std::string& text) {
  return text.find(':') == std::string::npos ? std::string(kDSStdRecordTypePrefix) + text : text;
}

// Follows the same colon rule as recordType but with the attribute prefix: "GroupMembership" has
// no colon and is prefixed, while a name that contains one is passed on as typed.
std::string attributeType(const std::string& text) {
  return text.find(':') == std::string::npos ? std::string(kDSStdAttrTypePrefix) + text : text;
}

// A value's text, when it is text: UTF-8 without a NUL.
std::optional<std::string_view> textOf(const ostrel::Data& bytes) {
  // The view borrows the bytes of the Data, so a result must not be kept longer than the value it
  // came from; the callers here print or copy it at once.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // NUL is valid UTF-8, so the encoding check alone would let it through as text; it needs the
  // search of its own.
  if (!ostrel::isValidUtf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  return text;
}

// One session and the local node, closed when done.
class Directory {
 public:
  // A failure does not throw but stays in status_, so a caller has to look at status() before
  // using node(). The node is opened within the session and is therefore tried only once the
  // session is open.
  Directory() : service_(*services().directory) {
    status_ = service_.openSession(&session_);
    if (status_ == kDirectoryNoError) status_ = service_.openNode(session_, {"Local", "Default"}, &node_);
  }
  // Closes in the reverse order of opening, the node before the session it belongs to. Both
  // references start at 0, so one that was never opened is skipped; when the session opened but
  // the node did not, the session is still closed. The results are dropped because a destructor
  // has nobody to report them to.
  ~Directory() {
    if (node_) (void)service_.closeNode(node_);
    if (session_) (void)service_.closeSession(session_);
  }
  [[nodiscard]] DirectoryStatus status() const { return status_; }
  DirectoryService& service() { return service_; }
  [[nodiscard]] NodeReference node() const { return node_; }

  // Runs a query to its end, doubling the buffer when one record does not fit, and prints each
  // record: its name only unless `full`, or the JSON array of the records.
  template <class Query>
  DirectoryStatus print(bool full, const OutputOptions& output, Query query) {
    const JsonMode mode = output.jsonMode();
    // Holds a printer only in a JSON mode, and so also serves as the switch between the two output
    // forms in the loop below.
    std::optional<JsonArrayPrinter> json;
    if (mode != JsonMode::Off) json.emplace(mode);
    auto buffer = service_.allocateDataBuffer(session_, 4096);
    // Zero has two meanings here: it starts the query from the beginning, and when a successful
    // query leaves it at zero there is nothing more to fetch.
    ContinuationData continuation = 0;
    for (;;) {
      std::uint32_t count = 0;
      const DirectoryStatus status = query(buffer.get(), &count, &continuation);
      // The limit is tested before doubling, so the new size stays below kDataBufferMaxSize. A
      // buffer of 4096 grows to 8192, then 16384, and keeps its larger size for later rounds. Once
      // it is too big to double, this test fails and the status is returned as an error by the
      // check below. The continuation is not reset, so a retry does not start the whole query
      // again.
      if (status == kDirectoryBufferTooSmall && buffer->size() < kDataBufferMaxSize / 2) {
        buffer = service_.allocateDataBuffer(session_, buffer->size() * 2);
        continue;
      }
      if (status != kDirectoryNoError) return status;
      // Records are numbered from 1, as are attributes and values in forEachAttribute, so the loop
      // includes `count` itself. A round with a count of 0 prints nothing, and whether to go on
      // depends on the continuation alone.
      for (std::uint32_t r = 1; r <= count; ++r) {
        RecordEntry entry;
        // An unreadable entry ends the whole query with its status; records handled before it have
        // already been passed to the output.
        if (const auto got = service_.getRecordEntry(node_, *buffer, r, &entry); got != kDirectoryNoError) return got;
        if (json) {
          json->add(recordJson(*buffer, entry));
        } else {
          printRecord(*buffer, entry, full);
        }
      }
      if (continuation == 0) return kDirectoryNoError;
    }
  }

 private:
  // Each attribute's values, in the buffer's order.
  template <class Take>
  void forEachAttribute(const DataBuffer& buffer, const RecordEntry& entry, Take take) {
    // A failed read ends the loop it happens in: for an attribute entry, no further attributes are
    // visited; for a value, `take` still gets the values collected before it.
    for (std::uint32_t a = 1; a <= entry.attributeCount; ++a) {
      AttributeEntry attribute;
      if (service_.getAttributeEntry(node_, buffer, entry, a, &attribute) != kDirectoryNoError) break;
      // Lives for one round only, so `take` must use or copy the values before it returns.
      std::vector<ostrel::Data> values;
      for (std::uint32_t v = 1; v <= attribute.valueCount; ++v) {
        AttributeValueEntry value;
        if (service_.getAttributeValue(node_, buffer, attribute, v, &value) != kDirectoryNoError) break;
        values.push_back(std::move(value.bytes));
      }
      take(attribute.attributeType, values);
    }
  }

  // Names, types and values come from the directory and may hold control characters, so each
  // passes through escapeForTerminal before it is written.
  void printRecord(const DataBuffer& buffer, const RecordEntry& entry, bool full) {
    std::cout << escapeForTerminal(entry.recordName) << '\n';
    if (!full) return;
    forEachAttribute(buffer, entry, [](const std::string& type, const std::vector<ostrel::Data>& values) {
      std::cout << "  " << escapeForTerminal(type) << ':';
      for (const ostrel::Data& bytes : values) {
        if (const auto text = textOf(bytes)) {
          std::cout << " \"" << escapeForTerminal(*text) << '"';
        } else {
          // Bytes that are not text are shown by their size alone; the JSON form carries their
          // content.
          std::cout << " <" << bytes.size() << " bytes>";
        }
      }
      std::cout << '\n';
    });
  }

  Json recordJson(const DataBuffer& buffer, const RecordEntry& entry) {
    Json attributes = Json::object();
    forEachAttribute(buffer, entry, [&](const std::string& type, const std::vector<ostrel::Data>& values) {
      Json list = Json::array();
      for (const ostrel::Data& bytes : values) {
        if (const auto text = textOf(bytes)) {
          list.push_back(std::string(*text));
        } else {
          // Wrapping the encoded bytes in an object lets a reader tell them from a text value that
          // happens to look like base64.
          list.push_back(Json{{"base64", base64(bytes)}});
        }
      }
      attributes[type] = std::move(list);
    });
    return Json{{"recordName", entry.recordName}, {"recordType", entry.recordType}, {"attributes", attributes}};
  }

  DirectoryService& service_;
  DirectoryReference session_ = 0;
  NodeReference node_ = 0;
  DirectoryStatus status_ = kDirectoryNoError;
};

int report(DirectoryStatus status) {
  if (status == kDirectoryNoError) return kExitSuccess;
  return fail("the directory refused: " + describeDirectoryStatus(status));
}

// The two names are constants, so no session is opened and the command does not depend on the
// directory answering.
int nodes(const OutputOptions& output) {
  const std::string_view names[] = {kDirectoryDefaultLocalNodeName, kDirectorySearchNodeName};
  if (output.jsonMode() != JsonMode::Off) {
    Json list = Json::array();
    for (const auto name : names) list.push_back(Json{{"nodeName", name}});
    printJson(list, output.jsonMode());
    return kExitSuccess;
  }
  for (const auto name : names) std::cout << name << '\n';
  return kExitSuccess;
}

int list(const std::string& type, const OutputOptions& output) {
  Directory directory;
  if (directory.status() != kDirectoryNoError) return report(directory.status());
  const bool json = output.jsonMode() != JsonMode::Off;
  // JSON shows a record with all its attributes, as read and search do.
  const std::string wanted(json ? kDSAttributesAll : kDSNAttrRecordName);
  // `full` affects text output only, which is why `wanted` asks for just the name there and for
  // the attributes in JSON. The lambda captures locals by reference, which holds because print
  // calls it before returning.
  return report(directory.print(false, output, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
    return directory.service().getRecordList(directory.node(), buffer, {std::string(kDSRecordsAll)}, {recordType(type)},
                                             {wanted}, false, count, next);
  }));
}

int read(const std::string& type, const std::string& name, const OutputOptions& output) {
  Directory directory;
  if (directory.status() != kDirectoryNoError) return report(directory.status());
  bool found = false;
  const DirectoryStatus status =
      directory.print(true, output, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
        const DirectoryStatus got = directory.service().getRecordList(
            directory.node(), buffer, {name}, {recordType(type)}, {std::string(kDSAttributesAll)}, false, count, next);
        // Once set, the flag stays set: if a first round yields one record and a second round
        // yields none, the record was still found.
        found = found || (got == kDirectoryNoError && *count > 0);
        return got;
      });
  // The absence of a record is reported only when the query itself succeeded; otherwise the
  // directory's own error is the one to show.
  if (status == kDirectoryNoError && !found)
    return fail("no " + escapeForTerminal(type) + " record named " + escapeForTerminal(name));
  return report(status);
}

// A search without a match is a success with no records, unlike `read`, which fails when the named
// record is absent.
int search(const std::string& type, const std::string& attribute, const std::string& value,
           const OutputOptions& output) {
  Directory directory;
  if (directory.status() != kDirectoryNoError) return report(directory.status());
  return report(directory.print(true, output, [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* next) {
    return directory.service().searchRecords(directory.node(), buffer, {recordType(type)}, attributeType(attribute),
                                             dataFromText(value), {}, false, count, next);
  }));
}

// The directory is opened before the password is read, so a directory that cannot be opened ends
// the command first.
int passwordCheck(const std::string& name, const AuthOptions& options) {
  Directory directory;
  if (directory.status() != kDirectoryNoError) return report(directory.status());
  std::string error;
  auto password = readPasswordOf(name, options, &error);
  if (!password) return fail(error);
  // The capacity is 8 bytes more than the two texts together: a name of 5 bytes and a password of
  // 10 give 23. The name is appended first and the password second.
  DataBuffer data(static_cast<std::uint32_t>(8 + name.size() + password->view().size()));
  if (!data.appendItem(name) || !data.appendItem(password->view())) return fail("the name or password is too long");
  // The wipe must come after the size is computed and the item appended, since both read the
  // password's text.
  password->wipe();
  const DirectoryStatus status =
      directory.service().authenticate(directory.node(), kDSStdAuthNodeNativeClearTextOK, true, data, nullptr, nullptr);
  // A mismatch is an answer and not a breakdown, so it goes to standard output, yet it exits with
  // 1 so that a script can test for it. Other refusals go through report to standard error.
  if (status == kDirectoryAuthenticationFailed) {
    std::cout << "password does not match\n";
    return kExitFailure;
  }
  if (status != kDirectoryNoError) return report(status);
  std::cout << "password matches\n";
  return kExitSuccess;
}

}  // namespace

// CLI11 keeps references to the option variables and fills them while parsing, after this function
// has returned. They are therefore shared pointers, and the copies captured by each handler keep
// them alive until it runs.
void addDirCommand(CommandLine& line) {
  CLI::App* dir = line.addGroup(line.program(), "dir", "read the machine's local directory");
  // Shared by list, read and search. Names without dashes are positional in CLI11 and are filled
  // in the order they are added, so this has to be called before NAME, ATTRIBUTE or VALUE is
  // declared.
  const auto typeArgument = [](CLI::App& command, std::string& type) {
    command.add_option("TYPE", type, "a record type: Users, Groups, or a full type such as dsRecTypeStandard:Users")
        ->required()
        ->type_name("");
  };
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*dir, "nodes", "list the directory's nodes", [output] { return nodes(*output); });
    addJsonOption(*command, *output);
  }
  {
    auto type = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*dir, "list", "list the names of the records of a type",
                                        [type, output] { return list(*type, *output); });
    typeArgument(*command, *type);
    addJsonOption(*command, *output);
  }
  {
    auto type = std::make_shared<std::string>();
    auto name = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*dir, "read", "show one record with all its attributes",
                                        [type, name, output] { return read(*type, *name, *output); });
    typeArgument(*command, *type);
    command->add_option("NAME", *name, "the record's name")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto type = std::make_shared<std::string>();
    auto attribute = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*dir, "search", "show the records of a type whose attribute holds a value",
                        [type, attribute, value, output] { return search(*type, *attribute, *value, *output); });
    typeArgument(*command, *type);
    command->add_option("ATTRIBUTE", *attribute, "an attribute: GroupMembership, or a full type")
        ->required()
        ->type_name("");
    command->add_option("VALUE", *value, "the value to look for")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto options = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*dir, "passwd-check", "check a user's password against the local node",
                                        [name, options] { return passwordCheck(*name, *options); });
    command->add_option("NAME", *name, "the user")->required()->type_name("");
    addPasswordOptions(*command, *options);
  }
}

}  // namespace ostrelctl
