#include "ostrel/platform/linux/MecabAnalyser.h"

#include <mecab.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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

std::u16string fromUtf8(std::string_view text) {
  std::u16string result(text.size(), u'\0');  // never more units than bytes
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()), &length,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &error);
  result.resize(U_SUCCESS(error) ? static_cast<std::size_t>(length) : 0);
  return result;
}

// UTF-8 for MeCab, and for every byte offset the UTF-16 offset of the character that starts there
// (one past the end maps to the length), so that node positions map back exactly. A lone surrogate
// goes to MeCab as U+FFFD and still counts as its one unit.
struct Utf8Text {
  std::string bytes;
  std::vector<std::uint32_t> unitAt;
};

Utf8Text toUtf8(std::u16string_view text) {
  Utf8Text out;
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
    if (c < 0x80) {
      out.bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      out.bytes += static_cast<char>(0xC0 | (c >> 6));
      out.bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out.bytes += static_cast<char>(0xE0 | (c >> 12));
      out.bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out.bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out.bytes += static_cast<char>(0xF0 | (c >> 18));
      out.bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out.bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out.bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    out.unitAt.insert(out.unitAt.end(), out.bytes.size() - before, start);
  }
  out.unitAt.push_back(static_cast<std::uint32_t>(text.size()));
  return out;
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
        std::string& field = unquoted_[count_];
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
        fields_[count_++] = field;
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
  std::array<std::string, kMaxFields> unquoted_;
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

// A morpheme of the last reading, positions in UTF-16 units of the context's text.
struct ReadMorpheme {
  std::size_t begin;  // the end of the previous one, so white space before it belongs to it
  std::size_t end;
  std::u16string reading;
  MorphemeClass partOfSpeech;
};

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
  MecabContext(std::shared_ptr<const MecabAnalyser::Model> model, LatticeHandle lattice)
      : model_(std::move(model)), lattice_(std::move(lattice)) {}
  ~MecabContext() override {
    if (lattice_) model_->returnLattice(std::move(lattice_));
  }
  MecabContext(const MecabContext&) = delete;
  MecabContext& operator=(const MecabContext&) = delete;

  // Whether `text` is the part of the last text read that has not been handed out yet.
  [[nodiscard]] bool continues(std::u16string_view text) const {
    return read_ && std::u16string_view(text_).substr(handedOut_) == text;
  }

  bool read(std::u16string_view text) {
    read_ = false;
    text_.assign(text);
    morphemes_.clear();
    unreadable_ = false;
    next_ = 0;
    handedOut_ = 0;
    const Utf8Text utf8 = toUtf8(text);
    mecab_lattice_set_sentence2(lattice_.get(), utf8.bytes.data(), utf8.bytes.size());
    if (text.size() > kHonorific.size() && text.ends_with(kHonorific)) {
      mecab_lattice_set_boundary_constraint(lattice_.get(), utf8.bytes.size() - 6, MECAB_TOKEN_BOUNDARY);
    }
    if (!model_->parse(lattice_.get())) return false;
    std::size_t previousEnd = 0;
    for (const mecab_node_t* node = mecab_lattice_get_bos_node(lattice_.get())->next;
         node != nullptr && node->stat != MECAB_EOS_NODE; node = node->next) {
      const auto offset = static_cast<std::size_t>(node->surface - utf8.bytes.data());
      const std::size_t begin = utf8.unitAt[offset];
      const std::size_t end = utf8.unitAt[offset + node->length];
      const FeatureFields fields(node->feature);
      std::u16string reading;
      if (fields.size() >= 8 && !fields[7].empty() && fields[7] != "*") {
        reading = fromUtf8(fields[7]);
      } else {
        const std::u16string_view surface = text.substr(begin, end - begin);
        for (const char16_t unit : surface) {
          if (isIdeograph(unit)) {
            unreadable_ = true;
            break;
          }
        }
        if (unreadable_) break;
        reading.assign(surface);
      }
      katakanaToHiragana(reading);
      morphemes_.push_back({previousEnd, end, std::move(reading), classOf(fields)});
      previousEnd = end;
    }
    read_ = true;
    return true;
  }

  MorphemeAnalysis handOut() {
    MorphemeAnalysis result;
    const std::size_t start = handedOut_;
    while (next_ < morphemes_.size() && result.morphemes.size() < kMaxMorphemesPerAnalysis) {
      ReadMorpheme& morpheme = morphemes_[next_++];
      result.morphemes.push_back(
          {(morpheme.end - morpheme.begin) * 2, std::move(morpheme.reading), morpheme.partOfSpeech});
      handedOut_ = morpheme.end;
    }
    if (next_ < morphemes_.size()) {
      result.status = AnalysisStatus::moreFollows;
    } else if (unreadable_) {
      result.status = AnalysisStatus::failure;
    } else {
      result.status = AnalysisStatus::success;
      handedOut_ = text_.size();  // trailing white space too
    }
    result.acceptedLength = (handedOut_ - start) * 2;
    return result;
  }

 private:
  std::shared_ptr<const MecabAnalyser::Model> model_;
  LatticeHandle lattice_;
  bool read_ = false;
  std::u16string text_;
  std::vector<ReadMorpheme> morphemes_;
  bool unreadable_ = false;  // the reading stopped at a morpheme that cannot be read
  std::size_t next_ = 0;
  std::size_t handedOut_ = 0;  // units of text_ covered by the morphemes handed out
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

MecabAnalyser::~MecabAnalyser() = default;

std::shared_ptr<const MecabAnalyser::Model> MecabAnalyser::model() {
  std::call_once(loaded_, [this] {
    if (dictionaryDir_) {
      model_ = Model::load(directoryArguments(*dictionaryDir_));
    } else {
      // Deliberately leaked, like every shared instance: contexts may still use it at exit.
      static const auto* shared = new std::shared_ptr<const Model>(loadSystemModel());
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
    return std::make_unique<MecabContext>(std::move(loaded), std::move(lattice));
  } catch (...) {
    // MeCab is C++ inside and may throw (bad_alloc at least); nothing may cross the interface.
    return nullptr;
  }
}

MorphemeAnalysis MecabAnalyser::analyse(MorphologicalAnalysisContext& context, std::u16string_view text) {
  auto* mecab = dynamic_cast<MecabContext*>(&context);
  if (mecab == nullptr) return {};
  if (text.empty()) return {.status = AnalysisStatus::success};
  try {
    if (!mecab->continues(text) && !mecab->read(text)) return {};
    return mecab->handOut();
  } catch (...) {
    return {};
  }
}

}  // namespace ostrel::platform::native
