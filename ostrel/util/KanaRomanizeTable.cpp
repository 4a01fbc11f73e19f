// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/KanaRomanizeTable.h"

#include <algorithm>
#include <cstdint>

namespace ostrel {

namespace {

// clang-format off
constexpr std::array<KanaRomanizeEntry, kKanaRomanizeTableSize> kTable{{
    // A kana and a small ャ, ィ, ュ, ェ or ョ.
    {u"キャ", "kya"}, {u"キィ", "kyi"}, {u"キュ", "kyu"}, {u"キェ", "kye"}, {u"キョ", "kyo"},
    {u"シャ", "sha"}, {u"シィ", "syi"}, {u"シュ", "shu"}, {u"シェ", "she"}, {u"ショ", "sho"},
    {u"チャ", "cha"}, {u"チィ", "cyi"}, {u"チュ", "chu"}, {u"チェ", "che"}, {u"チョ", "cho"},
    {u"テャ", "tha"}, {u"ティ", "thi"}, {u"テュ", "thu"}, {u"テェ", "the"}, {u"テョ", "tho"},
    {u"ニャ", "nya"}, {u"ニィ", "nyi"}, {u"ニュ", "nyu"}, {u"ニェ", "nye"}, {u"ニョ", "nyo"},
    {u"ヒャ", "hya"}, {u"ヒィ", "hyi"}, {u"ヒュ", "hyu"}, {u"ヒェ", "hye"}, {u"ヒョ", "hyo"},
    {u"ミャ", "mya"}, {u"ミィ", "myi"}, {u"ミュ", "myu"}, {u"ミェ", "mye"}, {u"ミョ", "myo"},
    {u"リャ", "rya"}, {u"リィ", "ryi"}, {u"リュ", "ryu"}, {u"リェ", "rye"}, {u"リョ", "ryo"},
    {u"ギャ", "gya"}, {u"ギィ", "gyi"}, {u"ギュ", "gyu"}, {u"ギェ", "gye"}, {u"ギョ", "gyo"},
    {u"ジャ", "ja"},  {u"ジィ", "jyi"}, {u"ジュ", "ju"},  {u"ジェ", "je"},  {u"ジョ", "jo"},
    {u"ヂャ", "dya"}, {u"ヂィ", "dyi"}, {u"ヂュ", "dyu"}, {u"ヂェ", "dye"}, {u"ヂョ", "dyo"},
    {u"デャ", "dha"}, {u"ディ", "dhi"}, {u"デュ", "dhu"}, {u"デェ", "dhe"}, {u"デョ", "dho"},
    {u"ビャ", "bya"}, {u"ビィ", "byi"}, {u"ビュ", "byu"}, {u"ビェ", "bye"}, {u"ビョ", "byo"},
    {u"ピャ", "pya"}, {u"ピィ", "pyi"}, {u"ピュ", "pyu"}, {u"ピェ", "pye"}, {u"ピョ", "pyo"},
    // The other two-unit syllables.
    {u"ファ", "fa"}, {u"フィ", "fi"}, {u"フェ", "fe"}, {u"フォ", "fo"},
    {u"フャ", "fya"}, {u"フュ", "fyu"}, {u"フョ", "fyo"},
    {u"ヴァ", "va"}, {u"ヴィ", "vi"}, {u"ヴェ", "ve"}, {u"ヴォ", "vo"},
    {u"クァ", "kwa"}, {u"イェ", "ye"}, {u"ウィ", "wi"}, {u"ウェ", "we"},
    // One unit.
    {u"ア", "a"},  {u"イ", "i"},   {u"ウ", "u"},   {u"エ", "e"},  {u"オ", "o"},
    {u"カ", "ka"}, {u"キ", "ki"},  {u"ク", "ku"},  {u"ケ", "ke"}, {u"コ", "ko"},
    {u"サ", "sa"}, {u"シ", "shi"}, {u"ス", "su"},  {u"セ", "se"}, {u"ソ", "so"},
    {u"タ", "ta"}, {u"チ", "chi"}, {u"ツ", "tsu"}, {u"テ", "te"}, {u"ト", "to"},
    {u"ナ", "na"}, {u"ニ", "ni"},  {u"ヌ", "nu"},  {u"ネ", "ne"}, {u"ノ", "no"},
    {u"ハ", "ha"}, {u"ヒ", "hi"},  {u"フ", "fu"},  {u"ヘ", "he"}, {u"ホ", "ho"},
    {u"マ", "ma"}, {u"ミ", "mi"},  {u"ム", "mu"},  {u"メ", "me"}, {u"モ", "mo"},
    {u"ヤ", "ya"},                 {u"ユ", "yu"},                 {u"ヨ", "yo"},
    {u"ラ", "ra"}, {u"リ", "ri"},  {u"ル", "ru"},  {u"レ", "re"}, {u"ロ", "ro"},
    {u"ワ", "wa"},                                                {u"ヲ", "wo"},
    {u"ガ", "ga"}, {u"ギ", "gi"},  {u"グ", "gu"},  {u"ゲ", "ge"}, {u"ゴ", "go"},
    {u"ザ", "za"}, {u"ジ", "ji"},  {u"ズ", "zu"},  {u"ゼ", "ze"}, {u"ゾ", "zo"},
    {u"ダ", "da"}, {u"ヂ", "di"},  {u"ヅ", "du"},  {u"デ", "de"}, {u"ド", "do"},
    {u"バ", "ba"}, {u"ビ", "bi"},  {u"ブ", "bu"},  {u"ベ", "be"}, {u"ボ", "bo"},
    {u"パ", "pa"}, {u"ピ", "pi"},  {u"プ", "pu"},  {u"ペ", "pe"}, {u"ポ", "po"},
    {u"ァ", "xa"}, {u"ィ", "xi"},  {u"ゥ", "xu"},  {u"ェ", "xe"}, {u"ォ", "xo"},
    {u"ン", "n"},  {u"ヴ", "vu"},  {u"ー", "-"},   {u"ッ", "xtu"},
}};
// clang-format on

// The search relies on the order: every two-unit entry before the first one-unit entry.
constexpr bool isWellFormed() {
  // Marks where the table changes from two-unit to one-unit syllables; kana sizes count UTF-16
  // units, and every katakana unit lies in the basic plane, so one kana is one unit.
  const auto isSingle = [](const KanaRomanizeEntry& e) { return e.kana.size() == 1; };
  const auto firstSingle = std::find_if(kTable.begin(), kTable.end(), isSingle);
  // The first one-unit entry must stand at index 85 and everything from there on must be one-unit
  // too, so no longer entry can hide behind a shorter one. With ン at index 85 followed by キャ, for
  // example, all_of would fail. A table without one-unit entries makes find_if return the end,
  // 164, which fails as well.
  return firstSingle - kTable.begin() == 85 && std::all_of(firstSingle, kTable.end(), isSingle) &&
         std::all_of(kTable.begin(), kTable.end(), [](const KanaRomanizeEntry& e) {
           // The lower bound on the first unit matters for the index built below, which subtracts
           // 0x30A0 from it.
           return !e.roman.empty() && e.roman.size() <= 3 && e.kana.front() >= 0x30A0 && e.kana.back() <= 0x30FF;
         });
}
// Checked while compiling, so an edit that adds, drops or moves a two-unit entry stops the build
// until the 85 is brought into line.
static_assert(isWellFormed());

// For each unit of the katakana block, the entries that begin with it, in table order: the search
// looks at these few instead of walking the whole table.
constexpr char16_t kBlockStart = 0x30A0;
// 96 units, U+30A0 to U+30FF, one slot each, including units that begin no entry.
constexpr std::size_t kBlockSize = 0x60;
constexpr std::size_t kMaxCandidates = 8;  // フ: seven two-unit entries and its own
// Table indexes for one leading unit. Only the first `count` of them mean anything: the unused
// places stay 0, which is also the index of キャ, so a reader must stop at `count`. One byte is
// enough because the highest index is 163.
struct Candidates {
  std::array<std::uint8_t, kMaxCandidates> entries{};
  std::uint8_t count = 0;
};
// Built while compiling. The slot of キ (U+30AD, slot 13) ends up with 0, 1, 2, 3, 4 for キャ to キョ
// and then 91 for キ alone.
constexpr std::array<Candidates, kBlockSize> kCandidates = [] {
  std::array<Candidates, kBlockSize> candidates{};
  // Walking the table upwards keeps each slot in table order, which is what puts キャ ahead of キ in
  // the search.
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    Candidates& c = candidates[kTable[i].kana.front() - kBlockStart];
    c.entries[c.count++] = static_cast<std::uint8_t>(i);  // overflowing kMaxCandidates fails to compile
  }
  return candidates;
}();

}  // namespace

