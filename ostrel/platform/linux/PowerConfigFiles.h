// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The edits of the configuration files that carry the machine's energy settings over to the
// system's programs: pure functions of the old text, so that each rule can be checked alone.
// Each keeps every line it does not own as it stands, in order, and gives the same text when
// applied to its own result.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::platform::native {

// A key and its new value; nullopt removes the key.
using ConfigSetting = std::pair<std::string, std::optional<std::string>>;

// ---- systemd drop-ins (etc/systemd/logind.conf.d/*.conf, etc/systemd/system.conf.d/*.conf) -------

// Whether `value` may stand as a value of a systemd configuration file: not empty, no control
// characters, no leading or trailing blank (systemd would strip it).
[[nodiscard]] bool isValidSystemdValue(std::string_view value) noexcept;

// The text with each key of `settings` set in `section` ("Login" for logind, "Manager" for the
// service manager): every line of such a key in a section of that name is dropped, and the keys
// with a value go, in the order given, right after the first header of the section as
// "Key=value". Without the section one is appended (set off by a blank line) when there is a key
// to write. Sections and keys are compared exactly, as systemd does; comments ('#', ';'), other
// sections and other keys stay. Values must be valid; keys are names of letters.
[[nodiscard]] std::string withSystemdSettings(std::string_view text, std::string_view section,
                                              const std::vector<ConfigSetting>& settings);

// ---- NUT driver configuration (etc/nut/ups.conf) -------------------------------------------------

// The keys the UPS shutdown thresholds own in each UPS section.
inline constexpr std::string_view kUPSChargeLowKey = "override.battery.charge.low";
inline constexpr std::string_view kUPSRuntimeLowKey = "override.battery.runtime.low";
inline constexpr std::string_view kUPSIgnoreLowBatteryKey = "ignorelb";

// The text with the low-battery thresholds of every UPS section ("[name]"): the lines of the
// three keys above are dropped from each section, and, right after its header, written again as
// "\toverride.battery.charge.low = <percent>", "\toverride.battery.runtime.low = <seconds>" for
// those given, with "\tignorelb" (the driver then raises low battery at those values itself)
// when either is. Lines before the first section (global driver settings) stay as they are.
[[nodiscard]] std::string withUPSThresholds(std::string_view text, std::optional<unsigned> chargePercent,
                                            std::optional<unsigned> runtimeSeconds);

}  // namespace ostrel::platform::native
