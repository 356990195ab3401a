/* The shared library's own object. Compiled as C, it checks that the public
 * header is C; taking each exported function at the type the header gives
 * it pulls the four, and everything they need, out of the subsystem
 * libraries into the shared library. */
#include "varnel.h"

typedef int32_t (*VarnelLoad)(const void*, uint64_t);
typedef int32_t (*VarnelInit)(const char*, const char*, const char*);
typedef int32_t (*VarnelComplete)(const char*, int32_t, char*, uint64_t);
typedef void (*VarnelReset)(void);

__attribute__((used)) static const VarnelLoad load_entry = varnel_load;
__attribute__((used)) static const VarnelInit init_entry = varnel_init;
__attribute__((used)) static const VarnelComplete complete_entry = varnel_complete;
__attribute__((used)) static const VarnelReset reset_entry = varnel_reset;
