// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/ServiceManager.h"

#include <string_view>

namespace ostrel::platform {

// Turns a status number into text for people by scanning a constant table, with a fallback that
// keeps the number for values the table lacks.
std::string describeServiceStatus(ServiceStatus status) {
  // One line per status constant, in the header's order.
  static constexpr struct {
    ServiceStatus status;
    // Views a string literal, so the table needs no allocation and the text lives as long as the
    // program.
    std::string_view meaning;
  } kMeanings[] = {
      {kServiceNoError, "no error"},
      {kServiceUnknownLabel, "no service has that label"},
      {kServiceNotSupported, "this system has no such service"},
      {kServiceUnitNotFound, "the service is not installed"},
      {kServiceUnitMasked, "the unit is masked"},
      {kServiceNotInstallable, "the unit has no install section and cannot be switched"},
      {kServiceAuthorizationDenied, "not authorized"},
      {kServiceLinkConflict, "a link of the unit already names another file"},
      {kServicePermissionDenied, "permission denied"},
      {kServiceFailed, "the unit configuration could not be changed"},
      {kServiceInvalidConfiguration, "the service table or a unit file could not be read"},
  };
  for (const auto& entry : kMeanings) {
    // The view is made a std::string first so that + can join the pieces; -6706 gives "not
    // authorized (-6706)".
    if (entry.status == status) return std::string(entry.meaning) + " (" + std::to_string(status) + ")";
  }
  // Also reached by a status constant declared in the header without a row above, so add both
  // together.
  return "an unknown service status (" + std::to_string(status) + ")";
}

}  // namespace ostrel::platform
