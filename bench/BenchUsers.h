#pragma once

// What the account benchmarks share, so that the store, DSNode and User figures measure the same
// work: the attribute sets User's queries ask for, and the seeded population of users.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/accounts/UserAttributes.h"
#include "ostrel/platform/EmbeddedMachine.h"

namespace ostrel::bench {

// A set of UserAttributes.h as the directory interfaces take it.
template <std::size_t N>
std::vector<std::string> typeList(const std::array<std::string_view, N>& types) {
  return {types.begin(), types.end()};
}

// The attribute types of the listing of all local accounts, and of a lookup of one account.
inline const std::vector<std::string> kListingSet = typeList(user_attributes::kListingSet);
inline const std::vector<std::string> kLookupSet = typeList(user_attributes::kLookupSet);

// The UniqueID of the seeded user of index 0; user n has kFirstUserID + n.
inline constexpr std::uint32_t kFirstUserID = 1000;

// The name of the seeded user of index `index`: "user" and six digits.
inline std::string benchUserName(std::int64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "user%06lld", static_cast<long long>(index));
  return name;
}

// The seeded users of indexes [first, end), with real names and without passwords (hashing is not
// what is measured).
inline std::vector<platform::SeedUser> benchUsers(std::int64_t first, std::int64_t end) {
  std::vector<platform::SeedUser> users;
  users.reserve(end > first ? static_cast<std::size_t>(end - first) : 0);
  for (std::int64_t index = first; index < end; ++index) {
    platform::SeedUser user;
    user.name = benchUserName(index);
    user.uniqueID = kFirstUserID + static_cast<std::uint32_t>(index);
    user.realName = "Bench User " + std::to_string(index);
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace ostrel::bench
