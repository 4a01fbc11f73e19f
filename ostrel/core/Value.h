// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Property-list values: null, string, integer, real, boolean, date, data, array and dictionary.
// Array and Dictionary live here with Value because each holds the others.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel {

using Data = std::vector<std::uint8_t>;
// Whole seconds, as the XML form keeps them, over any year.
using Date = std::chrono::sys_seconds;

class Value;

// An ordered sequence of values.
class OSTREL_EXPORT Array {
 public:
  using iterator = std::vector<Value>::iterator;
  using const_iterator = std::vector<Value>::const_iterator;

  Array();
  Array(std::initializer_list<Value> values);
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  // Element access; `at` returns nullptr past the end.
  [[nodiscard]] const Value* at(std::size_t index) const noexcept;
  [[nodiscard]] Value* at(std::size_t index) noexcept;
  const Value& operator[](std::size_t index) const noexcept;
  Value& operator[](std::size_t index) noexcept;

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  void push_back(Value value);
  void insert(std::size_t index, Value value);
  void erase(std::size_t index);
  void clear() noexcept;
  void reserve(std::size_t count);

  // Deep equality; never recurses on the native stack, however deep the values.
  bool operator==(const Array& other) const;

 private:
  friend class Value;
  std::vector<Value> items_;
};

// A string-keyed dictionary that keeps insertion order ("the dictionary's own order"). Setting a
// key that is already present replaces its value in place. Equality ignores order.
class OSTREL_EXPORT Dictionary {
 public:
  class Entry;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary();
  Dictionary(std::initializer_list<std::pair<std::string, Value>> entries);
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept;
  // The value stored under `key`, or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;
  // Stores `value` under `key`, replacing an existing value in place; returns the stored value.
  Value& set(std::string key, Value value);
  // The value under `key`, inserting a null value at the end when absent.
  Value& operator[](std::string_view key);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);
  void clear() noexcept;
  void reserve(std::size_t count);
  [[nodiscard]] std::vector<std::string> keys() const;

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  bool operator==(const Dictionary& other) const;

 private:
  friend class Value;
  [[nodiscard]] std::ptrdiff_t indexOf(std::string_view key) const noexcept;
  void indexEntry(std::uint32_t position);
  void rebuildIndex();

  std::vector<Entry> entries_;
  // Open-addressed slots holding position + 1 (0 is empty); kept only for larger dictionaries,
  // so that parsing a wide dictionary stays linear.
  std::vector<std::uint32_t> slots_;
};

// GCC 12 takes the scoped enumerators of Value::Kind that are named like the value types (Date,
// Data, Array, Dictionary) for declarations that shadow them, so -Wshadow is off for this class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
class OSTREL_EXPORT Value {
 public:
  enum class Kind : std::uint8_t { Null, String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(bool flag) noexcept;
  Value(double number) noexcept;
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T number)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      storage_ = Integer{static_cast<std::int64_t>(number), false};
    } else {
      setUnsigned(static_cast<std::uint64_t>(number));
    }
  }
  Value(Date date) noexcept;
  Value(ostrel::Data bytes);
  Value(ostrel::Array array);
  Value(ostrel::Dictionary dictionary);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Destroys nested containers without recursion, so a value nested a million levels deep is fine.
  ~Value();

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::Null; }

  // Typed accessors: nullptr or nullopt when the value is of another kind. No conversions.
  [[nodiscard]] const std::string* stringValue() const noexcept;
  // The integer when it fits a signed 64-bit number.
  [[nodiscard]] std::optional<std::int64_t> integerValue() const noexcept;
  // The integer when it is not negative (up to 2^64 - 1).
  [[nodiscard]] std::optional<std::uint64_t> unsignedValue() const noexcept;
  // Whether an integer lies above the signed 64-bit range.
  [[nodiscard]] bool isUnsignedInteger() const noexcept;
  [[nodiscard]] std::optional<double> realValue() const noexcept;
  [[nodiscard]] std::optional<bool> booleanValue() const noexcept;
  [[nodiscard]] std::optional<Date> dateValue() const noexcept;
  [[nodiscard]] const ostrel::Data* dataValue() const noexcept;
  [[nodiscard]] ostrel::Data* dataValue() noexcept;
  [[nodiscard]] const ostrel::Array* arrayValue() const noexcept;
  [[nodiscard]] ostrel::Array* arrayValue() noexcept;
  [[nodiscard]] const ostrel::Dictionary* dictionaryValue() const noexcept;
  [[nodiscard]] ostrel::Dictionary* dictionaryValue() noexcept;

  // Deep equality (dictionaries ignore order); iterative, safe for any depth. Reals compare as
  // IEEE numbers, so a value holding a NaN is not equal to itself.
  bool operator==(const Value& other) const;

  // The old-style ASCII property-list text form, for people and logs.
  [[nodiscard]] std::string description() const;

 private:
  struct Integer {
    std::int64_t bits;
    bool aboveSigned;  // bits holds a uint64 value above INT64_MAX
    bool operator==(const Integer&) const = default;
  };
  void setUnsigned(std::uint64_t number) noexcept;
  void copyFrom(const Value& other);
  void destroyNested() noexcept;

  std::variant<std::monostate, std::string, Integer, double, bool, Date, ostrel::Data, ostrel::Array,
               ostrel::Dictionary>
      storage_;
};
#pragma GCC diagnostic pop

class OSTREL_EXPORT Dictionary::Entry {
 public:
  Entry(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}
  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  [[nodiscard]] Value& value() noexcept { return value_; }

 private:
  friend class Dictionary;
  friend class Value;
  std::string key_;
  Value value_;
};

}  // namespace ostrel
