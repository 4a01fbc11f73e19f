// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's energy messages: each passes its change to the power-management service.

#include <cstdio>

#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/Services.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

namespace {

constexpr std::string_view kWatchdogJob = "com.corvel.watchdogtimerd.plist";

std::string hexStatus(platform::PowerStatus status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Logs what the service answered for `what`, and passes the status on.
platform::PowerStatus report(const char* selector, const std::string& what, platform::PowerStatus status) {
  if (status == platform::kPowerBadArgument) {
    say(std::string(selector) + " refused " + what + ": the wrong shape");
  } else if (status != platform::kPowerNoError) {
    say(std::string(selector) + " could not " + what + ": status " + hexStatus(status));
  }
  return status;
}

bool isJobFileName(std::string_view name) {
  return name.size() > 6 && name.ends_with(".plist") && name.find('/') == std::string_view::npos &&
         name.front() != '.' && printable(name) == name;
}

}  // namespace

void WriteConfigTool::writePowerManagerActivityProfile(const Dictionary& settings) {
  (void)report("writePowerManagerActivityProfile:", "the custom energy settings",
               platform::services().powerManagement->writePowerPreferences(settings));
}

void WriteConfigTool::writePowerManagerUPSSettings_forKey(const Dictionary& settings, const std::string& key) {
  (void)report("writePowerManagerUPSSettings:forKey:", "the UPS threshold \"" + printable(key) + "\"",
               platform::services().powerManagement->writeUPSSettings(settings, key));
}

std::int32_t WriteConfigTool::scheduleRepeatingPowerEvent(const Dictionary& event) {
  return report("scheduleRepeatingPowerEvent:", "the repeating power event",
                platform::services().powerManagement->scheduleRepeatingPowerEvent(event));
}

std::int32_t WriteConfigTool::cancelAllRepeatingPowerEvents() {
  return report("cancelAllRepeatingPowerEvents", "cancel the repeating power events",
                platform::services().powerManagement->cancelAllRepeatingPowerEvents());
}

void WriteConfigTool::kelpctl_load(const std::string& jobFile, bool load) {
  if (!isJobFileName(jobFile)) {
    say("kelpctl:load: refused the job file \"" + printable(jobFile) + "\": not one file name ending in .plist");
    return;
  }
  const std::string path = "/System/Library/KelpDaemons/" + jobFile;
  const bool watchdog = jobFile == kWatchdogJob;
  bool missing = false;
  std::string error;
  const std::optional<std::string> text = readSystemFile(path, &missing, &error);
  if (!text && !missing) {
    say("kelpctl:load: cannot read " + error);
    return;
  }
  if (missing && !watchdog) {
    say("kelpctl:load: refused the job file \"" + jobFile + "\": there is no such job description");
    return;
  }
  Dictionary job;
  if (text) {
    const std::optional<Value> parsed = parsePropertyList(*text, &error);
    if (!parsed || !parsed->dictionaryValue()) {
      say("kelpctl:load: refused the job file \"" + jobFile + "\": not a job description");
      return;
    }
    job = *parsed->dictionaryValue();
  } else {
    job.set("Label", jobFile.substr(0, jobFile.size() - 6));
  }
  job.set("Disabled", !load);
  const std::optional<std::string> out = serializePropertyList(Value(job), &error);
  if (!out || !replaceSystemFile(path, *out, &error)) {
    say("kelpctl:load: cannot write " + error);
    return;
  }
  if (watchdog) {
    (void)report("kelpctl:load:", load ? "start the watchdog" : "stop the watchdog",
                 platform::services().powerManagement->setWatchdogEnabled(load));
  }
}

}  // namespace ostrel::writeconfig
