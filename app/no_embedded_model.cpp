// A build of the program that carries no model: --model is required.
#include "app/embedded_model.h"

EmbeddedModel embedded_model() { return EmbeddedModel{}; }
