// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>

#include "ostrel/core/CivilDate.h"

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Array

Array::Array() = default;
Array::Array(std::initializer_list<Value> values) : items_(values) {}
Array::Array(const Array& other) : items_(other.items_) {}
Array::Array(Array&& other) noexcept = default;
Array& Array::operator=(const Array& other) {
  if (this != &other) items_ = other.items_;
  return *this;
}
Array& Array::operator=(Array&& other) noexcept = default;
Array::~Array() = default;

std::size_t Array::size() const noexcept {
  return items_.size();
}
bool Array::empty() const noexcept {
  return items_.empty();
}
// A position past the end gives nullptr; operator[] makes no such check and needs an index below
// size().
const Value* Array::at(std::size_t index) const noexcept {
  return index < items_.size() ? &items_[index] : nullptr;
}
Value* Array::at(std::size_t index) noexcept {
  return index < items_.size() ? &items_[index] : nullptr;
}
const Value& Array::operator[](std::size_t index) const noexcept {
  return items_[index];
}
Value& Array::operator[](std::size_t index) noexcept {
  return items_[index];
}
Array::iterator Array::begin() noexcept {
  return items_.begin();
}
Array::iterator Array::end() noexcept {
  return items_.end();
}
Array::const_iterator Array::begin() const noexcept {
  return items_.begin();
}
Array::const_iterator Array::end() const noexcept {
  return items_.end();
}
void Array::push_back(Value value) {
  items_.push_back(std::move(value));
}
// An index past the end appends. `value` is a copy of its own, so passing an element of this same
// array is not disturbed by the shifting.
void Array::insert(std::size_t index, Value value) {
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(value));
}
void Array::erase(std::size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}
void Array::clear() noexcept {
  items_.clear();
}
void Array::reserve(std::size_t count) {
  items_.reserve(count);
}

bool Array::operator==(const Array& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!(items_[i] == other.items_[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Dictionary

namespace {
// Below this size a linear scan beats hashing.
constexpr std::size_t kIndexThreshold = 16;

std::size_t hashKey(std::string_view key) noexcept {
  return std::hash<std::string_view>{}(key);
}
}  // namespace

Dictionary::Dictionary() = default;
// Goes through set(), so a repeated key keeps its first position and takes its last value: a=1,
// b=2, a=3 gives a=3, b=2.
Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
  reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}
// The slots hold positions rather than addresses, so they fit the copied entries as they are.
Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_), slots_(other.slots_) {}
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    entries_ = other.entries_;
    slots_ = other.slots_;
  }
  return *this;
}
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;
Dictionary::~Dictionary() = default;

std::size_t Dictionary::size() const noexcept {
  return entries_.size();
}
bool Dictionary::empty() const noexcept {
  return entries_.empty();
}
bool Dictionary::contains(std::string_view key) const noexcept {
  return indexOf(key) >= 0;
}

// Returns the position of `key` in `entries_`, or -1. An empty `slots_` means there is no hash
// index, and the entries are scanned in order.
std::ptrdiff_t Dictionary::indexOf(std::string_view key) const noexcept {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key_ == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  // The slot count is a power of two, so the mask does the work of a remainder.
  const std::size_t mask = slots_.size() - 1;
  // Linear probing with wrap-around. The loop ends because indexEntry() and rebuildIndex() leave
  // at least half of the slots free, so a missing key meets a zero.
  for (std::size_t slot = hashKey(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0) return -1;
    // Slots hold the position plus one, which leaves 0 to mean free.
    if (entries_[held - 1].key_ == key) return held - 1;
  }
}

// Records the entry just appended at `position`. It must already be in `entries_`, as the
// rebuilding branches index whatever they find there.
void Dictionary::indexEntry(std::uint32_t position) {
  if (slots_.empty()) {
    if (entries_.size() < kIndexThreshold) return;
    rebuildIndex();
    return;
  }
  // Keeps the table at most half full. The 16th entry builds 64 slots, which last through 32
  // entries; the 33rd makes 66 > 64 and leads to a rebuild with 256.
  if (entries_.size() * 2 > slots_.size()) {
    rebuildIndex();
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hashKey(entries_[position].key_) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = position + 1;
}

void Dictionary::rebuildIndex() {
  // Cleared before the size test, so a dictionary that shrank below the threshold goes back to the
  // linear scan.
  slots_.clear();
  if (entries_.size() < kIndexThreshold) return;
  std::size_t capacity = 32;
  while (capacity < entries_.size() * 4) capacity *= 2;
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = hashKey(entries_[i].key_) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = i + 1;
  }
}

