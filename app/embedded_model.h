// The model image a build of the program may carry (the build option
// VARNEL_EMBED_MODEL), used when --model is left out.
#pragma once

#include <cstdint>

struct EmbeddedModel {
  const uint8_t* bytes = nullptr;  // null when this build carries no model
  uint64_t size = 0;
};

EmbeddedModel embedded_model();
