// DOS names: the 11-byte template of a component and the DOS name of a host
// entry. Pure functions; they touch no disk.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kormix::platform {

// A component as DOS stores it: name (8 bytes) and extension (3 bytes),
// blank-padded, so trailing blanks of either part are not significant.
using DosTemplate = std::array<char, 11>;

// The template of a DOS component ("EMPTY.TXT", "A B"), without wildcards.
// Null when the component names nothing: empty, a leading blank, a leading
// '.', a second '.', a control byte, a wildcard, a separator or one of the
// bytes DOS refuses in names ("+,:;<=>[]|). A name part of more than eight
// bytes continues as the extension; an extension is cut to three bytes.
std::optional<DosTemplate> template_of(std::string_view component);

// The DOS name of a host entry: upper-cased a-z, bytes of 80h and above
// unchanged, the ninth byte of a long name part starting the extension, the
// extension cut to three. Null when DOS can neither name nor find the entry
// ("my.file.txt", ".profile", a leading blank, a comma or a control byte).
std::optional<std::string> dos_name_of(std::string_view host_name);

// "NAME.EXT" as DOS reports a template (no period without an extension).
std::string name_text(const DosTemplate& t);
// The same with a-z lower-cased: the spelling new host entries get.
std::string lower_case_text(const DosTemplate& t);

// Whether a byte may stand in a DOS name component (wildcards aside).
bool is_name_byte(unsigned char c);

}  // namespace kormix::platform
