// The run-time binding of OpenSSL: loading libcrypto and libssl, filling the function table
// from the one list in tls_loader.h, and the process-wide use count with the lock array that
// the OpenSSL 1.0 interface needs.
#include "tls_loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

void *tls_functions[TLS_FN_COUNT];

namespace {

enum tls_library { LIBCRYPTO, LIBSSL };
enum tls_need { REQUIRED, OPTIONAL };

// The list as data: which library a row belongs to and the names it is looked up by.
struct tls_row {
    tls_library lib;
    tls_need need;
    const char *name;
    const char *modern; // the name in the 1.1+ binding; nullptr: not needed there
};

const tls_row tls_rows[TLS_FN_COUNT] = {
#define TAVRIN_TLS_ROW(lib, need, id, name, modern, type) {lib, need, name, modern},
    TAVRIN_TLS_FUNCTIONS(TAVRIN_TLS_ROW)
#undef TAVRIN_TLS_ROW
};

const int CRYPTO_LOCK = 1;
const uint64_t INIT_LOAD_STRINGS = 0x00200000 | 0x00000002; // SSL and crypto error strings

// Process-wide TLS state. The libraries are loaded by hs_start in the caller's thread and
// never unloaded; `tls_ready` publishes the finished libssl table to client threads.
void *crypto_lib;
void *ssl_lib;
int crypto_modern; // libcrypto is bound through the 1.1+ names
int ssl_modern;    // libssl likewise
int tls_ready;     // atomic: the libssl rows are complete

// The number of server contexts using TLS, and the lock array of the 1.0 interface. The count
// is changed atomically; the mutex below orders the creation and teardown of the lock array
// and the list of contexts that hold a use, so uses are given back exactly once.
int tls_users;
pthread_mutex_t tls_state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t *ssl_mutexes;
int num_ssl_mutexes;
hs_context **tls_holders;
size_t num_tls_holders;
size_t cap_tls_holders;

// Versioned names of the runtime libraries, tried when the unversioned development link is
// absent. Each list starts with the name reported when none loads.
const char *const crypto_files[] = {"libcrypto.so",
                                    "libcrypto.so.3",
                                    "libcrypto.so.1.1",
                                    "libcrypto.so.1.0.2",
                                    "libcrypto.so.1.0.0",
                                    "libcrypto.so.10",
                                    nullptr};
const char *const ssl_files[] = {
    "libssl.so",       "libssl.so.3",  "libssl.so.1.1", "libssl.so.1.0.2",
    "libssl.so.1.0.0", "libssl.so.10", nullptr};

void ssl_locking_callback(int mode, int mutex_num, const char *file, int line) {
    (void)file;
    (void)line;
    if (mutex_num < 0 || mutex_num >= num_ssl_mutexes || ssl_mutexes == nullptr)
        return;
    if (mode & CRYPTO_LOCK)
        pthread_mutex_lock(&ssl_mutexes[mutex_num]);
    else
        pthread_mutex_unlock(&ssl_mutexes[mutex_num]);
}

unsigned long ssl_id_callback(void) { return (unsigned long)pthread_self(); }

// Resolves the required rows of lib into ptrs[], through the 1.0 names or (modern) the 1.1+
// names; a row without a name in that binding stays NULL. Returns the first name that does not
// resolve, or NULL when all did.
const char *resolve_all(void *lib, tls_library which, bool modern, void **ptrs) {
    for (int i = 0; i < TLS_FN_COUNT; i++) {
        if (tls_rows[i].lib != which || tls_rows[i].need != REQUIRED)
            continue;
        const char *name = modern ? tls_rows[i].modern : tls_rows[i].name;
        ptrs[i] = nullptr;
        if (name == nullptr)
            continue;
        ptrs[i] = dlsym(lib, name);
        if (ptrs[i] == nullptr)
            return name;
    }
    return nullptr;
}

// Opens the library under the first of its file names that loads, resolves its required rows
// through the 1.0 names, else through the 1.1+ names, then looks up its optional rows (those
// missing stay NULL). Returns the handle, or NULL after a message. *modern tells which binding
// resolved.
void *load_dll(hs_context *ctx, const char *const *files, tls_library which, int *modern) {
    void *lib = nullptr;
    const char *file = files[0];
    for (int i = 0; files[i] != nullptr && lib == nullptr; i++) {
        lib = dlopen(files[i], RTLD_LAZY);
        if (lib != nullptr)
            file = files[i];
    }
    if (lib == nullptr) {
        hs_cry(fc(ctx), "%s: cannot load %s", "load_dll", files[0]);
        return nullptr;
    }

    void *ptrs[TLS_FN_COUNT] = {};
    const char *missing = resolve_all(lib, which, false, ptrs);
    *modern = 0;
    if (missing != nullptr && resolve_all(lib, which, true, ptrs) == nullptr) {
        *modern = 1;
        missing = nullptr;
    }
    if (missing != nullptr) {
        hs_cry(fc(ctx), "%s: %s: cannot find %s", "load_dll", file, missing);
        dlclose(lib);
        return nullptr;
    }
    for (int i = 0; i < TLS_FN_COUNT; i++) {
        if (tls_rows[i].lib != which)
            continue;
        tls_functions[i] = tls_rows[i].need == REQUIRED ? ptrs[i] : dlsym(lib, tls_rows[i].name);
    }
    return lib;
}

// Records that ctx holds one use of the shared state. Called with tls_state_mutex held.
int add_holder(hs_context *ctx) {
    if (num_tls_holders == cap_tls_holders) {
        size_t cap = cap_tls_holders ? cap_tls_holders * 2 : 8;
        hs_context **p = (hs_context **)realloc(tls_holders, cap * sizeof(hs_context *));
        if (p == nullptr)
            return 0;
        tls_holders = p;
        cap_tls_holders = cap;
    }
    tls_holders[num_tls_holders++] = ctx;
    return 1;
}

// Removes one record of ctx; 0 when ctx held no use. Called with tls_state_mutex held.
int remove_holder(hs_context *ctx) {
    for (size_t i = 0; i < num_tls_holders; i++) {
        if (tls_holders[i] == ctx) {
            tls_holders[i] = tls_holders[--num_tls_holders];
            return 1;
        }
    }
    return 0;
}

// Drops the lock array of the 1.0 interface. Called with tls_state_mutex held.
void destroy_lock_array(void) {
    if (ssl_mutexes == nullptr)
        return;
    tls_fn_set_locking_callback()(nullptr);
    for (int i = 0; i < num_ssl_mutexes; i++)
        pthread_mutex_destroy(&ssl_mutexes[i]);
    free(ssl_mutexes);
    ssl_mutexes = nullptr;
    num_ssl_mutexes = 0;
    tls_fn_set_locking_callback()(nullptr);
    tls_fn_set_id_callback()(nullptr);
}

// Takes one use of the shared state for ctx; the first user makes the lock array of the 1.0
// interface. 0 after a message (the use is not kept).
int take_use(hs_context *ctx) {
    int ok = 1;
    pthread_mutex_lock(&tls_state_mutex);
    if (!add_holder(ctx)) {
        pthread_mutex_unlock(&tls_state_mutex);
        hs_cry(fc(ctx), "%s: cannot allocate mutexes: %s", "initialize_ssl", strerror(ENOMEM));
        return 0;
    }
    int users = __atomic_add_fetch(&tls_users, 1, __ATOMIC_ACQ_REL);
    if (users == 1 && !crypto_modern && ssl_mutexes == nullptr) {
        int n = tls_fn_num_locks()();
        pthread_mutex_t *locks = nullptr;
        if (n > 0)
            locks = (pthread_mutex_t *)malloc((size_t)n * sizeof(pthread_mutex_t));
        if (n < 0 || (n > 0 && locks == nullptr)) {
            ok = 0;
        } else {
            int made = 0;
            while (made < n && pthread_mutex_init(&locks[made], nullptr) == 0)
                made++;
            if (made < n) {
                for (int i = 0; i < made; i++)
                    pthread_mutex_destroy(&locks[i]);
                free(locks);
                ok = 0;
            } else {
                ssl_mutexes = locks;
                num_ssl_mutexes = n;
                tls_fn_set_locking_callback()(&ssl_locking_callback);
                tls_fn_set_id_callback()(&ssl_id_callback);
            }
        }
        if (!ok) {
            remove_holder(ctx);
            __atomic_sub_fetch(&tls_users, 1, __ATOMIC_ACQ_REL);
        }
    }
    pthread_mutex_unlock(&tls_state_mutex);
    if (!ok)
        hs_cry(fc(ctx), "%s: cannot allocate mutexes: %s", "initialize_ssl", ssl_error());
    return ok;
}

void library_init(void) {
    void *init = tls_fn_library_init();
    void *load_strings = tls_fn_load_error_strings();
    if (ssl_modern) {
        reinterpret_cast<init_ssl_fn>(init)(0, nullptr);
        reinterpret_cast<init_ssl_fn>(load_strings)(INIT_LOAD_STRINGS, nullptr);
    } else {
        reinterpret_cast<library_init_fn>(init)();
        reinterpret_cast<library_init_fn>(load_strings)();
    }
}

} // namespace

