// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl plist lint|print|convert: checks, shows and rewrites XML property lists.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "ostrel/core/PropertyList.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

// "2026-12-22T09:30:00Z", as the XML form writes dates (a year past 9999 with more digits).
std::string dateText(ostrel::Date date) {
  // floor rounds towards the past, where a plain cast would round towards zero. One second before
  // 1970 thus falls on 1969-12-31 with the time 23:59:59, not on a negative time of day.
  const auto days = std::chrono::floor<std::chrono::days>(date);
  const std::chrono::year_month_day day{days};
  const std::chrono::hh_mm_ss time{date - days};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// A property-list value in JSON: strings, numbers, booleans, arrays and dictionaries as
// themselves, a date as its text, data as {"base64": "..."}.
Json toJson(const ostrel::Value& value) {
  using Kind = ostrel::Value::Kind;
  // Each accessor is dereferenced without a test, which relies on its case having matched the
  // kind.
  switch (value.kind()) {
    case Kind::String:
      return *value.stringValue();
    case Kind::Integer:
      return *value.integerValue();
    case Kind::Real:
      return *value.realValue();
    case Kind::Boolean:
      return *value.booleanValue();
    case Kind::Date:
      return dateText(*value.dateValue());
    case Kind::Data:
      // The nested braces hold one key and value pair, which the JSON library reads as an object
      // and not as an array.
      return Json{{"base64", base64(*value.dataValue())}};
    case Kind::Array: {
      // Started as an array explicitly, since a default Json is null and an empty list would print
      // as null instead of []. The dictionary below does the same for {}.
      Json list = Json::array();
      for (const ostrel::Value& item : *value.arrayValue()) list.push_back(toJson(item));
      return list;
    }
    case Kind::Dictionary: {
      Json object = Json::object();
      // Json is the ordered variant, so the keys come out in the order the dictionary is walked.
      for (const auto& entry : *value.dictionaryValue()) object[entry.key()] = toJson(entry.value());
      return object;
    }
    case Kind::Null:
      break;
  }
  return nullptr;
}

// Checks every file even after a bad one, and one bad file is enough for a failing status: a later
// valid file does not reset it. With JSON the error text goes into the file's element and fail is
// not called.
int lint(const std::vector<std::string>& files, const OutputOptions& output) {
  const JsonMode mode = output.jsonMode();
  // Exists only when JSON is asked for. Its destructor closes the array when lint returns, so no
  // explicit close() is needed.
  std::optional<JsonArrayPrinter> json;
  if (mode != JsonMode::Off) json.emplace(mode);
  int status = kExitSuccess;
  for (const std::string& file : files) {
    std::string error;
    const bool valid = ostrel::readPropertyListFile(file, &error).has_value();
    if (json) {
      json->add(Json{{"file", file}, {"valid", valid}, {"error", valid ? Json(nullptr) : Json(error)}});
      if (!valid) status = kExitFailure;
    } else if (valid) {
      std::cout << file << ": OK\n";
    } else {
      // Flushed so that the OK lines of earlier files come out ahead of the error message.
      std::cout.flush();
      status = fail(error);
    }
  }
  return status;
}

int print(const std::string& file, const OutputOptions& output) {
  std::string error;
  const auto value = ostrel::readPropertyListFile(file, &error);
  if (!value) return fail(error);
  if (output.jsonMode() != JsonMode::Off) {
    printJson(toJson(*value), output.jsonMode());
  } else {
    std::cout << value->description() << '\n';
  }
  return kExitSuccess;
}

// Reads the whole value before any output starts, so a file that cannot be read leaves OUT
// untouched. An empty `output` means standard output.
int convert(const std::string& file, const std::string& output) {
  std::string error;
  const auto value = ostrel::readPropertyListFile(file, &error);
  if (!value) return fail(error);
  if (output.empty()) {
    const auto text = ostrel::serializePropertyList(*value, &error);
    // serializePropertyList is not given the path, so the file's name is put in front of its
    // message.
    if (!text) return fail(file + ": " + error);
    std::cout << *text << std::flush;
    // The flush above has to come before this test: a full disk may only show once the buffered
    // text is really written.
    return std::cout ? kExitSuccess : fail("standard output: write failed");
  }
  // The atomic replacement renames a new file over OUT, which would turn a device such as /dev/null into a file.
  struct stat st {};
  // A path that does not exist yet passes, because stat fails on it. stat follows symbolic links,
  // so a link is judged by its target.
  if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(output + ": not a regular file (leave out -o to write to standard output)");
  }
  if (!ostrel::writePropertyListFile(output, *value, 0644, &error)) return fail(error);
  return kExitSuccess;
}

}  // namespace

void addPlistCommand(CommandLine& line) {
  CLI::App* plist = line.addGroup(line.program(), "plist", "check, print and rewrite XML property lists");
  {
    // The options are bound to these objects by reference and filled in when the command line is
    // parsed, after this function has returned. The copies of the pointers held by the callback
    // keep them alive until then; the other two commands work the same way.
    auto files = std::make_shared<std::vector<std::string>>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*plist, "lint", "check that each FILE is a well-formed property list",
                                        [files, output] { return lint(*files, *output); });
    command->add_option("FILE", *files, "the files")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto file = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*plist, "print", "print a property list in its text form",
                                        [file, output] { return print(*file, *output); });
    command->add_option("FILE", *file, "the file")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto file = std::make_shared<std::string>();
    auto output = std::make_shared<std::string>();
    CLI::App* command = line.addCommand(*plist, "convert", "rewrite a property list in canonical XML",
                                        [file, output] { return convert(*file, *output); });
    command->add_option("FILE", *file, "the file")->required()->type_name("");
    // Without -o the string stays empty, which convert takes as standard output.
    command->add_option("-o,--output", *output, "write to OUT (atomically) instead of standard output")
        ->type_name("OUT");
  }
}

}  // namespace ostrelctl
