// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The printing system's files writeconfig edits: the scheduler's cupsd.conf (printer sharing) and
// cups-browsed.conf (whether printers others share are seen). Pure functions of the text, so
// each rule can be checked on its own; every line they do not own is kept as it stands.

#include <string>
#include <string_view>

namespace ostrel::writeconfig {

// ---- /etc/cups/cupsd.conf (printer sharing) -----------------------------------------------------
//
// The setting as `cupsctl --share-printers` / `--no-share-printers` writes it: the first network
// Port or Listen line becomes "Port N" (sharing, or remote administration or access from anywhere
// already allowed) or "Listen localhost:N", N being that line's port (631 without one), and later
// network Port and Listen lines go; Listen lines of a socket path stay where they are. The first
// Browsing or BrowseLocalProtocols line becomes "Browsing On" with "BrowseLocalProtocols <the
// file's value, else dnssd>" (sharing) or "Browsing Off", and later ones go. In every
// "<Location />" section the Order, Allow and Deny lines go and, before its end,
// "  Order allow,deny" and (when anything is let in from the network) "  Allow @LOCAL" ("Allow
// all" where the section allowed all) are written. What is missing is appended; a section the file
// leaves open is closed. Each written group is preceded by cupsctl's comment; such a comment met
// right before a line the edit replaces (or inside "<Location />") is the setting's own and is
// replaced with it, every other line stays as it stands. Directives and section names are matched
// without regard to case, comments start at an unescaped '#', as the scheduler reads them.

// The text of a cupsd.conf with printer sharing set to `share`. Idempotent.
[[nodiscard]] std::string withPrinterSharing(std::string_view conf, bool share);

// ---- /etc/cups/cups-browsed.conf (seeing shared printers) ---------------------------------------
//
// cups-browsed adds the printers others share when BrowseRemoteProtocols names a protocol; the
// last such line wins, and without one its built-in "dnssd cups" applies.

// Whether the text browses printers others share.
[[nodiscard]] bool browsesRemotePrinters(std::string_view conf);

// The text with BrowseRemoteProtocols set to "dnssd cups" (`browse`) or "none": the first such line
// is replaced in place, later ones go, and without one the line is appended. Idempotent.
[[nodiscard]] std::string withRemotePrinterBrowsing(std::string_view conf, bool browse);

}  // namespace ostrel::writeconfig
