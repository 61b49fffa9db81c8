// Numbers read from text: the one parser behind every numeric text of the tool
// and the simulator.
#pragma once

#include <string_view>

// Reads text as one whole decimal number within [min, max]: digits only, with
// a leading '-' allowed only when min is negative; no blanks, no '+'. Returns
// false, leaving *value alone, for anything else or a number out of range.
bool parse_number(std::string_view text, long long min, long long max, long long* value);

// Reads the number at the start of text as the C library's text-to-integer
// conversion does: leading blanks and one sign skipped, digits up to the first
// other character, 0 when there are none, and the nearest limit of long long
// when the digits overflow it.
long long leading_number(std::string_view text);

// Reads text as a number of seconds in decimal, a point and a fraction
// allowed ("10", "2.5"), into milliseconds: at most nine digits on either side
// of the point, and at least one on each side of a point that is given. A
// fraction of a millisecond counts as a whole one, so that only a text of
// zeros reads as 0. A sign, a blank, an exponent or a unit is refused: false,
// leaving *ms alone.
bool parse_seconds(std::string_view text, long long* ms);
