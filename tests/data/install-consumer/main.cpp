// SPDX-License-Identifier: LGPL-2.1-or-later
// Builds against an installed libostrel, through find_package(Ostrel) or pkg-config. Prints "ok"
// and the resource folder the library found beside its own file.
#include <ostrel/core/PropertyList.h>
#include <ostrel/platform/Paths.h>
#include <ostrel/util/cXMLDataConvertor.h>

#include <cstdio>

int main() {
  const ostrel::Dictionary settings{{"name", "consumer"}, {"answer", 42}};
  const auto text = ostrel::XMLString(settings);
  const auto back = ostrel::dictionaryFromXMLString(text);
  if (!back || *back != settings) return 1;
  std::printf("ok %s\n", ostrel::platform::resourceDirectory().c_str());
  return 0;
}
