// SPDX-License-Identifier: LGPL-2.1-or-later
// The edits and checks of writeconfig's host-naming and startup files, in-process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/writeconfig/HostFiles.h"

namespace ostrel::writeconfig {
namespace {

// Checks the pure text functions behind the host files: validators, editors that take a file's old
// text and return the new one, and parsers of lists and commands. No file is read or written; the
// cases are tables of input and expected result, run in a loop with a trace naming the failing
// row. The editors are run a second time on their own output, because repeating the same setting
// must change nothing. Refusals appear as false or as an empty optional.
TEST(HostFilesTest, StaticHostNamesAreCheckedAsHostnamedChecksThem) {
  const struct {
    std::string name;
    bool valid;
  } kCases[] = {
      {"ada-mac", true},
      {"a", true},
      {"ADA.example.org", true},
      {"a1-b2.c3", true},
      {"0day", true},  // digits may lead, as hostname_is_valid has it
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string(40, 'a') + "." + std::string(23, 'b'), true},
      {"", false},
      {"-ada", false},
      {"ada-", false},
      {"ada.-mac", false},
      {"ada-.mac", false},
      {".ada", false},
      {"ada.", false},  // a trailing dot is refused without hostnamed's trailing-dot flag
      {"ada..mac", false},
      {"ada mac", false},
      {"ada_mac", false},
      {"Ada’s", false},
      {"ada\nmac", false},
      {".host", false},
  };
  // The length limit counts the whole name with its dots: 40 + 1 + 23 = 64 passes, while 65
  // letters fail. Hyphens are refused at either end of each label, not just of the whole name, as
  // ada.-mac and ada-.mac show.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidStaticHostname(c.name), c.valid);
  }
}

TEST(HostFilesTest, TheHostNameReplacesTheFirstNameLineAndKeepsTheRest) {
  const struct {
    const char* what;
    const char* before;
    const char* after;
  } kCases[] = {
      {"no file", "", "ada-mac\n"},
      {"the name alone", "old\n", "ada-mac\n"},
      {"no final line feed", "old", "ada-mac\n"},
      {"comments and blanks kept, the first name line replaced, later lines kept",
       "# set at install\n\n  old  \nsecond\n", "# set at install\n\nada-mac\nsecond\n"},
      {"only comments: appended", "# nothing yet\n", "# nothing yet\nada-mac\n"},
      {"an indented comment is a comment", "   # note\nold\n", "   # note\nada-mac\n"},
  };
  // The name line is the first one that is neither blank nor a comment, even when the comment is
  // indented. It is replaced whole, so the spaces around old vanish too, and a missing final line
  // feed is supplied.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string edited = withStaticHostname(c.before, "ada-mac");
    EXPECT_EQ(edited, c.after);
    EXPECT_EQ(withStaticHostname(edited, "ada-mac"), edited) << "not idempotent";
  }
}

TEST(HostFilesTest, DomainNamesAreLabelsOfLettersDigitsHyphensAndUnderscores) {
  const struct {
    std::string domain;
    bool valid;
  } kCases[] = {
      {"example.org", true},
      {"_dns-sd._udp.example.org", true},
      {"local", true},
      {std::string(63, 'a') + ".org", true},
      {std::string(64, 'a') + ".org", false},
      {"", false},
      {"example.org.", false},
      {".example.org", false},
      {"example..org", false},
      {"-example.org", false},
      {"example-.org", false},
      {"a,b", false},
      {"a b", false},
      {"exämple.org", false},
  };
  // A label may have 63 characters but not 64. Unlike host names, underscores are allowed here,
  // even in front.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(isValidDomainName(c.domain), c.valid);
  }
  // Four characters are added while the total stays within 253, which stops at 63 * 4 = 252, and
  // the last letter makes 253. One more gives 254 with a final label of just two letters, so only
  // the total length can be the reason for its refusal.
  std::string longest;
  while (longest.size() + 4 <= 253) longest += "abc.";
  longest += "a";
  EXPECT_EQ(longest.size(), 253u);
  EXPECT_TRUE(isValidDomainName(longest));
  EXPECT_FALSE(isValidDomainName(longest + "b"));
}

