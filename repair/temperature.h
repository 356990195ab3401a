// Temperature units: a number argument whose parameter takes one unit
// (Fahrenheit or Celsius, by its key or description) is converted when the
// user gave that very number in the other unit.
#pragma once

#include <string>

#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

// The number text converted into the parameter's unit, or unchanged. An
// integral number gives a rounded integer, any other one decimal.
std::string convert_temperature_value(const JsonMember& member, const std::string& description,
                                      const std::string& number_text,
                                      const RepairContext& context);

// True when the utterance gives `number` (not empty) followed, after an
// optional degree sign or "degree(s)", by a word of the unit: "f" or
// "fahrenheit" when `fahrenheit` is true, "c", "celsius" or "centigrade"
// when it is false.
bool mentions_temperature_unit(const RepairContext& context, const std::string& number,
                               bool fahrenheit);
