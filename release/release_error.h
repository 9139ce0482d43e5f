#pragma once

#include <stdexcept>
#include <string>

namespace release {

// One complete message for the publisher; the command line prints what() as is.
class ReleaseError : public std::runtime_error {
public:
    explicit ReleaseError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace release
