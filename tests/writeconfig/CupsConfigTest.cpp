// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's edits of CUPS's files in-process: printer sharing in cupsd.conf as cupsctl writes
// it, beside everything else of the file, and the browsing of shared printers in
// cups-browsed.conf; and the library's reading of the sharing state, which the edits must agree
// with.

#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/linux/CupsPrintingSystem.h"
#include "tools/writeconfig/CupsConfig.h"

namespace ostrel::writeconfig {
namespace {

using platform::native::cupsdConfSharesPrinters;

// Debian 12's cupsd.conf, shortened: the scheduler listens on the loopback address alone.
constexpr const char* kDebianCupsd =
    "LogLevel warn\n"
    "# Only listen for connections from the local machine.\n"
    "Listen localhost:631\n"
    "Listen /run/cups/cups.sock\n"
    "\n"
    "# Show shared printers on the local network.\n"
    "Browsing Yes\n"
    "BrowseLocalProtocols dnssd\n"
    "\n"
    "# Restrict access to the server...\n"
    "<Location />\n"
    "  Order allow,deny\n"
    "</Location>\n"
    "\n"
    "<Location /admin>\n"
    "  Order allow,deny\n"
    "</Location>\n"
    "<Policy default>\n"
    "  <Limit Send-Document>\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "</Policy>\n";

TEST(CupsConfigTest, SharingWritesWhatCupsctlWritesAndKeepsTheRest) {
  // Sharing rewrites three places: the loopback Listen becomes a Port line while the socket stays,
  // Browsing is turned on, and <Location /> gains Allow @LOCAL. The comment directly above a
  // replaced Listen or Browsing line goes with it. The Order lines of /admin and of the policy
  // look alike but must stay untouched.
  const std::string shared = withPrinterSharing(kDebianCupsd, true);
  EXPECT_EQ(shared,
            "LogLevel warn\n"
            "# Allow remote access\n"
            "Port 631\n"
            "Listen /run/cups/cups.sock\n"
            "\n"
            "# Share local printers on the local network.\n"
            "Browsing On\n"
            "BrowseLocalProtocols dnssd\n"
            "\n"
            "# Restrict access to the server...\n"
            "<Location />\n"
            "  # Allow shared printing...\n"
            "  Order allow,deny\n"
            "  Allow @LOCAL\n"
            "</Location>\n"
            "\n"
            "<Location /admin>\n"
            "  Order allow,deny\n"
            "</Location>\n"
            "<Policy default>\n"
            "  <Limit Send-Document>\n"
            "    Require user @OWNER @SYSTEM\n"
            "    Order deny,allow\n"
            "  </Limit>\n"
            "</Policy>\n");
  EXPECT_TRUE(cupsdConfSharesPrinters(shared));
  // The original does not count as shared although it says Browsing Yes: it listens on loopback
  // and a local socket alone, so no other machine can reach it.
  EXPECT_FALSE(cupsdConfSharesPrinters(kDebianCupsd));
  EXPECT_EQ(withPrinterSharing(shared, true), shared);

  // Switching off also drops BrowseLocalProtocols and Allow @LOCAL. The "Restrict access" comment
  // then stands twice: the one above the section is the file's own and is kept, the one inside it
  // is written by the edit.
  const std::string unshared = withPrinterSharing(shared, false);
  EXPECT_EQ(unshared,
            "LogLevel warn\n"
            "# Only listen for connections from the local machine.\n"
            "Listen localhost:631\n"
            "Listen /run/cups/cups.sock\n"
            "\n"
            "# Disable printer sharing.\n"
            "Browsing Off\n"
            "\n"
            "# Restrict access to the server...\n"
            "<Location />\n"
            "  # Restrict access to the server...\n"
            "  Order allow,deny\n"
            "</Location>\n"
            "\n"
            "<Location /admin>\n"
            "  Order allow,deny\n"
            "</Location>\n"
            "<Policy default>\n"
            "  <Limit Send-Document>\n"
            "    Require user @OWNER @SYSTEM\n"
            "    Order deny,allow\n"
            "  </Limit>\n"
            "</Policy>\n");
  EXPECT_FALSE(cupsdConfSharesPrinters(unshared));
  EXPECT_EQ(withPrinterSharing(unshared, false), unshared);
  // This holds because switching on writes "BrowseLocalProtocols dnssd" anew after switching off
  // removed it.
  EXPECT_EQ(withPrinterSharing(unshared, true), shared) << "on, off and on again is on";
}

// The edit deals with three groups: the listener, the browsing lines and the access to <Location
// />. A group that is present is rewritten in place, and absent ones are appended in that order. A
// file of just "Browsing On" therefore ends up with the browsing lines first, then the listener,
// then the section.
TEST(CupsConfigTest, EdgesOfTheSchedulersConfiguration) {
  // Names match without regard to case. In the second case the port 8631 comes from the first
  // Listen, the second Listen and the later BROWSING are dropped, and the existing "dnssd cups" is
  // kept, where an absent line would give "dnssd".
  const struct {
    const char* name;
    std::string conf;
    // With sharing off, the remote administration case still ends with Port 631 and Allow @LOCAL,
    // because /admin admits the local network. Browsing Off is then what makes the file read as
    // unshared.
    bool share;
    // Allow all under /printers is carried into <Location /> in place of @LOCAL. In the open
    // section, </Limit> is written before the access lines so that they belong to the Location and
    // not to the Limit. The mark in a\#b starts no comment, and that line is left whole.
    std::string expected;
  } kCases[] = {
      {"an empty file gets every group", "", true,
       "# Allow remote access\nPort 631\n# Share local printers on the local network.\nBrowsing On\n"
       "BrowseLocalProtocols dnssd\n<Location />\n  # Allow shared printing...\n  Order allow,deny\n"
       "  Allow @LOCAL\n</Location>\n"},
      {"the port, the local protocols and later duplicates",
       "Listen *:8631\nListen 10.0.0.1:631\nbrowsing yes\n"
       "BrowseLocalProtocols dnssd cups\nBROWSING no\n<location />\nallow from all\n</location>\n",
       true,
       "# Allow remote access\nPort 8631\n# Share local printers on the local network.\nBrowsing On\n"
       "BrowseLocalProtocols dnssd cups\n<location />\n  # Allow shared printing...\n  Order allow,deny\n"
       "  Allow @LOCAL\n</location>\n"},
      {"remote administration keeps the network port",
       "Port 631\nBrowsing On\n<Location />\n</Location>\n"
       "<Location /admin>\n  Allow @LOCAL\n</Location>\n",
       false,
       "# Allow remote access\nPort 631\n# Disable printer sharing.\nBrowsing Off\n<Location />\n"
       "  # Allow remote administration...\n  Order allow,deny\n  Allow @LOCAL\n</Location>\n<Location /admin>\n"
       "  Allow @LOCAL\n</Location>\n"},
      {"access from anywhere stays so", "Listen localhost:631\n<Location /printers>\nAllow all\n</Location>\n", true,
       "# Allow remote access\nPort 631\n<Location /printers>\nAllow all\n</Location>\n"
       "# Share local printers on the local network.\nBrowsing On\nBrowseLocalProtocols dnssd\n<Location />\n"
       "  # Allow shared printing...\n  Order allow,deny\n  Allow all\n</Location>\n"},
      {"a section left open is closed first",
       "Listen localhost:631 # loopback\n<Location />\nAuthType Default\n"
       "<Limit GET>\nAllow 10.0.0.0/8\n",
       false,
       "# Only listen for connections from the local machine.\nListen localhost:631\n<Location />\nAuthType Default\n"
       "<Limit GET>\n</Limit>\n  # Restrict access to the server...\n  Order allow,deny\n</Location>\n"
       "# Disable printer sharing.\nBrowsing Off\n"},
      {"comments and escaped marks are no directives", "#Port 631\n  # Browsing On\nServerName a\\#b # Port 1\n", true,
       "#Port 631\n  # Browsing On\nServerName a\\#b # Port 1\n# Allow remote access\nPort 631\n"
       "# Share local printers on the local network.\nBrowsing On\nBrowseLocalProtocols dnssd\n<Location />\n"
       "  # Allow shared printing...\n  Order allow,deny\n  Allow @LOCAL\n</Location>\n"},
      {"a last line without a line feed", "Browsing On", false,
       "# Disable printer sharing.\nBrowsing Off\n# Only listen for connections from the local machine.\n"
       "Listen localhost:631\n<Location />\n  # Restrict access to the server...\n  Order allow,deny\n</Location>\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string edited = withPrinterSharing(c.conf, c.share);
    EXPECT_EQ(edited, c.expected);
    EXPECT_EQ(cupsdConfSharesPrinters(edited), c.share);
    // A second edit must change nothing, or repeated runs would pile up comments and directives.
    EXPECT_EQ(withPrinterSharing(edited, c.share), edited);
  }
}

TEST(CupsConfigTest, TheSharingStateIsReadAsCupsctlReadsIt) {
  const struct {
    const char* conf;
    bool shared;
  } kCases[] = {
      {"Port 631\n", true},  // Browsing is on unless a line says otherwise
      {"Port 631\nBrowsing Off\n", false},
      {"Port 631\nBrowsing maybe\n", false},
      {"Listen 0.0.0.0:631\nBrowsing true\n", true},
      {"Listen localhost:631\nListen 127.0.0.1:631\nListen [::1]:631\nListen /run/cups/cups.sock\n", false},
      {"LISTEN LocalHost:631\n", false},
      {"# Port 631\nListen localhost:631\n", false},
      {"Listen localhost:631\nBrowsing Off\nBrowsing On\nPort 8631\n", true},  // the last Browsing line counts
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(cupsdConfSharesPrinters(c.conf), c.shared);
  }
}

TEST(CupsConfigTest, BrowsingSharedPrintersIsOneLineOfCupsBrowsed) {
  // The text holds a duplicate directive in lower case, the separate directive BrowseProtocols,
  // which must survive, and a last line without a line feed.
  const std::string conf =
      "# cups-browsed.conf\nBrowseRemoteProtocols dnssd cups\nBrowseProtocols none\nbrowseremoteprotocols ldap\n"
      "CreateIPPPrinterQueues All";
  EXPECT_TRUE(browsesRemotePrinters(conf));
  // The first BrowseRemoteProtocols line is rewritten in place and the later one removed. Left
  // behind, it would keep browsing on, as "none" followed by "cups" does in the table below.
  const std::string off = withRemotePrinterBrowsing(conf, false);
  EXPECT_EQ(off, "# cups-browsed.conf\nBrowseRemoteProtocols none\nBrowseProtocols none\nCreateIPPPrinterQueues All\n");
  EXPECT_FALSE(browsesRemotePrinters(off));
  EXPECT_EQ(withRemotePrinterBrowsing(off, false), off);
  // Switching on writes "dnssd cups"; the "ldap" of the starting text is not brought back, since
  // switching off removed it.
  const std::string on = withRemotePrinterBrowsing(off, true);
  EXPECT_EQ(on,
            "# cups-browsed.conf\nBrowseRemoteProtocols dnssd cups\nBrowseProtocols none\n"
            "CreateIPPPrinterQueues All\n");
  EXPECT_TRUE(browsesRemotePrinters(on));
  EXPECT_EQ(withRemotePrinterBrowsing("", false), "BrowseRemoteProtocols none\n");

  // An absent line and an empty one differ: the first leaves the default on, the second names no
  // protocol and reads as off. One protocol other than none is enough, so "none,dnssd" browses,
  // while "NONE, none" does not, in either case of letters.
  const struct {
    const char* conf;
    bool browses;
  } kCases[] = {
      {"", true},  // the daemon's built-in "dnssd cups"
      {"BrowseRemoteProtocols none\n", false},
      {"BrowseRemoteProtocols NONE, none\n", false},
      {"BrowseRemoteProtocols\n", false},
      {"BrowseRemoteProtocols none,dnssd\n", true},
      {"BrowseRemoteProtocols none\nBrowseRemoteProtocols cups\n", true},
      {"# BrowseRemoteProtocols none\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(browsesRemotePrinters(c.conf), c.browses);
  }
}

}  // namespace
}  // namespace ostrel::writeconfig
