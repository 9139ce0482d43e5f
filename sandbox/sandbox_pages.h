#pragma once

// The sandbox's page templates. Placeholders of the form __NAME__ are filled
// by the server; every value that reaches a script goes through script_json.

#include "common/json.h"

#include <string>

namespace orvane::sandbox_pages {

extern const char* const HOME;
extern const char* const LOGIN;
// __IDENTITY__, __STATE__, __DELAY__
extern const char* const STUDIO;
// __CONFIG__: {form, switches...}
extern const char* const UPLOAD;
// __WORKS__: the rendered work list
extern const char* const CONTENT;

// JSON for a script block; "</" never closes the block early.
std::string script_json(const Json& value);
// Text for HTML element content and attribute values.
std::string html_escape(const std::string& text);

}  // namespace orvane::sandbox_pages
