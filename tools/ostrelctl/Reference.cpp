// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Reference.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "tools/ostrelctl/CommandLine.h"

namespace ostrelctl {

namespace {

// The accept-all filter selects the CLI11 overload that lists the defined subcommands; without a
// filter it returns those parsed from the command line.
std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// Options shown to people: CLI11 hides those without a group.
std::vector<const CLI::Option*> visibleOptions(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return !option->get_group().empty(); });
}

// CLI11 keeps long names without their dashes, hence "help" and not "--help".
bool isHelp(const CLI::Option& option) {
  const auto names = option.get_lnames();
  return std::find(names.begin(), names.end(), "help") != names.end();
}

// True when the value is the option's next word. Callers read false together with a type name as
// an optional value, whose type name already carries its own "[=...]" spelling.
bool takesValue(const CLI::Option& option) {
  return option.get_type_size_max() > 0 && option.get_items_expected_max() > 0;
}

// Escapes text for roff: backslashes, dashes as minus signs (options are typed), and a line that
// would start with a control character.
std::string roff(std::string_view text) {
  // Takes raw text and must run once over it: a second pass would escape the backslashes added by
  // the first. "-5" becomes "\-5", and ".x" becomes "\&.x", where \& has no width but stops roff
  // from reading a request.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Escapes its argument, so callers pass plain text and must not send the result through roff()
// again. The closing \fR selects roman, not the font before, so bold and italic cannot be nested.
std::string bold(std::string_view text) {
  return "\\fB" + roff(text) + "\\fR";
}

std::string italic(std::string_view text) {
  return "\\fI" + roff(text) + "\\fR";
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold for
  // bytes outside ASCII; hence the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "-o, --output OUT", "--json[=pretty|short|off]", in roff.
std::string optionSpelling(const CLI::Option& option) {
  std::string out;
  // The dash is added before bold() so that it is escaped with the name. Separators depend on what
  // is already in out, so an option with only long names gets no leading comma.
  for (const std::string& name : option.get_snames()) out += (out.empty() ? "" : ", ") + bold("-" + name);
  for (const std::string& name : option.get_lnames()) out += (out.empty() ? "" : ", ") + bold("--" + name);
  const std::string type = option.get_type_name();
  if (takesValue(option) && !type.empty()) {
    out += " " + italic(type);
  } else if (!type.empty()) {
    out += roff(type);  // an optional value: "[=pretty|short|off]"
  }
  return out;
}

// The first name alone, for a synopsis: "--json[=pretty|short|off]", "-o OUT".
std::string optionInSynopsis(const CLI::Option& option) {
  const auto longs = option.get_lnames();
  const auto shorts = option.get_snames();
  // shorts.front() needs an option with at least one name of either sort; namedOptionsOf, which
  // feeds the synopsis, drops positionals and so guarantees it.
  std::string out = longs.empty() ? bold("-" + shorts.front()) : bold("--" + longs.front());
  const std::string type = option.get_type_name();
  if (takesValue(option) && !type.empty()) {
    out += " " + italic(type);
  } else if (!type.empty()) {
    out += roff(type);
  }
  // Optional options get outer brackets around any the type name brings:
  // "[--json[=pretty|short|off]]".
  return option.get_required() ? out : "[" + out + "]";
}

std::string positionalInSynopsis(const CLI::Option& option) {
  std::string out = italic(option.get_name());
  // The dots mark an argument that may repeat. An optional NAME read into a vector, as romanize
  // has, comes out as "[NAME...]".
  if (option.get_items_expected_max() > 1) out += "...";
  return option.get_required() ? out : "[" + out + "]";
}

// CLI11 calls an option nonpositional when it has a short or long name. No group is tested here,
// so a positional is listed even if it is hidden from help.
std::vector<const CLI::Option*> positionalsOf(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return !option->nonpositional(); });
}

std::vector<const CLI::Option*> namedOptionsOf(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* option : visibleOptions(app)) {
    // Help is left out of the command pages, since the program's page lists it and describes
    // --help for all of them.
    if (option->nonpositional() && !isHelp(*option)) out.push_back(option);
  }
  return out;
}

