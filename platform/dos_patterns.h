// MS-DOS wildcard patterns (find first / find next). Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "dosrules/dos_names.h"


namespace kormix::platform {

// Whether a component holds '*' or '?'.
bool has_wildcard(std::string_view component);

// The 11-byte template of a pattern component: '*' fills the rest of its part
// (name or extension) with '?' and what follows it in that part is ignored;
// '?' stays as it is. Null when the component names nothing (empty, a leading
// blank, a leading '.', a second '.', a refused byte).
std::optional<dosrules::DosTemplate> pattern_template(std::string_view component);

// Whether a DOS name's template matches a pattern template: '?' matches any
// byte, also a padding blank; every other byte must be equal.
bool template_matches(const dosrules::DosTemplate& pattern, const dosrules::DosTemplate& name);

}  // namespace kormix::platform
