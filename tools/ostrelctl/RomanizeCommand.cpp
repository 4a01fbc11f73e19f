// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl romanize [NAME...|-]: the two romanized parts of Japanese names.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Utf8.h"
#include "ostrel/util/JapaneseNameRomanization.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

// Longer names are refused. A person's full name is a few dozen characters at most, so this leaves
// room for any real one (and for several names written together) while bounding the work and
// memory of one line; and every name within it is read by the analyser in one pass (2048 UTF-16
// units), never in the windows that much longer texts need.
constexpr std::size_t kMaxNameCharacters = 1024;
// No name of kMaxNameCharacters characters is longer than this in UTF-8; a longer line is refused
// without being kept.
constexpr std::size_t kMaxNameBytes = 4 * kMaxNameCharacters;

// The results in text, a line each, or as JSON objects.
class Output {
 public:
  explicit Output(JsonMode mode) {
    if (mode != JsonMode::Off) json_.emplace(mode);
  }
  ~Output() { flush(); }
  void line(const std::optional<std::string>& text) {
    if (text) buffer_ += *text;
    buffer_ += '\n';
    if (buffer_.size() >= 1 << 16) flush();
  }
  [[nodiscard]] bool json() const { return json_.has_value(); }
  void add(const std::string& name, bool romanized, const std::optional<std::string>& first,
           const std::optional<std::string>& second) {
    json_->add(Json{{"name", name},
                    {"romanized", romanized},
                    {"first", first ? Json(*first) : Json(nullptr)},
                    {"second", second ? Json(*second) : Json(nullptr)}});
  }
  void flush() {
    std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    std::fflush(stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
  std::optional<JsonArrayPrinter> json_;
};

// Characters as the romanization reads them: code points, and each ill-formed sequence one
// replacement character.
std::size_t characterCount(const std::string& name) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < name.size(); ++count) (void)ostrel::decodeUtf8OrReplacement(name, at);
  return count;
}

enum class Outcome { romanized, notRomanized, noAnalyser };

// `where` names the name in messages ("line 3", "argument 2"); `tooLong` tells a line refused
// unread.
Outcome romanize(const std::string& name, bool tooLong, const std::string& where, Output& out) {
  // Every character takes at least one byte, so a name of no more bytes than that is counted
  // without decoding it.
  if (tooLong || (name.size() > kMaxNameCharacters && characterCount(name) > kMaxNameCharacters)) {
    if (out.json()) {
      out.add(tooLong ? std::string() : name, false, std::nullopt, std::nullopt);
    } else {
      out.line(std::nullopt);
      out.line(std::nullopt);
    }
    (void)fail("not romanized (longer than " + std::to_string(kMaxNameCharacters) + " characters): " + where);
    return Outcome::notRomanized;
  }
  // An empty string is never a result, so it shows whether the call touched the places.
  std::optional<std::string> first{std::in_place};
  std::optional<std::string> second{std::in_place};
  const bool romanized = ostrel::CreateRomanNamesFromKanjiName(name, &first, &second);
  if (!romanized && first && first->empty()) return Outcome::noAnalyser;
  if (out.json()) {
    out.add(name, romanized, first, second);
  } else {
    out.line(first);
    out.line(second);
  }
  if (!romanized) (void)fail("not romanized (no kana or kanji): " + name);
  return romanized ? Outcome::romanized : Outcome::notRomanized;
}

// Hands each line of standard input, without its line end, to `take(name, tooLong, number)` until
// it returns false. A line of more than kMaxNameBytes bytes is passed over unkept: its name is
// empty and tooLong true.
template <class Take>
bool readNames(Take take) {
  bool going = true;
  std::size_t number = 0;
  std::string name;
  for (int c = 0; going && c != EOF;) {
    name.clear();
    bool tooLong = false;
    while ((c = ::getc_unlocked(stdin)) != EOF && c != '\n') {
      if (name.size() < kMaxNameBytes + 1) {
        name += static_cast<char>(c);
      } else {
        tooLong = true;
      }
    }
    if (c == EOF && name.empty() && !tooLong) break;
    if (name.ends_with('\r')) name.pop_back();
    if (tooLong) name.clear();
    going = take(name, tooLong, ++number);
  }
  return going;
}

int run(const std::vector<std::string>& args, const OutputOptions& output) {
  Output out(output.jsonMode());
  bool allRomanized = true;
  // False stops the command: without a dictionary no later name can be romanized either.
  const auto take = [&](const std::string& name, bool tooLong, const std::string& where) {
    const Outcome outcome = romanize(name, tooLong, where, out);
    if (outcome == Outcome::notRomanized) allRomanized = false;
    return outcome != Outcome::noAnalyser;
  };
  const auto takeLine = [&](const std::string& name, bool tooLong, std::size_t number) {
    return take(name, tooLong, "line " + std::to_string(number));
  };
  bool going = args.empty() ? readNames(takeLine) : true;
  for (std::size_t i = 0; going && i < args.size(); ++i) {
    going = args[i] == "-" ? readNames(takeLine) : take(args[i], false, "argument " + std::to_string(i + 1));
  }
  if (!going) {
    out.flush();
    return fail("no Japanese dictionary: romanize needs MeCab with IPADIC in UTF-8 (mecab-ipadic-utf8)");
  }
  return allRomanized ? 0 : 1;
}

}  // namespace

void addRomanizeCommand(CommandLine& line) {
  auto names = std::make_shared<std::vector<std::string>>();
  auto output = std::make_shared<OutputOptions>();
  CLI::App* command = line.addCommand(
      line.program(), "romanize",
      "romanize Japanese names: per name a line with the first and a line with the second result (empty when "
      "none); a name without kana or kanji, or longer than 1024 characters, gives two empty lines, a message and "
      "exit status 1",
      [names, output] { return run(*names, *output); });
  command->add_option("NAME", *names, "the names; - or none reads one name a line from standard input")->type_name("");
  addJsonOption(*command, *output);
}

}  // namespace ostrelctl
