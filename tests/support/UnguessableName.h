#pragma once

#include <random>
#include <string>

// `prefix` and random digits that nobody can foresee. What a test makes where every user of the machine
// may make things (the temporary directory, the shared-memory objects, the Global lock files) is named
// so: no other user can have put a file, a link or a FIFO under its name beforehand.
inline std::string unguessableName(const std::string& prefix) {
  std::random_device random;
  return prefix + std::to_string(random()) + std::to_string(random());
}
