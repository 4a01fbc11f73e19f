// ostrelctl romanize [NAME...|-]: the two romanized parts of Japanese names.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/util/JapaneseNameRomanization.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kRomanizeCommand{
    "romanize", "[NAME...|-]",
    "romanize Japanese names: per name a line with the first and a line with the second result (empty when "
    "none); - or no NAME reads one name a line from standard input",
    run};

namespace {

class Output {
 public:
  ~Output() { flush(); }
  void line(const std::optional<std::string>& text) {
    if (text) buffer_ += *text;
    buffer_ += '\n';
    if (buffer_.size() >= 1 << 16) flush();
  }
  void flush() {
    std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    std::fflush(stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

enum class Outcome { romanized, notJapanese, noAnalyser };

Outcome romanize(const std::string& name, Output& out) {
  // An empty string is never a result, so it shows whether the call touched the places.
  std::optional<std::string> first{std::in_place};
  std::optional<std::string> second{std::in_place};
  const bool romanized = ostrel::CreateRomanNamesFromKanjiName(name, &first, &second);
  if (!romanized && first && first->empty()) return Outcome::noAnalyser;
  out.line(first);
  out.line(second);
  if (!romanized) std::fprintf(stderr, "ostrelctl: not romanized (no kana or kanji): %s\n", name.c_str());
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

int run(std::span<const std::string> args) {
  Output out;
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
}  // namespace ostrelctl