const Value* Dictionary::find(std::string_view key) const noexcept {
  const auto i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].value_;
}
Value* Dictionary::find(std::string_view key) noexcept {
  const auto i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].value_;
}

// Replaces the value of a key already present, without moving it, or appends a new entry. The
// reference returned holds until entries are added or removed.
Value& Dictionary::set(std::string key, Value value) {
  if (const auto i = indexOf(key); i >= 0) {
    Value& slot = entries_[static_cast<std::size_t>(i)].value_;
    slot = std::move(value);
    return slot;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // Must follow the append, since the index is built from `entries_`.
  indexEntry(static_cast<std::uint32_t>(entries_.size() - 1));
  return entries_.back().value_;
}

// A missing key is added with a Null value, so looking up through this operator can grow the
// dictionary; find() does not.
Value& Dictionary::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  return set(std::string(key), Value());
}

bool Dictionary::erase(std::string_view key) {
  const auto i = indexOf(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  // The entries after the erased one moved down by one, so their slots are stale, and emptying a
  // single slot could cut a probe chain. Each erase therefore costs time linear in the size.
  rebuildIndex();
  return true;
}

// Both go together: slots left behind would point at entries that are gone.
void Dictionary::clear() noexcept {
  entries_.clear();
  slots_.clear();
}
void Dictionary::reserve(std::size_t count) {
  entries_.reserve(count);
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.key_);
  return result;
}

Dictionary::iterator Dictionary::begin() noexcept {
  return entries_.begin();
}
Dictionary::iterator Dictionary::end() noexcept {
  return entries_.end();
}
Dictionary::const_iterator Dictionary::begin() const noexcept {
  return entries_.begin();
}
Dictionary::const_iterator Dictionary::end() const noexcept {
  return entries_.end();
}