// Every command under `app` that runs something (app itself when it has no subcommands).
void collectLeaves(const CLI::App& app, std::vector<const CLI::App*>& out) {
  const auto subs = subcommandsOf(app);
  // Only the ends of the tree are collected, depth first; a command with subcommands is
  // represented by them and gets no entry of its own. Results are appended, so the caller starts
  // with an empty vector.
  if (subs.empty()) {
    out.push_back(&app);
    return;
  }
  for (const CLI::App* sub : subs) collectLeaves(*sub, out);
}

std::string synopsisLine(const CLI::App& leaf) {
  std::string line = bold(commandPath(leaf));
  for (const CLI::Option* option : namedOptionsOf(leaf)) line += " " + optionInSynopsis(*option);
  for (const CLI::Option* option : positionalsOf(leaf)) line += " " + positionalInSynopsis(*option);
  return line;
}

// A description as a sentence of the page: capital first letter and a full stop.
std::string sentence(std::string text) {
  if (text.empty()) return text;
  // Capital and full stop come before the escaping, because afterwards the first character may be
  // a backslash. "list users" gives "List users."; a text that already ends in a full stop gets no
  // second one.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (text.back() != '.') text += '.';
  return roff(text);
}

void describeLeaf(const CLI::App& leaf, std::string& page) {
  page += sentence(leaf.get_description()) + "\n";
  for (const CLI::Option* option : positionalsOf(leaf)) {
    // After .TP roff takes the next line as the tag and the text after it as the indented body, so
    // the newline between name and description is part of the format.
    page += ".TP\n" + italic(option->get_name()) + "\n" + sentence(option->get_description()) + "\n";
  }
  for (const CLI::Option* option : namedOptionsOf(leaf)) {
    page += ".TP\n" + optionSpelling(*option) + "\n" + sentence(option->get_description()) + "\n";
  }
}

std::string header(const std::string& name, const std::string& version) {
  // The date field of .TH is left empty, so the page depends only on the commands and the version.
  // upper() runs inside roff() because changing case afterwards would also change the letters of
  // escapes, such as \e.
  return ".\\\" Made by 'ostrelctl --generate-reference' from the program's command definitions.\n"
         ".TH " +
         roff(upper(name)) + " 1 \"\" \"Ostrel " + roff(version) + "\" \"Ostrel Manual\"\n";
}

std::vector<const CLI::App*> documentedCommands(const CLI::App& program) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* command : subcommandsOf(program)) {
    // The same list decides which pages writeReference makes and which ones SEE ALSO names, so the
    // two agree.
    if (command->get_name() != "help") out.push_back(command);
  }
  return out;
}

// Single quotes for bash.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // one and opens it again: don't becomes 'don'\''t'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The script splits and searches these lists at spaces, so no word may contain one.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// How a value is completed, from the name the command line gives it.
std::string valueKind(const std::string& typeName) {
  // The match is exact and case-sensitive. The results must stay plain words, since they go
  // unquoted into the script, and each needs a branch in its final case statement. An empty result
  // means that no path is offered.
  if (typeName == "DIR") return "dir";
  if (typeName == "FILE" || typeName == "PATH" || typeName == "OUT") return "file";
  return "";
}

void collectPaths(const CLI::App& app, std::vector<const CLI::App*>& out) {
  // Unlike collectLeaves, this keeps the program and every inner level, because completion can be
  // asked for after any of them.
  out.push_back(&app);
  for (const CLI::App* sub : subcommandsOf(app)) collectPaths(*sub, out);
}

// The words once, in their first order.
std::string joinedOnce(const std::vector<std::string>& words) {
  std::vector<std::string> once;
  for (const std::string& word : words) {
    if (std::find(once.begin(), once.end(), word) == once.end()) once.push_back(word);
  }
  return joined(once);
}

}  // namespace

