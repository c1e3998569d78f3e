// The DOS naming rules (dosrules/) under the layer's own names, for the
// directory index alone: every other unit names them from dosrules/ itself.
#pragma once

#include "dosrules/dos_names.h"
#include "dosrules/word_scan.h"

namespace kormix::platform {

using dosrules::ComponentShape;
using dosrules::dos_name_into;
using dosrules::dos_name_of;
using dosrules::DosNameText;
using dosrules::DosTemplate;
using dosrules::is_name_byte;
using dosrules::is_refused_byte;
using dosrules::lower_case_text;
using dosrules::lower_case_text_into;
using dosrules::name_text;
using dosrules::name_text_into;
using dosrules::plain_dos_name;
using dosrules::template_of;
using dosrules::upper_case;

using dosrules::bytes_equal;
using dosrules::load_word;
using dosrules::name_words;
using dosrules::store_word;

}  // namespace kormix::platform