// Insertion order does not count. Keys are unique, so equal sizes and each key of ours found in
// the other mean the same set of keys.
bool Dictionary::operator==(const Dictionary& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& entry : entries_) {
    const Value* theirs = other.find(entry.key_);
    if (theirs == nullptr || !(entry.value_ == *theirs)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(std::string text) : storage_(std::move(text)) {}
Value::Value(std::string_view text) : storage_(std::string(text)) {}
// A null pointer gives a String value, not Null; std::string must not be built from a null
// pointer.
Value::Value(const char* text) : storage_(std::string(text ? text : "")) {}
Value::Value(bool flag) noexcept : storage_(flag) {}
Value::Value(double number) noexcept : storage_(number) {}
Value::Value(Date date) noexcept : storage_(date) {}
Value::Value(ostrel::Data bytes) : storage_(std::move(bytes)) {}
Value::Value(ostrel::Array array) : storage_(std::move(array)) {}
Value::Value(ostrel::Dictionary dictionary) : storage_(std::move(dictionary)) {}

// The bits are kept in a signed field, and the flag tells how to read them. 2^63 is stored as
// INT64_MIN with the flag set; 5 is stored as 5 with the flag off, so both integer accessors
// return it.
void Value::setUnsigned(std::uint64_t number) noexcept {
  storage_ = Integer{static_cast<std::int64_t>(number), number > static_cast<std::uint64_t>(INT64_MAX)};
}

Value::Value(const Value& other) {
  copyFrom(other);
}
Value::Value(Value&& other) noexcept : storage_(std::move(other.storage_)) {
  // A moved-from variant keeps its alternative, so without this the source would still report its
  // old kind instead of Null.
  other.storage_ = std::monostate{};
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old contents go, so `other` may be a child of this value,
    // and running out of memory leaves this value unchanged.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Hold the old contents until the assignment is done: `other` may live inside them.
    Value old;
    // Moving a container hands over its heap block without moving the children, so in `v =
    // std::move(*v.arrayValue()->at(0))` the child stays where `other` refers to until `old` is
    // destroyed.
    old.storage_ = std::move(storage_);
    storage_ = std::move(other.storage_);
    other.storage_ = std::monostate{};
  }
  return *this;
}

Value::~Value() {
  // Runs before the members are destroyed. Left to them, a deep chain of containers would use one
  // set of nested destructor calls per level and could exhaust the stack.
  destroyNested();
}

namespace {

// Tells whether there are values below `v`. Empty containers count as leaves, as copying,
// comparing or destroying them goes no deeper.
bool isNonEmptyContainer(const Value& v) noexcept {
  if (const auto* a = v.arrayValue()) return !a->empty();
  if (const auto* d = v.dictionaryValue()) return !d->empty();
  return false;
}

}  // namespace

// A container whose children hold further containers is taken apart on a heap worklist before it
// is destroyed, so each destructor that runs finds at most one level of values below it.
void Value::destroyNested() noexcept {
  auto nestsContainers = [](const Value& v) {
    if (const auto* a = std::get_if<ostrel::Array>(&v.storage_)) {
      return std::any_of(a->items_.begin(), a->items_.end(), isNonEmptyContainer);
    }
    if (const auto* d = std::get_if<ostrel::Dictionary>(&v.storage_)) {
      return std::any_of(d->entries_.begin(), d->entries_.end(),
                         [](const Dictionary::Entry& e) { return isNonEmptyContainer(e.value_); });
    }
    return false;
  };
  // The common shallow value leaves here without allocating. It also ends the recursion for the
  // values destroyed further down, whose nested containers have been taken out.
  if (!nestsContainers(*this)) return;
  std::vector<Value> pending;
  auto takeChildren = [&](Value& v) {
    auto take = [&](Value& child) {
      if (!isNonEmptyContainer(child)) return;
      // The room is made first: if this throws, the child still holds its contents and is not
      // lost.
      pending.emplace_back();
      pending.back().storage_ = std::move(child.storage_);
      child.storage_ = std::monostate{};
    };
    if (auto* a = std::get_if<ostrel::Array>(&v.storage_)) {
      for (Value& child : a->items_) take(child);
    } else if (auto* d = std::get_if<ostrel::Dictionary>(&v.storage_)) {
      for (auto& entry : d->entries_) take(entry.value_);
    }
  };
  try {
    takeChildren(*this);
    while (!pending.empty()) {
      Value current;
      current.storage_ = std::move(pending.back().storage_);
      // Removed before takeChildren(), which may grow `pending` and would invalidate a reference
      // to its last element.
      pending.pop_back();
      takeChildren(current);
      // `current` now holds only leaves and empty containers, and is destroyed here.
    }
  } catch (...) {
    // Out of memory while growing the worklist: what remains is destroyed the ordinary way.
  }
}

// Copies with a worklist of source and target pairs instead of recursion. Called on a freshly
// constructed value, while assignment goes through a temporary.
void Value::copyFrom(const Value& other) {
  if (!isNonEmptyContainer(other)) {
    storage_ = other.storage_;
    return;
  }
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    // Copied out, because the pushes below may reallocate `jobs`.
    const Job job = jobs.back();
    jobs.pop_back();
    if (const auto* a = std::get_if<ostrel::Array>(&job.from->storage_)) {
      ostrel::Array& copy = job.to->storage_.emplace<ostrel::Array>();
      // Sized in full before the addresses of its elements are taken. It is not resized again, so
      // the targets in the pending jobs stay valid.
      copy.items_.resize(a->items_.size());
      for (std::size_t i = 0; i < a->items_.size(); ++i) jobs.push_back({&a->items_[i], &copy.items_[i]});
    } else if (const auto* d = std::get_if<ostrel::Dictionary>(&job.from->storage_)) {
      ostrel::Dictionary& copy = job.to->storage_.emplace<ostrel::Dictionary>();
      copy.entries_.reserve(d->entries_.size());
      // Keys are copied at once and values start as Null, to be filled in by their own jobs. The
      // order matches the source, which the copied slots rely on.
      for (const auto& entry : d->entries_) copy.entries_.emplace_back(entry.key_, Value());
      copy.slots_ = d->slots_;
      for (std::size_t i = 0; i < d->entries_.size(); ++i) {
        jobs.push_back({&d->entries_[i].value_, &copy.entries_[i].value_});
      }
    } else {
      job.to->storage_ = job.from->storage_;
    }
  }
}