// The exported copy has the same order as kTable, so indexes taken from kTable are valid here too.
// Its views point at string literals, which live as long as the program.
const std::array<KanaRomanizeEntry, kKanaRomanizeTableSize> gKanaRomanizeTable = kTable;

// Only the start of `text` is looked at; the caller moves on by the size of the returned entry's
// kana. The pointer leads into gKanaRomanizeTable and is not the caller's to free.
const KanaRomanizeEntry* findKanaRomanizeEntry(std::u16string_view text) noexcept {
  // The empty test has to come first, since front() needs a unit to read. The range test keeps the
  // subtraction below within the 96 slots.
  if (text.empty() || text.front() < kBlockStart || text.front() >= kBlockStart + kBlockSize) return nullptr;
  const Candidates& candidates = kCandidates[text.front() - kBlockStart];
  for (std::size_t i = 0; i < candidates.count; ++i) {
    const KanaRomanizeEntry& entry = gKanaRomanizeTable[candidates.entries[i]];
    // For キ at the end of the text the five two-unit candidates fail, because starts_with is false
    // for a longer prefix, and the sixth, キ itself, matches.
    if (text.starts_with(entry.kana)) return &entry;
  }
  // Reached by units inside the block that begin no entry, such as ・ or a lone ャ, whose count is
  // 0.
  return nullptr;
}

// Indexed by the unit minus U+FFE0: U+FFE3 takes index 3, U+203E, and U+FFE5 takes index 5,
// U+00A5.
const std::array<char16_t, 6> wideSymbolTable{u'\u00A2', u'\u00A3', u'\u00AC', u'\u203E', u'\u00A6', u'\u00A5'};

}  // namespace ostrel