int tls_crypto_loaded(void) { return crypto_lib != nullptr; }

int tls_ssl_modern(void) { return ssl_modern; }

int tls_loaded(void) { return __atomic_load_n(&tls_ready, __ATOMIC_ACQUIRE); }

int tls_bind(hs_context *ctx) {
    if (crypto_lib == nullptr) {
        crypto_lib = load_dll(ctx, crypto_files, LIBCRYPTO, &crypto_modern);
        if (crypto_lib == nullptr)
            return 0;
    }
    if (!take_use(ctx))
        return 0;

    if (ssl_lib == nullptr) {
        ssl_lib = load_dll(ctx, ssl_files, LIBSSL, &ssl_modern);
        if (ssl_lib == nullptr) {
            tls_give_back_use(ctx);
            return 0;
        }
        __atomic_store_n(&tls_ready, 1, __ATOMIC_RELEASE);
    }
    library_init();
    return 1;
}

void tls_give_back_use(hs_context *ctx) {
    pthread_mutex_lock(&tls_state_mutex);
    if (remove_holder(ctx)) {
        int users = __atomic_sub_fetch(&tls_users, 1, __ATOMIC_ACQ_REL);
        if (users == 0) {
            destroy_lock_array();
            free(tls_holders);
            tls_holders = nullptr;
            num_tls_holders = cap_tls_holders = 0;
        }
    }
    pthread_mutex_unlock(&tls_state_mutex);
}

} // namespace tavrin