std::string programManPage(const CLI::App& program, const std::string& version) {
  std::string description = program.get_description();
  // Drops a leading "name: " from the description, since the NAME section prints the program's
  // name itself. Without a colon and space the whole text is used.
  if (const std::size_t colon = description.find(": "); colon != std::string::npos) {
    description = description.substr(colon + 2);
  }
  std::string page = header("ostrelctl", version);
  page += ".SH NAME\nostrelctl \\- " + roff(description) + "\n";
  page += ".SH SYNOPSIS\n" + bold("ostrelctl") + " [" + bold("--root") + " " + italic("DIR") + "] " +
          italic("COMMAND") + " [" + italic("ARGUMENT") + "...]\n.br\n" + bold("ostrelctl") + " " + italic("COMMAND") +
          " " + bold("--help") + "\n.br\n" + bold("ostrelctl --version") + "\n";
  // The prose here is fixed text and not read from the command tree, so a change to --root,
  // --auth-user, --password-stdin or the way commands authenticate has to be made here by hand.
  page += ".SH DESCRIPTION\n" + bold("ostrelctl") +
          " reads and changes the settings of this machine, or of an embedded machine: a whole system root in a "
          "folder, chosen with " +
          bold("--root") + " or " + bold("OSTREL_ROOT") + ". Each command has its own page, and its own " +
          bold("--help") +
          ", which prints and does nothing else.\n.PP\n"
          "Options take their value as " +
          bold("--flag") + " " + italic("value") + " or " + bold("--flag=") + italic("value") +
          ". An argument that starts with a dash but is no option of the command (" + bold("-NO-") + ", " + bold("-5") +
          ") is a value. Messages go to standard error, one line each; results to standard output.\n"
          ".PP\nCommands that change the machine authenticate first, through the helper tool " +
          bold("writeconfig") +
          "(8). A process of root uses root's authorization and asks for no password. Where polkit is the "
          "machine's authorization service, another user's process without " +
          bold("--auth-user") + " asks polkit, which may ask for a password through the session's agent. Whenever " +
          bold("--auth-user") + " " + italic("NAME") +
          " is given, NAME must be an administrator, and the password is asked for once on the controlling "
          "terminal, or read from standard input with " +
          bold("--password-stdin") + ".\n";
  page += ".SH OPTIONS\nThese may come before or after the command.\n";
  for (const CLI::Option* option : visibleOptions(program)) {
    // Positionals are skipped but help is kept, unlike in namedOptionsOf.
    if (!option->nonpositional()) continue;
    page += ".TP\n" + optionSpelling(*option) + "\n" + sentence(option->get_description()) + "\n";
  }
  page += ".SH COMMANDS\n";
  for (const CLI::App* command : subcommandsOf(program)) {
    page += ".TP\n" + bold(command->get_name()) + "\n" + sentence(command->get_description());
    // The help command is listed but has no page, so it gets no reference to one.
    if (command->get_name() != "help") page += " See " + bold("ostrelctl-" + command->get_name()) + "(1).";
    page += "\n";
  }
  // The numbers come from the constants the program uses, but their meanings are written out here
  // and must follow any change to them.
  page += ".SH EXIT STATUS\n.TP\n" + std::to_string(kExitSuccess) + "\nSuccess, and after help or the version.\n.TP\n" +
          std::to_string(kExitFailure) + "\nThe command failed; the message says why.\n.TP\n" +
          std::to_string(kExitUsage) +
          "\nThe command line does not fit the commands: an unknown command or option, a missing or extra argument, a "
          "malformed value.\n";
  page += ".SH ENVIRONMENT\n.TP\n" + bold("OSTREL_ROOT") + "\nThe system root to work on, as " + bold("--root") +
          " gives it; / when unset.\n.TP\n" + bold("OSTREL_RESOURCE_DIR") +
          "\nThe folder of the library's helper tools, in place of the installed one.\n"
          ".TP\n" +
          bold("OSTREL_LOG_STDERR") +
          "\nSet to 1, mirrors the library's log lines to standard error.\n"
          ".TP\n" +
          bold("NO_COLOR") + "\nSet and not empty, turns colour off.\n";
  page += ".SH SEE ALSO\n";
  std::string seeAlso;
  for (const CLI::App* command : documentedCommands(program)) {
    seeAlso += bold("ostrelctl-" + command->get_name()) + "(1),\n";
  }
  // Each command's entry ends in a comma, and writeconfig closes the list without one, so the list
  // is well formed even with no commands.
  page += seeAlso + bold("writeconfig") + "(8)\n";
  return page;
}

