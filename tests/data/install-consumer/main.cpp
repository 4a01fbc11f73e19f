// Builds against an installed libostrel, through find_package(Ostrel) or pkg-config.
#include <ostrel/core/PropertyList.h>
#include <ostrel/util/cXMLDataConvertor.h>

#include <cstdio>

int main() {
  const ostrel::Dictionary settings{{"name", "consumer"}, {"answer", 42}};
  const auto text = ostrel::XMLString(settings);
  const auto back = ostrel::dictionaryFromXMLString(text);
  if (!back || *back != settings) return 1;
  std::puts("ok");
  return 0;
}
