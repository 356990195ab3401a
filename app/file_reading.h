// The program's input files: the model image, and the facts and tools
// texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The whole file as bytes, or the empty string when it cannot be opened or
// read (a directory included).
std::string read_text_file(const std::string& path);

// The whole model image. False when the path is not a readable regular
// file or its bytes cannot be held; an empty file gives true and no bytes.
bool read_model_file(const std::string& path, std::vector<uint8_t>& bytes);
