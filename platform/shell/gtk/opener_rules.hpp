#pragma once
// Which addresses the opener hands to the system.

#include <string_view>

namespace qf::shell::plugins::opener {

// True for a well-formed http or https address with a host, or a mailto or
// tel address; false for every other scheme and for text that does not
// parse as an address.
bool may_open_url(std::string_view url);

}  // namespace qf::shell::plugins::opener
