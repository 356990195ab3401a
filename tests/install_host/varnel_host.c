/* A host program in C, built against varnel.h and the shared library: it
 * loads a model file, sets up a session, runs turns and resets through the
 * four exported functions and checks what a host sees of them (results and
 * the buffers written). Exits with 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varnel.h>

static int failures = 0;

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

static unsigned char* read_file(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char* bytes = NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)*size);
    if (bytes != NULL && fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
      free(bytes);
      bytes = NULL;
    }
  }
  fclose(f);
  return bytes;
}

static const char* const kTools =
    "[{\"name\":\"set_light\",\"description\":\"Turns a light on or off\","
    "\"parameters\":{\"type\":\"object\",\"properties\":{\"state\":{\"type\":\"string\","
    "\"enum\":[\"on\",\"off\"]}},\"required\":[\"state\"]}}]";
static const char* const kFacts = "{\"date\":\"2025-03-14T09:30\",\"locale\":\"en_US\"}";

/* A turn's result: one NUL-ended JSON object inside the buffer. */
static int is_result(const char* out, size_t size) {
  const size_t n = strnlen(out, size);
  return n > 1 && n < size && out[0] == '{' && out[n - 1] == '}';
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  char out[8192];

  /* No engine: a turn answers the not-initialised error, cut to the buffer. */
  memset(out, 'x', sizeof out);
  CHECK(varnel_complete("hi", 8, out, 10) == -1);
  CHECK(memcmp(out, "{\"type\":\"", 9) == 0 && out[9] == '\0' && out[10] == 'x');
  CHECK(varnel_complete("hi", 8, out, 1) == -1 && out[0] == '\0' && out[1] == '\"');
  CHECK(varnel_complete(NULL, 8, NULL, 100) == -1);
  varnel_reset();
  CHECK(varnel_init("", kTools, NULL) == -1);
  CHECK(varnel_load(NULL, 100) == -1);
  CHECK(varnel_load("0123456789a", 11) == -1);

  long size = 0;
  unsigned char* image = read_file(argv[1], &size);
  CHECK(image != NULL);
  if (image == NULL) return 1;
  CHECK(varnel_load(image, (uint64_t)size) == 0);
  free(image); /* the engine keeps its own copy */

  memset(out, 'x', sizeof out);
  CHECK(varnel_complete("hi", 8, out, sizeof out) == -1); /* loaded, not set up */
  const int32_t prefix = varnel_init(kFacts, kTools, NULL);
  CHECK(prefix > 1);

  memset(out, 'x', sizeof out);
  int32_t decoded = varnel_complete("turn the light on", 12, out, sizeof out);
  CHECK(decoded >= 0 && decoded <= 12);
  CHECK(is_result(out, sizeof out));
  CHECK(strstr(out, "\"function_calls\":") != NULL);

  /* A second turn, a reset, and a turn after it. */
  CHECK(varnel_complete("and off again", 12, out, sizeof out) >= 0 && is_result(out, sizeof out));
  varnel_reset();
  varnel_reset();
  memset(out, 'x', sizeof out);
  CHECK(varnel_complete("turn the light off", 12, out, sizeof out) >= 0 && is_result(out, sizeof out));

  /* A too-short buffer holds the start of the result and its NUL. */
  memset(out, 'x', sizeof out);
  CHECK(varnel_complete("lights on", 4, out, 6) >= 0);
  CHECK(out[0] == '{' && strnlen(out, 6) == 5 && out[6] == 'x');

  /* The same set-up again reuses the prefix and gives the same count. */
  CHECK(varnel_init(kFacts, kTools, NULL) == prefix);

  if (failures == 0) puts("ok");
  return failures != 0;
}