std::string commandManPage(const CLI::App& command, const std::string& version) {
  const std::string name = "ostrelctl-" + command.get_name();
  std::vector<const CLI::App*> leaves;
  collectLeaves(command, leaves);
  std::string page = header(name, version);
  page += ".SH NAME\n" + roff(name) + " \\- " + roff(command.get_description()) + "\n";
  page += ".SH SYNOPSIS\n";
  // .br keeps each leaf's synopsis on a line of its own; roff would otherwise join them into one
  // paragraph.
  for (std::size_t i = 0; i < leaves.size(); ++i) page += (i > 0 ? ".br\n" : "") + synopsisLine(*leaves[i]) + "\n";
  // The address is compared as well as the count: a command with a single subcommand also has one
  // leaf, but needs the COMMANDS layout to show that subcommand's path.
  if (leaves.size() == 1 && leaves.front() == &command) {
    page += ".SH DESCRIPTION\n";
    describeLeaf(command, page);
  } else {
    page += ".SH COMMANDS\n";
    for (const CLI::App* leaf : leaves) {
      // The quotes make a path of several words one argument of .SS.
      page += ".SS \"" + roff(commandPath(*leaf)) + "\"\n";
      describeLeaf(*leaf, page);
    }
  }
  page += ".SH SEE ALSO\n" + bold("ostrelctl") + "(1)\n";
  return page;
}

std::string bashCompletion(const CLI::App& program) {
  std::vector<const CLI::App*> paths;
  collectPaths(program, paths);
  std::string commands;
  std::string options;
  std::string valued;
  std::string arguments;
  // Both maps are keyed by the option name alone, without the command path. An option name used by
  // several commands therefore needs the same kind or words in each: the last command visited
  // wins.
  std::map<std::string, std::string> kinds;    // option name to the kind of its value
  std::map<std::string, std::string> choices;  // option name to the words of its optional value
  for (const CLI::App* app : paths) {
    // Keyed by the whole command path: bash has no empty keys.
    const std::string key = shellQuoted(commandPath(*app));
    std::vector<std::string> names;
    for (const CLI::App* sub : subcommandsOf(*app)) names.push_back(sub->get_name());
    // Commands without subcommands get no entry, and the script takes the missing entry as the
    // sign to complete an argument instead.
    if (!names.empty()) commands += "    [" + key + "]=" + shellQuoted(joined(names)) + "\n";
    // The options of the commands above are taken here too.
    std::vector<std::string> spelled;
    std::vector<std::string> withValue;
    // Walks from the command up to the program, so the command's own options come first. A name
    // met again at a higher level, such as --help, is dropped later by joinedOnce.
    for (const CLI::App* at = app; at != nullptr; at = at->get_parent()) {
      for (const CLI::Option* option : visibleOptions(*at)) {
        if (!option->nonpositional()) continue;
        std::vector<std::string> optionNames;
        for (const std::string& name : option->get_lnames()) optionNames.push_back("--" + name);
        for (const std::string& name : option->get_snames()) optionNames.push_back("-" + name);
        const std::string type = option->get_type_name();
        for (const std::string& name : optionNames) {
          spelled.push_back(name);
          if (takesValue(*option)) {
            withValue.push_back(name);
            // A value of no known kind is still recorded in withValue, so the script knows to step
            // over it, but it gets no entry here and completes to nothing.
            if (!valueKind(type).empty()) kinds[name] = valueKind(type);
          } else if (type.starts_with("[=") && type.ends_with("]")) {
            // Cuts two characters from the front and one from the end: "[=pretty|short|off]" has
            // 19, so 16 remain, "pretty|short|off", and the bars then become the spaces that
            // compgen -W splits at.
            std::string words = type.substr(2, type.size() - 3);
            std::replace(words.begin(), words.end(), '|', ' ');
            choices[name] = words;
          }
        }
      }
    }
    options += "    [" + key + "]=" + shellQuoted(joinedOnce(spelled)) + "\n";
    if (!withValue.empty()) valued += "    [" + key + "]=" + shellQuoted(joinedOnce(withValue)) + "\n";
    for (const CLI::Option* option : positionalsOf(*app)) {
      // For a positional the kind comes from its name, not its type. The table holds one kind per
      // command path; if several positionals have one, bash keeps the last assignment.
      const std::string kind = valueKind(option->get_name());
      if (!kind.empty()) arguments += "    [" + key + "]=" + kind + "\n";
    }
  }
  std::string kindTable;
  for (const auto& [name, kind] : kinds) kindTable += "    [" + shellQuoted(name) + "]=" + kind + "\n";
  std::string choiceTable;
  for (const auto& [name, words] : choices)
    choiceTable += "    [" + shellQuoted(name) + "]=" + shellQuoted(words) + "\n";

  // The script rebuilds the command path from the words before the cursor. The first word that is
  // neither an option, an option's value nor a subcommand sets values, as does "--"; later words
  // are then arguments. It next tries an option's value, an option name, a subcommand and an
  // argument, in that order. Bash splits --root=/mnt into three words, so in "ostrelctl
  // --root=/mnt us" the loop sees "=", skips /mnt, keeps path at ostrelctl and offers the
  // subcommands that start with "us".
  return "# bash completion for ostrelctl\n"
         "# Made by 'ostrelctl --generate-reference' from the program's command definitions.\n"
         "_ostrelctl() {\n"
         "  local -A commands=(\n" +
         commands +
         "  )\n"
         "  local -A options=(\n" +
         options +
         "  )\n"
         "  # Options whose value is the next word.\n"
         "  local -A valued=(\n" +
         valued +
         "  )\n"
         "  local -A kinds=(\n" +
         kindTable +
         "  )\n"
         "  # Options with an optional value, given after '=' (which bash makes a word of its own).\n"
         "  local -A choices=(\n" +
         choiceTable +
         "  )\n"
         "  local -A arguments=(\n" +
         arguments +
         R"(  )
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local path=ostrelctl word i values=
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $values ]]; then
      continue
    elif [[ $word == -- ]]; then
      values=1
    elif [[ $word == = ]]; then
      ((i++))
    elif [[ $word == -* ]]; then
      if [[ " ${valued[$path]} " == *" $word "* && ${COMP_WORDS[i + 1]} != = ]]; then ((i++)); fi
    elif [[ " ${commands[$path]} " == *" $word "* ]]; then
      path+=" $word"
    else
      values=1
    fi
  done
  local option=
  if [[ $cur == = ]]; then
    option=$prev cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $prev == -* && " ${valued[$path]} " == *" $prev "* ]]; then
    option=$prev
  fi
  local kind=
  if [[ -n $option ]]; then
    if [[ -n ${choices[$option]} ]]; then
      COMPREPLY=($(compgen -W "${choices[$option]}" -- "$cur"))
      return
    fi
    kind=${kinds[$option]}
    [[ -z $kind ]] && { COMPREPLY=(); return; }
  elif [[ $cur == -* && -z $values ]]; then
    COMPREPLY=($(compgen -W "${options[$path]}" -- "$cur"))
    return
  elif [[ -z $values && -n ${commands[$path]} ]]; then
    COMPREPLY=($(compgen -W "${commands[$path]}" -- "$cur"))
    return
  else
    kind=${arguments[$path]}
  fi
  case $kind in
    dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
    file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
    *) COMPREPLY=() ;;
  esac
}
complete -F _ostrelctl ostrelctl
)";
}

