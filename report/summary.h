// The report's words and numbers: a short text for people, JSON for programs.
#pragma once

#include <string>

#include "analysis.h"

namespace lmsview::report {

std::string summary_text(const std::string& file, const Analysis& a);

// The same figures as one JSON object; every name carries its unit (_ms, _samples, _db,
// _s, _hz), and a figure that does not exist (no noise, no decay range) is null.
std::string summary_json(const std::string& file, const Analysis& a);

}  // namespace lmsview::report
