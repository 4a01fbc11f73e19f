// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The copies of nodes and records that cross a helper connection. A node is archived as its node
// name alone (a string); a record, whatever its class, as a plain record: the array
// [record name, record type, node archive or null], in that order. Archives are property-list
// values, so they cross as the connection's value variants.

#include <memory>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/DSRecord.h"

namespace ostrel {

class OSTREL_EXPORT DSArchive {
 public:
  // The archive of `node`: its name.
  [[nodiscard]] static Value archiveNode(const DSNode& node);
  // A node made from an archive: named as archived, bound to the shared session and opened at
  // once (a node that cannot be opened is still returned, with handle 0). nullptr, logged, for an
  // archive that is not a node name (not a string, empty, or holding a NUL byte).
  [[nodiscard]] static std::shared_ptr<DSNode> unarchiveNode(const Value& archive);

  // The archive of `record`, or of a null record: null.
  [[nodiscard]] static Value archiveRecord(const DSRecord* record);
  // A plain, closed DSRecord made from an archive, its node unarchived as above. nullptr, logged,
  // for an archive of another shape: not a three-element array, a name or type that is not a
  // non-empty string without NUL bytes, or a node part that is neither null nor a node archive.
  [[nodiscard]] static std::shared_ptr<DSRecord> unarchiveRecord(const Value& archive);
};

}  // namespace ostrel