int writeReference(const CLI::App& program, const std::string& version, const std::string& dir) {
  std::error_code code;
  const std::string manDir = dir + "/man1";
  const std::string completionDir = dir + "/bash-completion";
  std::filesystem::create_directories(manDir, code);
  // Runs only if the first call succeeded; otherwise a success here would clear code and lose the
  // first error.
  if (!code) std::filesystem::create_directories(completionDir, code);
  if (code) return fail("cannot make the folders under " + dir + ": " + code.message());
  std::vector<std::pair<std::string, std::string>> files;
  // All contents are built in memory before the first file is written.
  files.emplace_back(manDir + "/ostrelctl.1", programManPage(program, version));
  for (const CLI::App* command : documentedCommands(program)) {
    files.emplace_back(manDir + "/ostrelctl-" + command->get_name() + ".1", commandManPage(*command, version));
  }
  // bash-completion finds a script by the name of the command it completes, so the file is called
  // ostrelctl, with no extension.
  files.emplace_back(completionDir + "/ostrelctl", bashCompletion(program));
  for (const auto& [path, contents] : files) {
    std::string error;
    // Stops at the first failure; files written before it stay in place.
    if (!ostrel::writeFileAtomically(path, contents, {}, &error)) return fail("cannot write " + path + ": " + error);
  }
  return kExitSuccess;
}

}  // namespace ostrelctl
