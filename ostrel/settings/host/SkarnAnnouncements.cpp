// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/host/SkarnAnnouncements.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::host {
namespace {

// Reads the folder of startup image announcements, and tells which images it announces and whether
// a given image is one of them. The list is built from disk on each call, so an added or removed
// file counts from the next call on. This helper decides what a usable string is, both when a file
// is accepted and when an image is compared. The comparison relies on that: it dereferences the
// helper's result for accepted images without a null test.
const std::string* nonEmptyString(const Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

std::vector<Dictionary> announcedSkarnImages(std::vector<std::string>* problems) {
  namespace fs = std::filesystem;
  const auto note = [problems](std::string text) {
    if (problems) problems->push_back(std::move(text));
  };
  std::vector<fs::path> files;
  std::error_code error;
  // The error_code forms report a failure in `error` instead of throwing. If the folder cannot be
  // opened the body never runs; if a later step fails, the files found so far are still used.
  for (fs::directory_iterator it(platform::systemPath(kSkarnAnnouncementFolder), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(".plist")) continue;
    files.push_back(it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    note(std::string(kSkarnAnnouncementFolder) + ": " + error.message());
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. Names
  // compare as text: "10.plist" comes before "9.plist".
  std::sort(files.begin(), files.end());
  std::vector<Dictionary> images;
  for (const fs::path& file : files) {
    // Messages name the folder as the code does, not by the path that systemPath gave for it.
    const std::string shown = std::string(kSkarnAnnouncementFolder) + "/" + file.filename().string();
    std::string why;
    const std::optional<Value> value = readPropertyListFile(file.string(), &why);
    if (!value) {
      note(shown + " is no readable property list");
      continue;
    }
    const Dictionary* image = value->dictionaryValue();
    if (!image || !nonEmptyString(*image, "Name") || !nonEmptyString(*image, "Server")) {
      note(shown + " does not name an image and its server (\"Name\" and \"Server\" strings)");
      continue;
    }
    images.push_back(*image);
  }
  return images;
}

bool isAnnouncedSkarnImage(const Value& image) {
  const Dictionary* asked = image.dictionaryValue();
  if (!asked) return false;
  const std::string* name = nonEmptyString(*asked, "Name");
  const std::string* server = nonEmptyString(*asked, "Server");
  if (!name || !server) return false;
  const std::vector<Dictionary> images = announcedSkarnImages();
  // Only the two strings are compared, exactly and with case. An image that is asked for with a
  // different "Description" still matches.
  return std::any_of(images.begin(), images.end(), [&](const Dictionary& announced) {
    return *nonEmptyString(announced, "Name") == *name && *nonEmptyString(announced, "Server") == *server;
  });
}

}  // namespace ostrel::host
