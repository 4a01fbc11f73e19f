// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The service manager on systemd: a label names a unit through the service label table, and a
// unit is enabled or disabled by editing its links under the system root the way
// `systemctl --root=<root> enable|disable` does (systemd 252): links are absolute paths as seen
// from inside the root, made in etc/systemd/system, and the unit file is the first found in
// etc/systemd/system, run/systemd/system, usr/local/lib/systemd/system, lib/systemd/system and
// usr/lib/systemd/system. Every path is resolved inside the root (openat2 RESOLVE_IN_ROOT), so an
// absolute link in an embedded root never reaches the machine's own files.
//
// Under "/" with systemd as PID 1, a switch also goes to the running manager once the links have
// changed (SystemdManager.h): it reloads and starts or stops the unit. Under any other root only
// the links change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/linux/SystemdManager.h"

namespace ostrel::platform::native {

// Parses the table's text: one row a line, the label then its units separated by blanks, or "-"
// alone for a service the system does not have; blank lines and lines starting with "#" are
// skipped. nullopt when a line has no units, a unit name is malformed or a label repeats.
[[nodiscard]] std::optional<std::vector<ServiceLabel>> parseServiceLabels(std::string_view text);

// Whether `name` is a unit name these operations accept: a non-template name of the characters
// systemd allows in unit names, with one of systemd's unit suffixes, at most 255 bytes.
[[nodiscard]] bool isValidUnitName(std::string_view name) noexcept;

// The [Install] section of a unit file. `present` is false when the file has none.
struct UnitInstallSection {
  bool present = false;
  std::vector<std::string> wantedBy;
  std::vector<std::string> requiredBy;
  std::vector<std::string> alias;
  std::vector<std::string> also;
};

// Reads the [Install] section as systemd 252 does (comments, continuation lines, a list cleared by
// an empty assignment, words unquoted; UpheldBy= is not an install setting there and is ignored). Returns false when a
// name is not a valid unit name or uses a specifier ("%"), which these operations do not expand.
[[nodiscard]] bool parseInstallSection(std::string_view text, UnitInstallSection* section);

// The unit file of `unit` under `root` as a path inside the root ("/lib/systemd/system/a.service"),
// or nullopt when no search folder has it. `*masked` tells whether the first entry found is a link
// to /dev/null.
[[nodiscard]] std::optional<std::string> findUnitFile(const std::string& root, const std::string& unit, bool* masked);

// Unit-level operations under `root`, without any authorization check (the caller has made it).
[[nodiscard]] ServiceStatus enableUnit(const std::string& root, const std::string& unit);
[[nodiscard]] ServiceStatus disableUnit(const std::string& root, const std::string& unit);
// Enabled: a link in a .wants/ or .requires/ folder of etc/systemd/system or
// run/systemd/system named after the unit or pointing to a file of its name, or one of the unit's
// own aliases linked to it.
[[nodiscard]] bool isUnitEnabled(const std::string& root, const std::string& unit);

class SystemdServices final : public ServiceManager {
 public:
  // The running manager, when there is one to follow, is reached on the system bus.
  SystemdServices() = default;
  // ... or on the connection `openManagerBus` makes (a private bus with a stand-in, in tests).
  explicit SystemdServices(ManagerBusOpener openManagerBus) : openManagerBus_(std::move(openManagerBus)) {}

  std::vector<ServiceLabel> serviceLabels() override;
  ServiceStatus unitForLabel(const std::string& label, std::string* unit) override;
  ServiceStatus setServiceEnabled(const std::string& label, bool enabled, const Authorization* authorization) override;
  bool isServiceEnabled(const std::string& label) override;

 private:
  // The table, read from the data folder on first use; nullopt when it cannot be read.
  const std::optional<std::vector<ServiceLabel>>& table();
  bool loaded_ = false;
  std::optional<std::vector<ServiceLabel>> table_;
  ManagerBusOpener openManagerBus_;
};

}  // namespace ostrel::platform::native
