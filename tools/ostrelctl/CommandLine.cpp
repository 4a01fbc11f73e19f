// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "tools/ostrelctl/Reference.h"

namespace ostrelctl {

namespace {

std::vector<CLI::App*> subcommandsOf(CLI::App& app) {
  return app.get_subcommands([](CLI::App*) { return true; });
}

CLI::App* findSubcommand(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : subcommandsOf(app)) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

// An option of `app` or of the commands it belongs to (their options may follow it), by a name
// with its dashes ("--json", "-o"); positional arguments are never found.
const CLI::Option* findOption(CLI::App* app, const std::string& name) {
  for (; app != nullptr; app = app->get_parent()) {
    const CLI::Option* option = app->get_option_no_throw(name);
    if (option != nullptr && option->nonpositional()) return option;
  }
  return nullptr;
}

bool takesValue(const CLI::Option& option) {
  return option.get_type_size_max() > 0 && option.get_items_expected_max() > 0;
}

std::string inQuotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::string seeHelp(const CLI::App& app) {
  return "; see '" + commandPath(app) + " --help'";
}

// "a, b or c"
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::vector<std::string> commandNames(CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : subcommandsOf(app)) names.push_back(sub->get_name());
  return names;
}

// The long options of `app` and of the commands it belongs to, with their dashes.
std::vector<std::string> longOptionNames(CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours each count one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string didYouMean(std::string_view typed, const std::vector<std::string>& candidates) {
  const std::string nearest = nearestName(typed, candidates);
  return nearest.empty() ? "" : "; did you mean " + inQuotes(nearest) + "?";
}

// CLI11's own wording, in the form of the other messages.
std::string describeParseError(const CLI::ParseError& error, CLI::App& where) {
  std::string text = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::size_t colon = text.find(": ");
    return "unexpected argument" + std::string(text.find("arguments") != std::string::npos ? "s" : "") + " " +
           (colon == std::string::npos ? text : text.substr(colon + 2));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && text.find("subcommand") != std::string::npos) {
    return "a command is needed: " + listed(commandNames(where));
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string commandPath(const CLI::App& app) {
  std::string path;
  for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) {
    path = at->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

std::string nearestName(std::string_view typed, const std::vector<std::string>& candidates) {
  const auto bare = [](std::string_view name) {
    while (name.starts_with('-')) name.remove_prefix(1);
    return name;
  };
  const std::string_view word = bare(typed);
  if (word.empty()) return {};
  // A short word is near only one letter off; a longer one may be two off.
  std::size_t best = word.size() < 4 ? 2 : 3;
  std::string found;
  for (const std::string& candidate : candidates) {
    const std::string_view name = bare(candidate);
    const std::size_t distance = word.size() >= 2 && name.starts_with(word) ? 0 : editDistance(word, name);
    if (distance < best) {
      best = distance;
      found = candidate;
    }
  }
  return found;
}

std::string oneLine(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char character : message) {
    const auto c = static_cast<unsigned char>(character);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
    } else {
      out += character;
    }
  }
  return out;
}

int fail(std::string_view message) {
  std::cerr << "ostrelctl: " << oneLine(message) << '\n';
  return kExitFailure;
}

CommandLine::CommandLine()
    : app_("ostrelctl: the command-line front-end of Ostrel, on this machine or an embedded one", "ostrelctl") {
  app_.set_version_flag("--version", "ostrelctl " OSTREL_VERSION, "print the version and exit");
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.add_option("--root", root_,
                  "work on the embedded machine whose system root is DIR (default: $OSTREL_ROOT, else /)")
      ->type_name("DIR");
  app_.require_subcommand(1);
  // The program's options may follow a command's name too; subcommands made later inherit it.
  app_.fallthrough();
  app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app_.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
  app_.get_formatter()->column_width(34);
  app_.get_formatter()->label("Positionals", "Arguments");
}

CLI::App* CommandLine::addGroup(CLI::App& parent, const std::string& name, const std::string& summary) {
  CLI::App* group = parent.add_subcommand(name, summary);
  group->group("Commands");
  group->set_help_flag("-h,--help", "print this help and exit");
  group->require_subcommand(1);
  return group;
}

CLI::App* CommandLine::addCommand(CLI::App& parent, const std::string& name, const std::string& summary, Run run) {
  CLI::App* command = parent.add_subcommand(name, summary);
  command->group("Commands");
  command->set_help_flag("-h,--help", "print this help and exit");
  runs_[command] = std::move(run);
  return command;
}

int CommandLine::usageError(const CLI::App& where, const std::string& message) const {
  // A guess at what was meant is the better hint; otherwise the help is.
  std::cerr << commandPath(where) << ": " << oneLine(message) << (message.ends_with('?') ? "" : seeHelp(where)) << '\n';
  return kExitUsage;
}

int CommandLine::main(std::vector<std::string> arguments) {
  // Added last, so the help lists it after the commands; the footer after them, so it is the
  // program's alone (subcommands take the footer their parent has when they are made).
  auto topics = std::make_shared<std::vector<std::string>>();
  CLI::App* help = addCommand(app_, "help", "show the help of the program or of a command",
                              [this, topics] { return printHelp(*topics); });
  help->add_option("COMMAND", *topics, "the command, and its subcommand if any")->type_name("");
  app_.footer("Each command has its own --help, such as 'ostrelctl user list --help'.");
  // Hidden: the build makes the manual pages and the shell completion from these definitions.
  if (arguments.size() == 2 && arguments[0] == "--generate-reference") {
    return writeReference(app_, OSTREL_VERSION, arguments[1]);
  }
  // CLI11 takes an argument that starts with a dash for an option, so the command line is put in
  // order first: the options and command names as given, then "--" and the chosen command's own
  // arguments. This is also where a mistyped command or option is caught, with what was meant.
  CLI::App* current = &app_;
  std::vector<std::string> ordered;
  std::vector<std::string> values;
  bool valuesOnly = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (valuesOnly) {
      values.push_back(argument);
    } else if (argument == "--") {
      valuesOnly = true;
    } else if (argument.size() > 2 && argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      const CLI::Option* option = findOption(current, name);
      if (option == nullptr) {
        return usageError(*current, "unknown option " + name + didYouMean(name, longOptionNames(current)));
      }
      // CLI11 would take the next word, even "--", for a value that is missing or empty.
      if (takesValue(*option) &&
          (equals == std::string::npos ? i + 1 == arguments.size() : equals + 1 == argument.size())) {
        return usageError(*current, name + " needs a value");
      }
      ordered.push_back(argument);
      if (equals == std::string::npos && takesValue(*option)) ordered.push_back(arguments[++i]);
    } else if (argument.size() > 1 && argument[0] == '-') {
      const CLI::Option* option = findOption(current, argument.substr(0, 2));
      if (option == nullptr) {
        values.push_back(argument);  // "-NO-", "-5": a value, not an option
        continue;
      }
      if (argument.size() == 2 && takesValue(*option) && i + 1 == arguments.size()) {
        return usageError(*current, argument + " needs a value");
      }
      ordered.push_back(argument);
      if (argument.size() == 2 && takesValue(*option)) ordered.push_back(arguments[++i]);
    } else if (values.empty() && !subcommandsOf(*current).empty()) {
      CLI::App* next = findSubcommand(*current, argument);
      if (next == nullptr) {
        return usageError(*current,
                          "unknown command " + inQuotes(argument) + didYouMean(argument, commandNames(*current)));
      }
      ordered.push_back(argument);
      current = next;
    } else {
      values.push_back(argument);
    }
  }
  if (!values.empty()) {
    ordered.push_back("--");
    ordered.insert(ordered.end(), values.begin(), values.end());
  }
  std::reverse(ordered.begin(), ordered.end());
  try {
    app_.parse(ordered);
  } catch (const CLI::CallForHelp& request) {
    return app_.exit(request, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& request) {
    return app_.exit(request, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& request) {
    return app_.exit(request, std::cout, std::cerr);
  } catch (const CLI::ParseError& error) {
    return usageError(*current, describeParseError(error, *current));
  }
  CLI::App* chosen = &app_;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  const auto run = runs_.find(chosen);
  if (run == runs_.end()) return usageError(*chosen, "a command is needed: " + listed(commandNames(*chosen)));
  if (app_.count("--root") > 0) {
    // An empty root would be the real machine's.
    if (root_.empty()) return usageError(app_, "--root needs a folder");
    ::setenv("OSTREL_ROOT", root_.c_str(), 1);
  }
  return run->second();
}

int CommandLine::printHelp(const std::vector<std::string>& path) {
  CLI::App* at = &app_;
  for (const std::string& name : path) {
    CLI::App* next = findSubcommand(*at, name);
    if (next == nullptr) {
      return usageError(*at, "unknown command " + inQuotes(name) + didYouMean(name, commandNames(*at)));
    }
    at = next;
  }
  // The formatter itself: App::help would show the help command's own page, the one parsed.
  std::cout << at->get_formatter()->make_help(at, commandPath(*at), CLI::AppFormatMode::Normal);
  return kExitSuccess;
}

}  // namespace ostrelctl
