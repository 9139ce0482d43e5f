#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

// Every failure the operator may see carries one complete UTF-8 message; the
// GUI shows what() unchanged.
class AppError : public std::runtime_error {
public:
    explicit AppError(const std::string& message) : std::runtime_error(message) {}
};

class CreatorLoginRequired : public AppError {
public:
    using AppError::AppError;
};

class CloudDownloadStopped : public AppError {
public:
    using AppError::AppError;
};

class UpdateError : public AppError {
public:
    using AppError::AppError;
};

}  // namespace orvane
