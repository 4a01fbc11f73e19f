// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The network startup images announced to this machine. A Linux machine has no service that
// discovers them on the network by itself, so they are announced in the machine's network-boot
// folder ("/var/db/NetworkBoot" of the places table, /var/lib/ostrel/network-boot): one XML
// property list per image, named "<anything>.plist", whose root is a dictionary with at least
// "Name" (the image's name) and "Server" (the host that serves it), both non-empty strings; other
// keys ("Description", "Kind", "ImageID", ...) are kept as they are. Whatever provisions network
// startup on the site (a DHCP/TFTP setup, a configuration tool) drops them there.

#include <string>
#include <vector>

#include "ostrel/core/Value.h"

namespace ostrel::host {

// The network-boot folder as the code names it.
inline constexpr const char* kSkarnAnnouncementFolder = "/var/db/NetworkBoot";

// The images announced under the system root, in the order of their files' names. Files whose
// name starts with '.' or does not end in ".plist" are not announcements; an announcement that
// cannot be read, is no property list or lacks a non-empty "Name" or "Server" string is left
// out, with one sentence saying why added to `*problems` (when not null). A missing folder
// announces nothing.
[[nodiscard]] std::vector<Dictionary> announcedSkarnImages(std::vector<std::string>* problems = nullptr);

// Whether `image` is a dictionary whose "Name" and "Server" are those of an announced image.
[[nodiscard]] bool isAnnouncedSkarnImage(const Value& image);

}  // namespace ostrel::host