TEST(HostFilesTest, BrowseDomainsGoToTheServerSectionOfTheAvahiConfiguration) {
  const std::vector<std::string> two{"example.org", "lab.example.org"};
  const struct {
    const char* what;
    const char* before;
    std::vector<std::string> domains;
    const char* after;
  } kCases[] = {
      {"no file", "", two, "[server]\nbrowse-domains=example.org, lab.example.org\n"},
      {"no file, no domains: nothing to write", "", {}, ""},
      {"after the [server] header, other lines kept",
       "# avahi\n[server]\nuse-ipv4=yes\n[publish]\nbrowse-domains=not-this\n", two,
       "# avahi\n[server]\nbrowse-domains=example.org, lab.example.org\nuse-ipv4=yes\n[publish]\n"
       "browse-domains=not-this\n"},
      {"the first key replaced in place, later ones in [server] dropped, the commented one kept",
       "[server]\n#browse-domains=a.org\nhost-name=ada\nBrowse-Domains = old.org\n[SERVER]\nbrowse-domains=dup\n",
       {"example.org"},
       "[server]\n#browse-domains=a.org\nhost-name=ada\nbrowse-domains=example.org\n[SERVER]\n"},
      {"an empty list removes the key and keeps the rest",
       "[server]\nbrowse-domains=old.org\nuse-ipv6=no\n",
       {},
       "[server]\nuse-ipv6=no\n"},
      {"no [server] section: one is appended",
       "[publish]\npublish-hinfo=no\n",
       {"example.org"},
       "[publish]\npublish-hinfo=no\n\n[server]\nbrowse-domains=example.org\n"},
  };
  // Section and key names match without regard to case, so Browse-Domains is replaced where it
  // stands and the duplicate under [SERVER] goes, though that header stays. A key in [publish] or
  // behind a # is left as it is. With no domains and no text the result is empty, not a bare
  // [server] header.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string edited = withAvahiBrowseDomains(c.before, c.domains);
    EXPECT_EQ(edited, c.after);
    EXPECT_EQ(withAvahiBrowseDomains(edited, c.domains), edited) << "not idempotent";
  }
}

TEST(HostFilesTest, DomainListsAndTheNimbrelService) {
  // Duplicates are found without regard to case, and the first spelling wins: B.org stays and
  // b.ORG is dropped.
  EXPECT_EQ(domainList(Value(Array{Value("a.org"), Value("B.org"), Value("b.ORG")})),
            (std::vector<std::string>{"a.org", "B.org"}));
  // An empty array is a valid list with no domains and must stay distinct from the empty optional,
  // which means refused. One bad element refuses the whole list instead of being left out.
  EXPECT_EQ(domainList(Value(Array{})), std::vector<std::string>{});
  EXPECT_EQ(domainList(Value("a.org")), std::nullopt);
  EXPECT_EQ(domainList(Value(Array{Value("a.org"), Value(1)})), std::nullopt);
  EXPECT_EQ(domainList(Value(Array{Value("a.org"), Value("not a domain")})), std::nullopt);

  for (const char* domain : {"nimbrel.com", "ada.nimbrel.com", "ADA.Members.NIMBREL.com"}) {
    SCOPED_TRACE(domain);
    EXPECT_TRUE(isNimbrelDomain(domain));
  }
  // The match has to end the name and begin at a label border, so neither a longer first label nor
  // the name buried in front of another domain passes.
  for (const char* domain : {"xnimbrel.com", "nimbrel.com.evil.org", "nimbrel.org", "com", ""}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(isNimbrelDomain(domain));
  }
  const std::vector<std::string> domains{"a.org", "B.org"};
  // The flag chooses between adding and removing. Both compare without regard to case, and both
  // return the list unchanged when there is nothing to do, so the stored spelling B.org survives
  // adding b.org.
  EXPECT_EQ(withDomain(domains, "b.org", true), domains);
  EXPECT_EQ(withDomain(domains, "c.org", true), (std::vector<std::string>{"a.org", "B.org", "c.org"}));
  EXPECT_EQ(withDomain(domains, "b.ORG", false), std::vector<std::string>{"a.org"});
  EXPECT_EQ(withDomain(domains, "c.org", false), domains);
}

TEST(HostFilesTest, FirmwareVariableCommandsTakeTheFormsOfNvram) {
  // An empty name marks a command that must be refused. An empty value beside a name means a
  // deletion with -d, which differs from empty=, where the value is an empty string. The explicit
  // length of 7 keeps the zero byte in the text, where a plain literal would end at it.
  const struct {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> value;
  } kCases[] = {
      {"boot-args=-v", "boot-args", "-v"},
      {"a=b=c", "a", "b=c"},
      {"empty=", "empty", ""},
      {"-d boot-args", "boot-args", std::nullopt},
      {"boot-args", std::nullopt, std::nullopt},
      {"=value", std::nullopt, std::nullopt},
      {"-d ", std::nullopt, std::nullopt},
      {"-d a b", std::nullopt, std::nullopt},
      {"../escape=1", std::nullopt, std::nullopt},
      {"a/b=1", std::nullopt, std::nullopt},
      {".hidden=1", std::nullopt, std::nullopt},
      {"-x=1", std::nullopt, std::nullopt},
      {"two=lines\nhere", std::nullopt, std::nullopt},
      {std::string("nul=a\0b", 7), std::nullopt, std::nullopt},
      {"long=" + std::string(kMaxFirmwareVariableValue, 'x'), "long", std::string(kMaxFirmwareVariableValue, 'x')},
      {"long=" + std::string(kMaxFirmwareVariableValue + 1, 'x'), std::nullopt, std::nullopt},
      {std::string(65, 'n') + "=1", std::nullopt, std::nullopt},
  };
  // The split is at the first equals sign, so a=b=c gives the name a and the value b=c. The value
  // may be exactly as long as the limit, and one character more refuses the command instead of
  // cutting it short.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseFirmwareVariableCommand(c.text);
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name);
    EXPECT_EQ(parsed->value, c.value);
  }
}

}  // namespace
}  // namespace ostrel::writeconfig
