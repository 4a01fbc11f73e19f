// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"

#include <mecab.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/core/Utf8.h"

// Both come from mecab-config when the build finds MeCab.
#ifndef OSTREL_MECAB_RC
#define OSTREL_MECAB_RC "/etc/mecabrc"
#endif
#ifndef OSTREL_MECAB_DICDIR
#define OSTREL_MECAB_DICDIR "/usr/lib/mecab/dic"
#endif

namespace ostrel::platform::native {

namespace {

struct ModelDeleter {
  void operator()(mecab_model_t* model) const noexcept { mecab_model_destroy(model); }
};
struct TaggerDeleter {
  void operator()(mecab_t* tagger) const noexcept { mecab_destroy(tagger); }
};
struct LatticeDeleter {
  void operator()(mecab_lattice_t* lattice) const noexcept { mecab_lattice_destroy(lattice); }
};
using ModelHandle = std::unique_ptr<mecab_model_t, ModelDeleter>;
using TaggerHandle = std::unique_ptr<mecab_t, TaggerDeleter>;
using LatticeHandle = std::unique_ptr<mecab_lattice_t, LatticeDeleter>;

constexpr std::u16string_view kHonorific = u"サン";

// Ideographs: 々 〆 〇, the unified ideographs with extension A, the compatibility ideographs, and
// the lead surrogates of planes 2 and 3, where the other extensions live.
bool isIdeograph(char16_t unit) {
  return (unit >= 0x3005 && unit <= 0x3007) || (unit >= 0x3400 && unit <= 0x4DBF) ||
         (unit >= 0x4E00 && unit <= 0x9FFF) || (unit >= 0xF900 && unit <= 0xFAFF) || (unit >= 0xD840 && unit <= 0xD8BF);
}

void katakanaToHiragana(std::u16string& text) {
  for (char16_t& unit : text) {
    if ((unit >= 0x30A1 && unit <= 0x30F6) || unit == 0x30FD || unit == 0x30FE)
      unit = static_cast<char16_t>(unit - 0x60);
  }
}

// UTF-8 for MeCab, and for every byte offset the UTF-16 offset of the character that starts there
// (one past the end maps to the length), so that node positions map back exactly. A lone surrogate
// goes to MeCab as U+FFFD and still counts as its one unit.
struct Utf8Text {
  std::string bytes;
  std::vector<std::uint32_t> unitAt;
};

// Fills `out`, whose buffers are kept from one text to the next.
void toUtf8(std::u16string_view text, Utf8Text& out) {
  out.bytes.clear();
  out.unitAt.clear();
  out.bytes.reserve(text.size() * 3);
  out.unitAt.reserve(text.size() * 3 + 1);
  for (std::size_t i = 0; i < text.size();) {
    const auto start = static_cast<std::uint32_t>(i);
    char32_t c = text[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    const std::size_t before = out.bytes.size();
    appendUtf8(out.bytes, c);
    out.unitAt.insert(out.unitAt.end(), out.bytes.size() - before, start);
  }
  out.unitAt.push_back(static_cast<std::uint32_t>(text.size()));
}

// The first eight fields of a MeCab feature, in MeCab's CSV form: a field may be quoted, with ""
// for a quote inside. Unquoted fields are views into the feature, which must outlive this.
class FeatureFields {
 public:
  explicit FeatureFields(const char* feature) {
    const std::string_view text = feature != nullptr ? feature : "";
    std::size_t at = 0;
    while (count_ < kMaxFields && at <= text.size()) {
      if (at < text.size() && text[at] == '"') {
        // An unquoted field is never longer than the feature, so with this room no field that
        // a view already points into moves.
        if (unquoted_.capacity() < text.size()) unquoted_.reserve(text.size());
        const std::size_t fieldStart = unquoted_.size();
        std::string& field = unquoted_;
        for (++at; at < text.size(); ++at) {
          if (text[at] != '"') {
            field += text[at];
          } else if (at + 1 < text.size() && text[at + 1] == '"') {
            field += '"';
            ++at;
          } else {
            break;
          }
        }
        fields_[count_++] = std::string_view(unquoted_).substr(fieldStart);
        const std::size_t comma = text.find(',', at);
        at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
      } else {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        fields_[count_++] = text.substr(at, comma - at);
        at = comma + 1;
      }
    }
  }
  FeatureFields(const FeatureFields&) = delete;
  FeatureFields& operator=(const FeatureFields&) = delete;

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const { return fields_[i]; }

 private:
  static constexpr std::size_t kMaxFields = 8;
  std::array<std::string_view, kMaxFields> fields_{};
  std::string unquoted_;  // the unquoted fields, one after another
  std::size_t count_ = 0;
};

MorphemeClass classOf(const FeatureFields& fields) {
  if (fields.size() < 4 || fields[0] != "名詞" || fields[1] != "固有名詞" || fields[2] != "人名") {
    return MorphemeClass::other;
  }
  if (fields[3] == "一般") return MorphemeClass::personName;
  if (fields[3] == "姓") return MorphemeClass::familyName;
  if (fields[3] == "名") return MorphemeClass::givenName;
  return MorphemeClass::other;
}

// A morpheme of the current reading. Its source starts where the previous one ended, so white space
// before it belongs to it; `end` is in UTF-16 units of the context's text.
struct ReadMorpheme {
  std::size_t end;
  std::u16string reading;
  MorphemeClass partOfSpeech;
  bool unreadable;  // no reading, and its text holds an ideograph
};

bool isLeadSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isTrailSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

class MecabAnalyser::Model {
 public:
  // Loads with MeCab's own arguments; nullptr when MeCab cannot load them or the dictionary is not
  // IPADIC in UTF-8.
  static std::shared_ptr<const Model> load(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    auto model = std::make_shared<Model>();
    model->spareLattices_.reserve(kMaxSpareLattices);
    model->model_.reset(mecab_model_new(static_cast<int>(argv.size()), argv.data()));
    if (!model->model_) return nullptr;
    model->tagger_.reset(mecab_model_new_tagger(model->model_.get()));
    if (!model->tagger_ || !model->readsIpadic()) return nullptr;
    return model;
  }

  // A lattice for a new context. Lattices are kept for reuse: making and freeing one for every name
  // costs more than reading the name, as the heap grows and shrinks each time.
  [[nodiscard]] LatticeHandle takeLattice() const {
    {
      const std::lock_guard lock(mutex_);
      if (!spareLattices_.empty()) {
        LatticeHandle lattice = std::move(spareLattices_.back());
        spareLattices_.pop_back();
        return lattice;
      }
    }
    return newLattice();
  }
  void returnLattice(LatticeHandle lattice) const noexcept {
    const std::lock_guard lock(mutex_);
    if (spareLattices_.size() < kMaxSpareLattices) spareLattices_.push_back(std::move(lattice));
  }
  bool parse(mecab_lattice_t* lattice) const { return mecab_parse_lattice(tagger_.get(), lattice) != 0; }

 private:
  // The checks that matter to the romanizer at once: the character set, where the class and the
  // reading sit in a feature, and the person-name classes.
  [[nodiscard]] bool readsIpadic() const {
    const LatticeHandle lattice = newLattice();
    if (!lattice) return false;
    const std::string_view probe = "山田";
    mecab_lattice_set_sentence2(lattice.get(), probe.data(), probe.size());
    if (!parse(lattice.get())) return false;
    const mecab_node_t* node = mecab_lattice_get_bos_node(lattice.get())->next;
    if (node == nullptr || node->stat == MECAB_EOS_NODE || node->length != probe.size()) return false;
    const FeatureFields fields(node->feature);
    return classOf(fields) == MorphemeClass::familyName && fields.size() >= 8 && fields[7] == "ヤマダ";
  }

  [[nodiscard]] LatticeHandle newLattice() const { return LatticeHandle(mecab_model_new_lattice(model_.get())); }

  static constexpr std::size_t kMaxSpareLattices = 4;

  ModelHandle model_;
  TaggerHandle tagger_;
  mutable std::mutex mutex_;
  mutable std::vector<LatticeHandle> spareLattices_;  // capacity reserved, so returning never allocates
};

namespace {

class MecabContext final : public MorphologicalAnalysisContext {
 public:
  MecabContext(std::shared_ptr<const MecabAnalyser::Model> model, LatticeHandle lattice, std::size_t wholeReadingUnits)
      : model_(std::move(model)), lattice_(std::move(lattice)), wholeReadingUnits_(wholeReadingUnits) {}
  ~MecabContext() override {
    if (lattice_) model_->returnLattice(std::move(lattice_));
  }
  MecabContext(const MecabContext&) = delete;
  MecabContext& operator=(const MecabContext&) = delete;

  // Starts a reading of `text` with its first window; false when MeCab cannot read it. Empty text
  // is read without MeCab: it has no morphemes.
  bool start(std::u16string_view text) {
    text_.assign(text);
    honorific_ = text.size() > kHonorific.size() && text.ends_with(kHonorific);
    settled_.clear();
    next_ = 0;
    handedOut_ = 0;
    settledTo_ = 0;
    windowEnd_ = text_.size() <= wholeReadingUnits_ ? text_.size() : cut(kWindow);
    window_.clear();
    finished_ = text_.empty();
    status_ = finished_ ? AnalysisStatus::success : AnalysisStatus::failure;
    if (!finished_ && !readWindow(0, windowEnd_, window_)) {
      finished_ = true;
      return false;
    }
    return true;
  }

  MorphemeAnalysis handOut() {
    MorphemeAnalysis result;
    result.morphemes.reserve(kMaxMorphemesPerAnalysis);
    const std::size_t start = handedOut_;
    for (;;) {
      while (next_ == settled_.size() && !finished_) advance();
      if (next_ == settled_.size() || result.morphemes.size() == kMaxMorphemesPerAnalysis) break;
      ReadMorpheme& morpheme = settled_[next_++];
      result.morphemes.push_back({(morpheme.end - handedOut_) * 2, std::move(morpheme.reading), morpheme.partOfSpeech});
      handedOut_ = morpheme.end;
    }
    if (next_ < settled_.size()) {
      result.status = AnalysisStatus::moreFollows;
    } else {
      result.status = status_;
      if (status_ == AnalysisStatus::success) handedOut_ = text_.size();  // trailing white space too
    }
    result.acceptedLength = (handedOut_ - start) * 2;
    return result;
  }

 private:
  static constexpr std::size_t kWindow = MecabAnalyser::kReadingWindowUnits;
  // The next window starts about this far before the end of the last one...
  static constexpr std::size_t kOverlap = 128;
  // ...and the two are joined at a morpheme end that both readings share at least this far from
  // either window's ends, where the reading no longer depends on where the text was cut.
  static constexpr std::size_t kSettle = 32;

  // `end`, moved back by one where it would split a surrogate pair.
  [[nodiscard]] std::size_t cut(std::size_t end) const {
    if (end > 0 && end < text_.size() && isLeadSurrogate(text_[end - 1]) && isTrailSurrogate(text_[end])) --end;
    return end;
  }

  // Reads text_[begin, end) into `out`. The honorific that closes the text is kept a word of its own.
  bool readWindow(std::size_t begin, std::size_t end, std::vector<ReadMorpheme>& out) {
    out.clear();
    const std::u16string_view text = std::u16string_view(text_).substr(begin, end - begin);
    Utf8Text& utf8 = utf8_;
    toUtf8(text, utf8);
    mecab_lattice_set_sentence2(lattice_.get(), utf8.bytes.data(), utf8.bytes.size());
    if (honorific_ && end == text_.size() && text.size() > kHonorific.size()) {
      mecab_lattice_set_boundary_constraint(lattice_.get(), utf8.bytes.size() - 6, MECAB_TOKEN_BOUNDARY);
    }
    if (!model_->parse(lattice_.get())) return false;
    for (const mecab_node_t* node = mecab_lattice_get_bos_node(lattice_.get())->next;
         node != nullptr && node->stat != MECAB_EOS_NODE; node = node->next) {
      const auto offset = static_cast<std::size_t>(node->surface - utf8.bytes.data());
      const std::size_t nodeBegin = utf8.unitAt[offset];
      const std::size_t nodeEnd = utf8.unitAt[offset + node->length];
      const FeatureFields fields(node->feature);
      ReadMorpheme morpheme{begin + nodeEnd, {}, classOf(fields), false};
      if (fields.size() >= 8 && !fields[7].empty() && fields[7] != "*") {
        morpheme.reading = utf16FromUtf8(fields[7]);
      } else {
        const std::u16string_view surface = text.substr(nodeBegin, nodeEnd - nodeBegin);
        morpheme.unreadable = std::any_of(surface.begin(), surface.end(), isIdeograph);
        if (!morpheme.unreadable) morpheme.reading.assign(surface);
      }
      katakanaToHiragana(morpheme.reading);
      out.push_back(std::move(morpheme));
    }
    return true;
  }

  // Moves the current window's morphemes that end by `join` into settled_. The reading ends before
  // a morpheme that cannot be read; a window settled to its end as the `last` one has succeeded.
  void settle(std::size_t join, bool last) {
    for (ReadMorpheme& morpheme : window_) {
      if (morpheme.end > join) break;
      if (morpheme.unreadable) {
        finish(AnalysisStatus::failure);
        return;
      }
      settled_.push_back(std::move(morpheme));
    }
    if (last) finish(AnalysisStatus::success);
  }

  void finish(AnalysisStatus status) {
    window_.clear();
    status_ = status;
    finished_ = true;
  }

  // Settles more of the reading: the whole current window when it is the last one, otherwise the
  // part before its join with the next window, which becomes the current one. So a morpheme near a
  // window's ends, where the reading depends on where the window was cut, is settled only once a
  // window reads it in its middle; a morpheme that cannot be read ends the reading only then.
  void advance() {
    settled_.clear();
    next_ = 0;
    if (windowEnd_ == text_.size()) {
      settle(text_.size(), true);
      return;
    }
    // The next window starts at a morpheme end about kOverlap before this window's end, or, when
    // morphemes are far longer than usual (a long run of white space), wherever it makes progress.
    std::size_t nextStart = 0;
    for (const ReadMorpheme& morpheme : window_) {
      if (morpheme.end + kOverlap > windowEnd_) break;
      nextStart = morpheme.end;
    }
    if (nextStart == 0) nextStart = window_.empty() ? windowEnd_ - std::min(kOverlap, windowEnd_) : window_.front().end;
    nextStart = std::max(nextStart, settledTo_ + 1);
    if (isTrailSurrogate(text_[nextStart]) && isLeadSurrogate(text_[nextStart - 1])) ++nextStart;
    const std::size_t nextEnd = text_.size() - nextStart <= kWindow ? text_.size() : cut(nextStart + kWindow);
    std::vector<ReadMorpheme> next;
    if (!readWindow(nextStart, nextEnd, next)) {
      settle(text_.size(), false);
      if (!finished_) finish(AnalysisStatus::failure);
      return;
    }
    // The join: the first morpheme end that both readings share in the settled middle of the
    // overlap, else the next window's start.
    std::size_t join = nextStart;
    auto later = next.begin();
    for (const ReadMorpheme& morpheme : window_) {
      if (morpheme.end + kSettle > windowEnd_) break;
      if (morpheme.end < nextStart + kSettle) continue;
      while (later != next.end() && later->end < morpheme.end) ++later;
      if (later != next.end() && later->end == morpheme.end) {
        join = morpheme.end;
        break;
      }
    }
    settle(join, false);
    if (finished_) return;
    window_.clear();
    for (ReadMorpheme& morpheme : next) {
      if (morpheme.end > join) window_.push_back(std::move(morpheme));
    }
    settledTo_ = join;
    windowEnd_ = nextEnd;
  }

  std::shared_ptr<const MecabAnalyser::Model> model_;
  LatticeHandle lattice_;
  const std::size_t wholeReadingUnits_;
  std::u16string text_;
  Utf8Text utf8_;  // the window MeCab reads
  bool honorific_ = false;
  std::vector<ReadMorpheme> settled_;  // read and final, handed out from next_
  std::size_t next_ = 0;
  std::size_t handedOut_ = 0;  // units of text_ covered by the morphemes handed out
  std::size_t settledTo_ = 0;  // units of text_ covered by the settled morphemes
  // The current window's reading beyond settledTo_, and where the window ends.
  std::vector<ReadMorpheme> window_;
  std::size_t windowEnd_ = 0;
  bool finished_ = true;                             // everything read is settled
  AnalysisStatus status_ = AnalysisStatus::success;  // of the reading once finished
};

std::vector<std::string> directoryArguments(const std::string& dictionaryDir) {
  // An empty resource file, so that nothing but this folder decides.
  return {"mecab", "-r", "/dev/null", "-d", dictionaryDir};
}

std::shared_ptr<const MecabAnalyser::Model> loadSystemModel() {
  // secure_getenv: an elevated process must not load a dictionary its caller chose.
  const char* rc = secure_getenv("MECABRC");
  if (auto model = MecabAnalyser::Model::load({"mecab", "-r", rc != nullptr && *rc != '\0' ? rc : OSTREL_MECAB_RC})) {
    return model;
  }
  return MecabAnalyser::Model::load(directoryArguments(OSTREL_MECAB_DICDIR "/ipadic"));
}

}  // namespace

MecabAnalyser::MecabAnalyser() = default;

MecabAnalyser::MecabAnalyser(std::string dictionaryDir) : dictionaryDir_(std::move(dictionaryDir)) {}

MecabAnalyser::MecabAnalyser(std::size_t wholeReadingUnits) : wholeReadingUnits_(wholeReadingUnits) {}

MecabAnalyser::~MecabAnalyser() = default;

std::shared_ptr<const MecabAnalyser::Model> MecabAnalyser::model() {
  std::call_once(loaded_, [this] {
    if (dictionaryDir_) {
      model_ = Model::load(directoryArguments(*dictionaryDir_));
    } else {
      // Deliberately leaked, like every shared instance: contexts may still use it at exit.
      static const NeverDestroyed<std::shared_ptr<const Model>> shared(loadSystemModel());
      model_ = *shared;
    }
  });
  return model_;
}

std::unique_ptr<MorphologicalAnalysisContext> MecabAnalyser::open() {
  try {
    std::shared_ptr<const Model> loaded = model();
    if (!loaded) return nullptr;
    LatticeHandle lattice = loaded->takeLattice();
    if (!lattice) return nullptr;
    return std::make_unique<MecabContext>(std::move(loaded), std::move(lattice), wholeReadingUnits_);
  } catch (...) {
    // MeCab is C++ inside and may throw (bad_alloc at least); nothing may cross the interface.
    return nullptr;
  }
}

MorphemeAnalysis MecabAnalyser::analyse(MorphologicalAnalysisContext& context, std::u16string_view text) {
  auto* mecab = dynamic_cast<MecabContext*>(&context);
  if (mecab == nullptr) return {};
  try {
    if (!mecab->start(text)) return {};
    return mecab->handOut();
  } catch (...) {
    return {};
  }
}

MorphemeAnalysis MecabAnalyser::continueAnalysis(MorphologicalAnalysisContext& context) {
  auto* mecab = dynamic_cast<MecabContext*>(&context);
  if (mecab == nullptr) return {};
  try {
    return mecab->handOut();
  } catch (...) {
    return {};
  }
}

}  // namespace ostrel::platform::native
