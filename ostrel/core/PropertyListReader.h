// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The XML property-list reader behind parsePropertyList and readPropertyListFile. Two ways lead to the same value:
// a direct pass reads documents in the common form (the writer's, and layouts like it) in one sweep, and gives up
// on anything it is not certain of; then a conforming XML parser (expat) reads the document from its start and
// decides, refusing it at its first fault. Neither builds a tree of the document besides the values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/Value.h"

namespace ostrel {

// Reads one XML property list. Not thread-safe; one document per reader.
class PropertyListReader {
 public:
  // Why a document was refused.
  enum class Fault : std::uint8_t {
    None,
    NotWellFormed,  // not well-formed XML 1.0
    Encoding,       // XML in an encoding other than UTF-8
    Entity,         // a reference to an entity other than XML's predefined ones, or an entity expanding too much
    Depth,          // arrays and dictionaries nested deeper than kPropertyListMaxDepth
    Form,           // an element or text that property lists do not have in that place
    Scalar,         // the text of an integer, real, date or data element out of its form or range
    Resource,       // out of memory
    Input,          // the file could not be read
  };

  // `direct` false leaves out the direct pass, so the parser reads every document (for tests and fuzzing, which
  // compare both ways).
  explicit PropertyListReader(bool direct = true) noexcept : direct_(direct) {}

  // Reads the document `text`. False when it is refused (see fault() and error()).
  [[nodiscard]] bool read(std::string_view text) noexcept;
  // Reads the document in the file open at `fd`, from its current offset to its end, in pieces: only the values
  // are held whole, and nothing past the first fault is read. The direct pass is tried on regular files only,
  // which can be read again from `fd`'s offset if it gives up.
  [[nodiscard]] bool readFile(int fd) noexcept;

  // The value read (moved out: call once, after a read that returned true).
  [[nodiscard]] Value takeValue() noexcept { return std::move(value_); }
  // Whether the last successful read was the direct pass's (false: the parser's).
  [[nodiscard]] bool readDirectly() const noexcept { return readDirectly_; }

  // Fault::None unless the document was refused.
  [[nodiscard]] Fault fault() const noexcept { return fault_; }
  // The refusal in one line: "line N: reason", or only the reason where it has no line (no memory, a read error).
  [[nodiscard]] std::string error() const;

  class Builder;  // values from elements and text: shared by both ways

 private:
  bool takeResult(Builder& builder, bool direct) noexcept;

  bool direct_;
  bool readDirectly_ = false;
  Value value_;
  Fault fault_ = Fault::None;
  std::uint64_t line_ = 0;
  std::string reason_;
};

}  // namespace ostrel
