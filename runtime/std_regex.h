// The standard library's regular expressions, included without the warnings
// GCC raises inside them under the sanitizers: with AddressSanitizer its
// middle end reports a std::function member of the regex automaton's states
// as maybe used uninitialised, a false report about library code. The
// warning is silenced only where it arises inside the regex headers; it
// stays on for all other code. Include this header instead of <regex>.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
