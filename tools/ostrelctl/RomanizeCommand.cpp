// ostrelctl romanize [NAME...|-]: the two romanized parts of Japanese names.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/util/JapaneseNameRomanization.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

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

enum class Outcome { romanized, notJapanese, noAnalyser };

Outcome romanize(const std::string& name, Output& out) {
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
  return romanized ? Outcome::romanized : Outcome::notJapanese;
}

// Hands each line of standard input, without its line end, to `take` until it returns false.
template <class Take>
bool readNames(Take take) {
  char* line = nullptr;
  std::size_t capacity = 0;
  bool going = true;
  ssize_t length;
  while (going && (length = ::getline(&line, &capacity, stdin)) >= 0) {
    std::string name(line, static_cast<std::size_t>(length));
    if (name.ends_with('\n')) name.pop_back();
    if (name.ends_with('\r')) name.pop_back();
    going = take(name);
  }
  std::free(line);
  return going;
}

int run(const std::vector<std::string>& args, const OutputOptions& output) {
  Output out(output.jsonMode());
  bool allRomanized = true;
  // False stops the command: without a dictionary no later name can be romanized either.
  const auto take = [&](const std::string& name) {
    const Outcome outcome = romanize(name, out);
    if (outcome == Outcome::notJapanese) allRomanized = false;
    return outcome != Outcome::noAnalyser;
  };
  bool going = args.empty() ? readNames(take) : true;
  for (std::size_t i = 0; going && i < args.size(); ++i) going = args[i] == "-" ? readNames(take) : take(args[i]);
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
      "romanize Japanese names: per name a line with the first and a line with the second result (empty when none)",
      [names, output] { return run(*names, *output); });
  command->add_option("NAME", *names, "the names; - or none reads one name a line from standard input")->type_name("");
  addJsonOption(*command, *output);
}

}  // namespace ostrelctl
