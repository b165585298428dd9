// The one text form of floating-point numbers.
//
// Plain decimal notation, never an exponent: the value rounded to six
// digits after the decimal point, trailing zeros after the point removed,
// and the point removed when no digit follows it; a negative value starts
// with "-". A 32-bit float is widened to 64 bits first. A value that rounds
// to zero is written "0" (never "-0"). NaN and the infinities have no plain
// decimal form: they are written "nan", "inf" and "-inf" here; writers whose
// format needs something else for them (JSON null) test std::isfinite first.
//
// Locale-independent (built on std::to_chars). Pure functions, any thread.
// Used by every "%" placeholder that receives a float, by the class-default
// files and by the database parameter and statement texts.
#pragma once

#include "engine/types.h"

#include <cstddef>
#include <string>

namespace tamrik {

// Largest text float_text_write can produce: sign, 309 integer digits,
// point, six decimals, with room to spare.
static constexpr std::size_t FLOAT_TEXT_MAX_LENGTH = 330;

// Writes the text of value into buffer (at least FLOAT_TEXT_MAX_LENGTH
// bytes, no terminator written) and returns its length.
std::size_t float_text_write(char* buffer, f64 value);

// Heap string form, for code paths that are not hot.
std::string float_text(f64 value);

}  // namespace tamrik
