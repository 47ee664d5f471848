// The run-time binding of libnghttp2: the library is opened by file name and its functions are
// looked up from the one list in binding.h, so that a machine without it still serves HTTP/1.1.
#include "binding.h"

#include "../error_log.h"

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

namespace tavrin {

void *ng_functions[NG_FN_COUNT];

namespace {

enum ng_need { REQUIRED, OPTIONAL };

struct ng_row {
    ng_need need;
    const char *name;
};

const ng_row ng_rows[NG_FN_COUNT] = {
#define TAVRIN_NG_ROW(need, id, name, type) {need, name},
    TAVRIN_NG_FUNCTIONS(TAVRIN_NG_ROW)
#undef TAVRIN_NG_ROW
};

// The run-time library of Debian and most others first, then the development link.
const char *const ng_files[] = {"libnghttp2.so.14", "libnghttp2.so", nullptr};

pthread_mutex_t load_mutex = PTHREAD_MUTEX_INITIALIZER;
int load_tried; // guarded by load_mutex
int loaded;     // atomic once load_tried: the required rows are bound
char why[256];  // guarded by load_mutex: why the library is not there

void load_once(void) {
    void *lib = nullptr;
    const char *file = ng_files[0];
    for (int i = 0; ng_files[i] != nullptr && lib == nullptr; i++) {
        lib = dlopen(ng_files[i], RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr)
            file = ng_files[i];
    }
    if (lib == nullptr) {
        snprintf(why, sizeof(why), "%s: cannot load %s", "load_dll", ng_files[0]);
        return;
    }
    void *ptrs[NG_FN_COUNT] = {};
    for (int i = 0; i < NG_FN_COUNT; i++) {
        ptrs[i] = dlsym(lib, ng_rows[i].name);
        if (ptrs[i] == nullptr && ng_rows[i].need == REQUIRED) {
            snprintf(why, sizeof(why), "%s: %s: cannot find %s", "load_dll", file, ng_rows[i].name);
            dlclose(lib);
            return;
        }
    }
    memcpy(ng_functions, ptrs, sizeof(ptrs));
    __atomic_store_n(&loaded, 1, __ATOMIC_RELEASE);
}

} // namespace

int http2_load(hs_context *ctx) {
    pthread_mutex_lock(&load_mutex);
    if (!load_tried) {
        load_tried = 1;
        load_once();
    }
    int ok = __atomic_load_n(&loaded, __ATOMIC_ACQUIRE);
    char text[sizeof(why)];
    memcpy(text, why, sizeof(why));
    pthread_mutex_unlock(&load_mutex);
    // Once per server start: each server's log says why it offers only HTTP/1.1.
    if (!ok && ctx != nullptr)
        hs_cry(fc(ctx), "%s; HTTP/2 is not offered", text);
    return ok;
}

int http2_loaded(void) { return __atomic_load_n(&loaded, __ATOMIC_ACQUIRE); }

} // namespace tavrin
