#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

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

// The cause of a failed system call in Chinese, never the C library's
// English (strerror, std::error_code::message): an errno value, or an error
// code of the generic or system category.
std::string system_reason(int errno_value);
std::string system_reason(const std::error_code& code);

// The text an operator is shown for a failure: an AppError's message as it
// is; a library's own (file system, JSON, memory, anything in English) in
// Chinese, with the file it concerns where there is one.
std::string operator_message(const std::exception& error);

}  // namespace orvane
