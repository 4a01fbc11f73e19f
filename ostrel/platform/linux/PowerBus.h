// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The power daemons of a running system, on the system bus: UPower for the power sources
// (org.freedesktop.UPower at /org/freedesktop/UPower, EnumerateDevices, then each device's Type)
// and power-profiles-daemon for the active profile (its ActiveProfile property, under the name
// net.hadess.PowerProfiles, or org.freedesktop.UPower.PowerProfiles as later versions call it).
// Used only where the system root is "/"; an embedded machine's daemons are not these.

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// UPower's device types that are power sources.
inline constexpr std::uint32_t kUPowerLinePower = 1;
inline constexpr std::uint32_t kUPowerBattery = 2;
inline constexpr std::uint32_t kUPowerUPS = 3;

// The Type of every device UPower lists. false, with the failed call and its error in
// `*problem`, when UPower does not answer (not running, no bus) or answers with an error.
[[nodiscard]] bool upowerDeviceTypes(sd_bus* bus, std::vector<std::uint32_t>* types, std::string* problem);

// Sets power-profiles-daemon's ActiveProfile to `profile` ("power-saver", "balanced",
// "performance"), under the first of its two names that answers. false, with every error in
// `*problem`, when neither took it.
[[nodiscard]] bool setPowerProfile(sd_bus* bus, const std::string& profile, std::string* problem);

}  // namespace ostrel::platform::native
