// The preview's two forms: text for a person, JSON for a program.
#pragma once

#include <string>

#include "preview/run_report.h"

namespace kormix::preview {

// Bytes as a person can read them: control bytes and bytes of 80h and above
// as <XX>.
std::string visible(const std::string& bytes);

// One block per line of the list, then the summary.
std::string format_text(const Report& report);

// The same as one JSON document. Every string carries bytes as Latin-1
// (byte NN is U+00NN), so that every byte round-trips.
std::string format_json(const Report& report);

}  // namespace kormix::preview
