// SPDX-License-Identifier: LGPL-2.1-or-later
// The home-location text of an account: any bytes give an image path, a server URL or neither,
// never a crash. An image path is absolute and free of NUL bytes; a server URL begins with
// "wend:/"; and an absolute path made from the input comes back unchanged through its file URL,
// whatever bytes it holds, with the text's other keys kept.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/accounts/User.h"
#include "ostrel/util/cXMLDataConvertor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto user = ostrel::User::initWithRecordName_type_node("ann", "dsRecTypeStandard:Users", nullptr);
  user->setHomeDirectory(std::string("/home/ann"));
  user->setHomeloc(text);
  if (const auto image = user->encryptedDiskImagePath()) {
    if (!image->starts_with('/') || image->find('\0') != std::string::npos) std::abort();
  }
  if (const auto url = user->WendHomeDirURL()) {
    if (!url->starts_with("wend:/") || user->isHomeDirEncrypted()) std::abort();
  }

  // The input as the path of an image, beside a key of the text's own.
  std::string path = "/" + text;
  for (char& c : path) {
    if (c == '\0') c = '0';
  }
  user->setHomeloc(std::string("<home_dir><path>/p</path></home_dir>"));
  user->setEncryptedDiskImagePath(path);
  if (user->encryptedDiskImagePath() != path) std::abort();
  const auto entries = ostrel::MutableDictionaryFromPseudoXMLString(user->homeloc().value_or(""));
  if (!entries || entries->size() != 2 || *entries->find("path") != ostrel::Value("/p")) std::abort();
  return 0;
}