Value::Kind Value::kind() const noexcept {
  // Kind's enumerators must stand in the order of the alternatives in `storage_`; changing one
  // list without the other mislabels values.
  return static_cast<Kind>(storage_.index());
}

const std::string* Value::stringValue() const noexcept {
  return std::get_if<std::string>(&storage_);
}

std::optional<std::int64_t> Value::integerValue() const noexcept {
  const auto* i = std::get_if<Integer>(&storage_);
  // No value for integers above INT64_MAX: their bits would read as a negative number.
  if (i == nullptr || i->aboveSigned) return std::nullopt;
  return i->bits;
}

std::optional<std::uint64_t> Value::unsignedValue() const noexcept {
  const auto* i = std::get_if<Integer>(&storage_);
  // Negative bits are refused unless the flag marks them as a large unsigned number: -1 gives no
  // value, while 2^64 - 1, stored with the same bits, is returned.
  if (i == nullptr || (!i->aboveSigned && i->bits < 0)) return std::nullopt;
  return static_cast<std::uint64_t>(i->bits);
}

bool Value::isUnsignedInteger() const noexcept {
  const auto* i = std::get_if<Integer>(&storage_);
  return i != nullptr && i->aboveSigned;
}

std::optional<double> Value::realValue() const noexcept {
  const auto* d = std::get_if<double>(&storage_);
  return d ? std::optional<double>(*d) : std::nullopt;
}
std::optional<bool> Value::booleanValue() const noexcept {
  const auto* b = std::get_if<bool>(&storage_);
  return b ? std::optional<bool>(*b) : std::nullopt;
}
std::optional<Date> Value::dateValue() const noexcept {
  const auto* d = std::get_if<Date>(&storage_);
  return d ? std::optional<Date>(*d) : std::nullopt;
}
const ostrel::Data* Value::dataValue() const noexcept {
  return std::get_if<ostrel::Data>(&storage_);
}
ostrel::Data* Value::dataValue() noexcept {
  return std::get_if<ostrel::Data>(&storage_);
}
const ostrel::Array* Value::arrayValue() const noexcept {
  return std::get_if<ostrel::Array>(&storage_);
}
ostrel::Array* Value::arrayValue() noexcept {
  return std::get_if<ostrel::Array>(&storage_);
}
const ostrel::Dictionary* Value::dictionaryValue() const noexcept {
  return std::get_if<ostrel::Dictionary>(&storage_);
}
ostrel::Dictionary* Value::dictionaryValue() noexcept {
  return std::get_if<ostrel::Dictionary>(&storage_);
}

bool Value::operator==(const Value& other) const {
  // A leaf or an empty container is settled here: comparing it with a non-empty container stops at
  // the kind or the size. Reals compare as doubles, so a NaN differs even from itself.
  if (!isNonEmptyContainer(*this)) return storage_ == other.storage_;
  // Pairs still to be compared, kept on the heap so that deep values do not use up the native
  // stack.
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->storage_.index() != b->storage_.index()) return false;
    if (const auto* arr = std::get_if<ostrel::Array>(&a->storage_)) {
      const auto& theirs = std::get<ostrel::Array>(b->storage_);
      if (arr->items_.size() != theirs.items_.size()) return false;
      for (std::size_t i = 0; i < arr->items_.size(); ++i) pending.emplace_back(&arr->items_[i], &theirs.items_[i]);
    } else if (const auto* dict = std::get_if<ostrel::Dictionary>(&a->storage_)) {
      const auto& theirs = std::get<ostrel::Dictionary>(b->storage_);
      if (dict->entries_.size() != theirs.entries_.size()) return false;
      for (const auto& entry : dict->entries_) {
        // Matched by key, so dictionaries filled in a different order can still be equal.
        const Value* match = theirs.find(entry.key_);
        if (match == nullptr) return false;
        pending.emplace_back(&entry.value_, match);
      }
    } else if (!(a->storage_ == b->storage_)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text form

namespace {

// Whether `text` can be shown without quotes. Empty text cannot, as it would leave no trace in the
// output, nor can text with a space or a non-ASCII byte.
bool isBareWord(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$' || c == '/' || c == ':' || c == '-';
  });
}

