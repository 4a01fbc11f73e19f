// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The service manager: enables, disables and tests a system job by its service label. Library
// code reaches it only through services().serviceManager.
//
// A label names a job the library knows ("ssh", "ftp", "org.apache.httpd", ...); the service
// label table (a file of the data folder, "service-labels") says which unit of the machine
// carries it, or that the machine has none. Labels are compared as exact, case-sensitive strings.
// Every operation returns a ServiceStatus; 0 is success. No operation throws.

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

class Authorization;

using ServiceStatus = std::int32_t;

// Status values. Every value is fixed and may be shown to users and logged.
inline constexpr ServiceStatus kServiceNoError = 0;
// The label is not in the service label table.
inline constexpr ServiceStatus kServiceUnknownLabel = -6701;
// The label is known, but this kind of system has no service for it.
inline constexpr ServiceStatus kServiceNotSupported = -6702;
// None of the label's units (or a unit its install section names with Also=) is installed under
// the system root.
inline constexpr ServiceStatus kServiceUnitNotFound = -6703;
// The unit is masked (linked to /dev/null); it cannot be enabled until it is unmasked.
inline constexpr ServiceStatus kServiceUnitMasked = -6704;
// The unit has no install section (it is started only by other units or by activation), so
// there is nothing to enable; nothing was changed.
inline constexpr ServiceStatus kServiceNotInstallable = -6705;
// No authorization, or one whose subject was not verified.
inline constexpr ServiceStatus kServiceAuthorizationDenied = -6706;
// A link the unit needs already exists and names another file; nothing was changed.
inline constexpr ServiceStatus kServiceLinkConflict = -6707;
// The file system refused a change under the system root (this process cannot write there).
inline constexpr ServiceStatus kServicePermissionDenied = -6708;
// Any other failure to read or change the unit configuration.
inline constexpr ServiceStatus kServiceFailed = -6709;
// The label table or a unit file could not be read or makes no sense.
inline constexpr ServiceStatus kServiceInvalidConfiguration = -6710;

// A status as a person reads it: its meaning and its number, such as "the unit is masked
// (-6704)". A number the table does not know is "an unknown service status (N)". Never empty.
[[nodiscard]] OSTREL_EXPORT std::string describeServiceStatus(ServiceStatus status);

// One row of the service label table: the label and the units that may carry it, the first
// installed one winning. No units: this kind of system has no such service.
struct ServiceLabel {
  std::string label;
  std::vector<std::string> units;
};

class OSTREL_EXPORT ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Every row of the service label table, in the table's order; empty when the table cannot be
  // read or makes no sense (every other operation then answers kServiceInvalidConfiguration).
  [[nodiscard]] virtual std::vector<ServiceLabel> serviceLabels() = 0;

  // The unit that carries `label` on the machine under the system root: the first of the label's
  // units that is installed there. kServiceUnknownLabel, kServiceNotSupported or
  // kServiceUnitNotFound otherwise (`*unit` is then left alone).
  [[nodiscard]] virtual ServiceStatus unitForLabel(const std::string& label, std::string* unit) = 0;

  // Makes the job of `label` start at boot (`enabled`) or no longer start (`!enabled`), as the
  // machine's own service tool does, under the system root. Needs a verified authorization
  // (kServiceAuthorizationDenied otherwise, with nothing changed). Enabling a unit that is
  // already enabled, or disabling one that is not, changes nothing and succeeds. Where the machine
  // runs its service manager on the system root, the job is also started or stopped now; a
  // failure there is the result (the boot-time change stays made).
  [[nodiscard]] virtual ServiceStatus setServiceEnabled(const std::string& label, bool enabled,
                                                        const Authorization* authorization) = 0;

  // Whether the job of `label` is configured to start: false for unknown, unsupported and
  // missing units and when the configuration cannot be read. Reads files only; runs nothing.
  [[nodiscard]] virtual bool isServiceEnabled(const std::string& label) = 0;
};

}  // namespace ostrel::platform