void appendQuoted(std::string& out, std::string_view text) {
  if (isBareWord(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char ch : text) {
    // Made unsigned so that bytes of 0x80 and above do not pass for control characters where char
    // is signed. They are copied unchanged, which keeps UTF-8 text readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Three octal digits at all times, so a digit that follows is not read as part of the
          // escape: byte 1 gives \001 and 0x7f gives \177.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "(null)";
      break;
    case Value::Kind::String:
      appendQuoted(out, *v.stringValue());
      break;
    case Value::Kind::Integer: {
      char buf[32];
      auto r = v.isUnsignedInteger() ? std::to_chars(buf, buf + sizeof buf, *v.unsignedValue())
                                     : std::to_chars(buf, buf + sizeof buf, *v.integerValue());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::Real: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.realValue());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::Boolean:
      out += *v.booleanValue() ? "true" : "false";
      break;
    case Value::Kind::Date: {
      const CivilTime t = civilFromDate(*v.dateValue());
      char buf[80];
      // The sign is written apart from the year because the width would count it: year -5 gives
      // -0005, where a plain %04lld would give -005.
      std::snprintf(buf, sizeof buf, "\"%s%04lld-%02u-%02u %02u:%02u:%02u +0000\"", t.year < 0 ? "-" : "",
                    static_cast<long long>(t.year < 0 ? -t.year : t.year), t.month, t.day, t.hour, t.minute, t.second);
      out += buf;
      break;
    }
    case Value::Kind::Data: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += '<';
      const auto& bytes = *v.dataValue();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of four bytes: 01 02 03 04 05 is shown as <01020304 05>.
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
      }
      out += '>';
      break;
    }
    case Value::Kind::Array:
    case Value::Kind::Dictionary:
      // Containers write nothing here; description() opens them itself and calls this function for
      // the other kinds.
      break;
  }
}

}  // namespace

std::string Value::description() const {
  // An explicit stack of open containers keeps deep values off the native stack.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::string out;
  // Indentation stops growing past a few dozen levels, so deep values give text of linear size.
  static constexpr std::size_t kMaxIndent = 32;
  auto indent = [&out](std::size_t depth) { out.append(std::min(depth, kMaxIndent) * 4, ' '); };
  std::vector<Frame> stack;
  // Writes a leaf or an empty container whole. A non-empty container gets its opening bracket and
  // a frame, and the loop below writes its children and closing bracket.
  auto open = [&](const Value& v) {
    if (const auto* a = v.arrayValue()) {
      out += a->empty() ? "()" : "(\n";
      if (!a->empty()) stack.push_back({&v, 0});
    } else if (const auto* d = v.dictionaryValue()) {
      out += d->empty() ? "{}" : "{\n";
      if (!d->empty()) stack.push_back({&v, 0});
    } else {
      appendScalar(out, v);
    }
  };
  open(*this);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::size_t depth = stack.size();
    if (const auto* a = frame.container->arrayValue()) {
      // The line break after an element is written on the next turn, once it is known whether a
      // comma belongs there: ",\n" before another element, "\n" before the bracket.
      if (frame.next > 0) out += frame.next < a->size() ? ",\n" : "\n";
      if (frame.next == a->size()) {
        stack.pop_back();
        indent(depth - 1);
        out += ')';
        // A container inside a dictionary ends its entry here; inside an array the parent's next
        // turn adds the comma or line break.
        if (!stack.empty() && stack.back().container->dictionaryValue()) out += ";\n";
        continue;
      }
      // `next` moves on before open() runs, since a push there may invalidate `frame`.
      const Value& child = (*a)[frame.next++];
      indent(depth);
      open(child);
    } else {
      const auto& d = *frame.container->dictionaryValue();
      if (frame.next == d.size()) {
        stack.pop_back();
        indent(depth - 1);
        out += '}';
        if (!stack.empty() && stack.back().container->dictionaryValue()) out += ";\n";
        continue;
      }
      const auto& entry = *(d.begin() + static_cast<std::ptrdiff_t>(frame.next++));
      indent(depth);
      appendQuoted(out, entry.key());
      out += " = ";
      const std::size_t before = stack.size();
      open(entry.value());
      // An unchanged stack means the value was written whole, so its entry ends now. Otherwise the
      // semicolon waits for the closing bracket: a dictionary holding a = (1) ends the entry with
      // ");" on the bracket's line.
      if (stack.size() == before) out += ";\n";
    }
  }
  return out;
}

}  // namespace ostrel
