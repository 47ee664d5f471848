// TLS through OpenSSL libraries loaded at run time: the function tables, the process-wide TLS
// state shared by the server contexts, the server TLS context and the per-connection calls.
#include "engine.h"

#include "../text/text.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

// One row of a function table: the name looked up and the address it resolved to.
struct ssl_func {
    const char *name;
    void *ptr;
};

// Functions of libcrypto, in the order of the OpenSSL 1.0 interface.
// clang-format off
struct ssl_func crypto_sw[] = {
    {"CRYPTO_num_locks", NULL},
    {"CRYPTO_set_locking_callback", NULL},
    {"CRYPTO_set_id_callback", NULL},
    {"ERR_get_error", NULL},
    {"ERR_error_string", NULL},
    {NULL, NULL},
};
// clang-format on

// Functions of libssl, in the order of the OpenSSL 1.0 interface.
struct ssl_func ssl_sw[] = {
    {"SSL_free", NULL},
    {"SSL_accept", NULL},
    {"SSL_connect", NULL},
    {"SSL_read", NULL},
    {"SSL_write", NULL},
    {"SSL_get_error", NULL},
    {"SSL_set_fd", NULL},
    {"SSL_new", NULL},
    {"SSL_CTX_new", NULL},
    {"SSLv23_server_method", NULL},
    {"SSL_library_init", NULL},
    {"SSL_CTX_use_PrivateKey_file", NULL},
    {"SSL_CTX_use_certificate_file", NULL},
    {"SSL_CTX_set_default_passwd_cb", NULL},
    {"SSL_CTX_free", NULL},
    {"SSL_load_error_strings", NULL},
    {"SSL_CTX_use_certificate_chain_file", NULL},
    {"SSLv23_client_method", NULL},
    {"SSL_pending", NULL},
    {"SSL_CTX_set_verify", NULL},
    {"SSL_shutdown", NULL},
    {NULL, NULL},
};

namespace {

// Row numbers of the tables above.
enum {
    C_NUM_LOCKS,
    C_SET_LOCKING_CALLBACK,
    C_SET_ID_CALLBACK,
    C_ERR_GET_ERROR,
    C_ERR_ERROR_STRING,
    C_NUM_FUNCS
};
enum {
    S_FREE,
    S_ACCEPT,
    S_CONNECT,
    S_READ,
    S_WRITE,
    S_GET_ERROR,
    S_SET_FD,
    S_NEW,
    S_CTX_NEW,
    S_SERVER_METHOD,
    S_LIBRARY_INIT,
    S_CTX_USE_PRIVATEKEY_FILE,
    S_CTX_USE_CERTIFICATE_FILE,
    S_CTX_SET_DEFAULT_PASSWD_CB,
    S_CTX_FREE,
    S_LOAD_ERROR_STRINGS,
    S_CTX_USE_CERTIFICATE_CHAIN_FILE,
    S_CLIENT_METHOD,
    S_PENDING,
    S_CTX_SET_VERIFY,
    S_SHUTDOWN,
    S_NUM_FUNCS
};

// OpenSSL 1.1 and later turned some of the 1.0 names into macros. The second binding looks up
// these names instead, row for row; NULL marks a row that binding does not need (the locking
// callbacks: those libraries lock by themselves).
const char *const crypto_names_modern[C_NUM_FUNCS] = {
    NULL, NULL, NULL, "ERR_get_error", "ERR_error_string",
};
const char *const ssl_names_modern[S_NUM_FUNCS] = {
    "SSL_free",
    "SSL_accept",
    "SSL_connect",
    "SSL_read",
    "SSL_write",
    "SSL_get_error",
    "SSL_set_fd",
    "SSL_new",
    "SSL_CTX_new",
    "TLS_server_method",
    "OPENSSL_init_ssl",
    "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_use_certificate_file",
    "SSL_CTX_set_default_passwd_cb",
    "SSL_CTX_free",
    "OPENSSL_init_ssl",
    "SSL_CTX_use_certificate_chain_file",
    "TLS_client_method",
    "SSL_pending",
    "SSL_CTX_set_verify",
    "SSL_shutdown",
};

// Functions only the verifying client needs; a library without them still serves.
struct ssl_func crypto_optional[] = {
    {"ERR_clear_error", NULL},
    {"X509_verify_cert_error_string", NULL},
    {NULL, NULL},
};
enum { OPT_ERR_CLEAR_ERROR, OPT_VERIFY_ERROR_STRING };
struct ssl_func ssl_optional[] = {
    {"SSL_ctrl", NULL},
    {"SSL_set1_host", NULL},
    {"SSL_CTX_load_verify_locations", NULL},
    {"SSL_CTX_set_default_verify_paths", NULL},
    {"SSL_get_verify_result", NULL},
    {NULL, NULL},
};
enum {
    OPT_CTRL,
    OPT_SET1_HOST,
    OPT_CTX_LOAD_VERIFY_LOCATIONS,
    OPT_CTX_SET_DEFAULT_VERIFY_PATHS,
    OPT_GET_VERIFY_RESULT
};

// The OpenSSL prototypes called here. SSL_METHOD is as opaque as SSL and SSL_CTX.
struct ssl_method_st;
typedef struct ssl_method_st SSL_METHOD;
typedef int (*num_locks_fn)(void);
typedef void (*locking_cb)(int, int, const char *, int);
typedef void (*set_locking_callback_fn)(locking_cb);
typedef unsigned long (*id_cb)(void);
typedef void (*set_id_callback_fn)(id_cb);
typedef unsigned long (*err_get_error_fn)(void);
typedef char *(*err_error_string_fn)(unsigned long, char *);
typedef void (*err_clear_error_fn)(void);
typedef const char *(*verify_error_string_fn)(long);
typedef void (*ssl_free_fn)(SSL *);
typedef int (*ssl_io_fn)(SSL *);
typedef int (*ssl_read_fn)(SSL *, void *, int);
typedef int (*ssl_write_fn)(SSL *, const void *, int);
typedef int (*ssl_set_fd_fn)(SSL *, int);
typedef SSL *(*ssl_new_fn)(SSL_CTX *);
typedef SSL_CTX *(*ctx_new_fn)(const SSL_METHOD *);
typedef const SSL_METHOD *(*method_fn)(void);
typedef int (*library_init_fn)(void);
typedef void (*load_error_strings_fn)(void);
typedef int (*init_ssl_fn)(uint64_t, const void *);
typedef int (*ctx_use_file_fn)(SSL_CTX *, const char *, int);
typedef int (*ctx_use_chain_fn)(SSL_CTX *, const char *);
typedef void (*ctx_free_fn)(SSL_CTX *);
typedef void (*ctx_set_verify_fn)(SSL_CTX *, int, int (*)(int, void *));
typedef long (*ssl_ctrl_fn)(SSL *, int, long, void *);
typedef int (*set1_host_fn)(SSL *, const char *);
typedef int (*load_verify_fn)(SSL_CTX *, const char *, const char *);
typedef int (*default_verify_fn)(SSL_CTX *);
typedef long (*verify_result_fn)(const SSL *);

// Constants of the OpenSSL interface.
const int PEM_FILE_TYPE = 1;                                // SSL_FILETYPE_PEM
const int VERIFY_NONE = 0;                                  // SSL_VERIFY_NONE
const int VERIFY_PEER = 1;                                  // SSL_VERIFY_PEER
const int CTRL_SET_TLSEXT_HOSTNAME = 55;                    // SSL_CTRL_SET_TLSEXT_HOSTNAME
const long NAME_TYPE_HOST_NAME = 0;                         // TLSEXT_NAMETYPE_host_name
const uint64_t INIT_LOAD_STRINGS = 0x00200000 | 0x00000002; // SSL and crypto error strings
const int CRYPTO_LOCK = 1;

// Calls through a table row, typed.
template <typename F> F fn(const struct ssl_func *table, int row) {
    return reinterpret_cast<F>(table[row].ptr);
}

// Process-wide TLS state. The libraries are loaded by hs_start in the caller's thread and
// never unloaded; `tls_ready` publishes the finished libssl table to client threads.
void *crypto_lib;
void *ssl_lib;
int crypto_modern; // libcrypto is bound through the 1.1+ names
int ssl_modern;    // libssl likewise
int tls_ready;     // atomic: ssl_sw is complete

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
                                    NULL};
const char *const ssl_files[] = {
    "libssl.so",    "libssl.so.3", "libssl.so.1.1", "libssl.so.1.0.2", "libssl.so.1.0.0",
    "libssl.so.10", NULL};

void ssl_locking_callback(int mode, int mutex_num, const char *file, int line) {
    (void)file;
    (void)line;
    if (mutex_num < 0 || mutex_num >= num_ssl_mutexes || ssl_mutexes == NULL)
        return;
    if (mode & CRYPTO_LOCK)
        pthread_mutex_lock(&ssl_mutexes[mutex_num]);
    else
        pthread_mutex_unlock(&ssl_mutexes[mutex_num]);
}

unsigned long ssl_id_callback(void) { return (unsigned long)pthread_self(); }

// Resolves every name of names[] (n rows) into ptrs[]; a NULL name stays NULL. Returns the
// first name that does not resolve, or NULL when all did.
const char *resolve_all(void *lib, const char *const *names, void **ptrs, int n) {
    for (int i = 0; i < n; i++) {
        ptrs[i] = NULL;
        if (names[i] == NULL)
            continue;
        ptrs[i] = dlsym(lib, names[i]);
        if (ptrs[i] == NULL)
            return names[i];
    }
    return NULL;
}

// Opens the library under the first of its file names that loads, resolves its table through
// the 1.0 names, else through the 1.1+ names, and fills the table's rows. Returns the handle,
// or NULL after a message. *modern tells which binding resolved.
void *load_dll(hs_context *ctx, const char *const *files, struct ssl_func *table,
               const char *const *modern_names, int *modern) {
    void *lib = NULL;
    const char *file = files[0];
    for (int i = 0; files[i] != NULL && lib == NULL; i++) {
        lib = dlopen(files[i], RTLD_LAZY);
        if (lib != NULL)
            file = files[i];
    }
    if (lib == NULL) {
        hs_cry(fc(ctx), "%s: cannot load %s", "load_dll", files[0]);
        return NULL;
    }

    int n = 0;
    while (table[n].name != NULL)
        n++;
    const int max_rows = 32; // more than any table holds
    const char *names[max_rows];
    void *ptrs[max_rows];
    if (n > max_rows)
        n = max_rows;
    for (int i = 0; i < n; i++)
        names[i] = table[i].name;

    const char *missing = resolve_all(lib, names, ptrs, n);
    *modern = 0;
    if (missing != NULL && modern_names != NULL &&
        resolve_all(lib, modern_names, ptrs, n) == NULL) {
        *modern = 1;
        missing = NULL;
    }
    if (missing != NULL) {
        hs_cry(fc(ctx), "%s: %s: cannot find %s", "load_dll", file, missing);
        dlclose(lib);
        return NULL;
    }
    for (int i = 0; i < n; i++)
        table[i].ptr = ptrs[i];
    return lib;
}

// Looks up the optional names; those missing stay NULL.
void load_optional(void *lib, struct ssl_func *table) {
    for (int i = 0; table[i].name != NULL; i++)
        table[i].ptr = dlsym(lib, table[i].name);
}

void clear_errors(void) {
    if (crypto_lib != NULL && crypto_optional[OPT_ERR_CLEAR_ERROR].ptr != NULL)
        fn<err_clear_error_fn>(crypto_optional, OPT_ERR_CLEAR_ERROR)();
}

// OpenSSL writes to its socket with plain write(), which raises SIGPIPE when the peer has gone.
// A call that may write runs with SIGPIPE blocked; a SIGPIPE it raised is taken back before
// the mask is restored, so the process never dies of a closed peer. Once a server has set
// SIGPIPE to be ignored for the process, nothing needs guarding and the system calls are saved.
struct sigpipe_guard {
    sigset_t old_mask;
    int was_pending;
    int active;
    sigpipe_guard() : was_pending(0), active(0) {
        if (sigpipe_is_ignored())
            return;
        sigset_t pipe_set, pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigemptyset(&pending);
        if (sigpending(&pending) == 0)
            was_pending = sigismember(&pending, SIGPIPE);
        active = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask) == 0;
    }
    ~sigpipe_guard() {
        if (!active)
            return;
        sigset_t pipe_set, pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigemptyset(&pending);
        if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            struct timespec zero = {0, 0};
            int saved = errno;
            sigtimedwait(&pipe_set, NULL, &zero);
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    }
};

// Records that ctx holds one use of the shared state. Called with tls_state_mutex held.
int add_holder(hs_context *ctx) {
    if (num_tls_holders == cap_tls_holders) {
        size_t cap = cap_tls_holders ? cap_tls_holders * 2 : 8;
        hs_context **p = (hs_context **)realloc(tls_holders, cap * sizeof(*p));
        if (p == NULL)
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
    if (ssl_mutexes == NULL)
        return;
    fn<set_locking_callback_fn>(crypto_sw, C_SET_LOCKING_CALLBACK)(NULL);
    for (int i = 0; i < num_ssl_mutexes; i++)
        pthread_mutex_destroy(&ssl_mutexes[i]);
    free(ssl_mutexes);
    ssl_mutexes = NULL;
    num_ssl_mutexes = 0;
    fn<set_locking_callback_fn>(crypto_sw, C_SET_LOCKING_CALLBACK)(NULL);
    fn<set_id_callback_fn>(crypto_sw, C_SET_ID_CALLBACK)(NULL);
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
    if (users == 1 && !crypto_modern && ssl_mutexes == NULL) {
        int n = fn<num_locks_fn>(crypto_sw, C_NUM_LOCKS)();
        pthread_mutex_t *locks = NULL;
        if (n > 0)
            locks = (pthread_mutex_t *)malloc((size_t)n * sizeof(pthread_mutex_t));
        if (n < 0 || (n > 0 && locks == NULL)) {
            ok = 0;
        } else {
            int made = 0;
            while (made < n && pthread_mutex_init(&locks[made], NULL) == 0)
                made++;
            if (made < n) {
                for (int i = 0; i < made; i++)
                    pthread_mutex_destroy(&locks[i]);
                free(locks);
                ok = 0;
            } else {
                ssl_mutexes = locks;
                num_ssl_mutexes = n;
                fn<set_locking_callback_fn>(crypto_sw,
                                            C_SET_LOCKING_CALLBACK)(&ssl_locking_callback);
                fn<set_id_callback_fn>(crypto_sw, C_SET_ID_CALLBACK)(&ssl_id_callback);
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

// Gives back ctx's use, if it holds one; the last user tears the lock array down.
void give_back_use(hs_context *ctx) {
    pthread_mutex_lock(&tls_state_mutex);
    if (remove_holder(ctx)) {
        int users = __atomic_sub_fetch(&tls_users, 1, __ATOMIC_ACQ_REL);
        if (users == 0) {
            destroy_lock_array();
            free(tls_holders);
            tls_holders = NULL;
            num_tls_holders = cap_tls_holders = 0;
        }
    }
    pthread_mutex_unlock(&tls_state_mutex);
}

void library_init(void) {
    if (ssl_modern) {
        fn<init_ssl_fn>(ssl_sw, S_LIBRARY_INIT)(0, NULL);
        fn<init_ssl_fn>(ssl_sw, S_LOAD_ERROR_STRINGS)(INIT_LOAD_STRINGS, NULL);
    } else {
        fn<library_init_fn>(ssl_sw, S_LIBRARY_INIT)();
        fn<load_error_strings_fn>(ssl_sw, S_LOAD_ERROR_STRINGS)();
    }
}

int is_ip_literal(const char *host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Frees what tls_connect made on a failure.
void drop_client_tls(hs_connection *conn) {
    if (conn->ssl != NULL)
        fn<ssl_free_fn>(ssl_sw, S_FREE)(conn->ssl);
    conn->ssl = NULL;
    if (conn->client_tls_ctx != NULL)
        fn<ctx_free_fn>(ssl_sw, S_CTX_FREE)(conn->client_tls_ctx);
    conn->client_tls_ctx = NULL;
}

} // namespace

const char *ssl_error(void) {
    // ERR_error_string writes at most 256 bytes; a buffer per thread keeps reports apart.
    static thread_local char text[256];
    if (crypto_lib == NULL)
        return "";
    unsigned long err = fn<err_get_error_fn>(crypto_sw, C_ERR_GET_ERROR)();
    if (err == 0)
        return "";
    text[0] = '\0';
    fn<err_error_string_fn>(crypto_sw, C_ERR_ERROR_STRING)(err, text);
    text[sizeof(text) - 1] = '\0';
    return text;
}

int tls_loaded(void) { return __atomic_load_n(&tls_ready, __ATOMIC_ACQUIRE); }

int initialize_ssl(hs_context *ctx) {
    if (crypto_lib == NULL) {
        crypto_lib = load_dll(ctx, crypto_files, crypto_sw, crypto_names_modern, &crypto_modern);
        if (crypto_lib == NULL)
            return 0;
        load_optional(crypto_lib, crypto_optional);
    }
    if (!take_use(ctx))
        return 0;

    if (ssl_lib == NULL) {
        ssl_lib = load_dll(ctx, ssl_files, ssl_sw, ssl_names_modern, &ssl_modern);
        if (ssl_lib == NULL) {
            give_back_use(ctx);
            return 0;
        }
        load_optional(ssl_lib, ssl_optional);
        __atomic_store_n(&tls_ready, 1, __ATOMIC_RELEASE);
    }

    library_init();
    const SSL_METHOD *method = fn<method_fn>(ssl_sw, S_SERVER_METHOD)();
    ctx->tls_ctx = method ? fn<ctx_new_fn>(ssl_sw, S_CTX_NEW)(method) : NULL;
    if (ctx->tls_ctx == NULL) {
        hs_cry(fc(ctx), "SSL_CTX_new (server) error: %s", ssl_error());
        give_back_use(ctx);
        return 0;
    }
    return 1;
}

int set_ssl_option(hs_context *ctx) {
    const char *pem = ctx->config[SSL_CERTIFICATE];
    // An empty value is a value too: loading it fails the start instead of serving TLS
    // without a certificate.
    int has_pem = pem != NULL;
    if (ctx->tls_ctx == NULL)
        return 0;

    if (ctx->callbacks.init_ssl != NULL) {
        int rc = ctx->callbacks.init_ssl(ctx->tls_ctx, ctx->user_data);
        if (rc < 0) {
            hs_cry(fc(ctx), "SSL callback returned error: %i", rc);
            return 0;
        }
        if (rc > 0) {
            // The application set the context up; only the chain comes from the file.
            if (has_pem)
                fn<ctx_use_chain_fn>(ssl_sw, S_CTX_USE_CERTIFICATE_CHAIN_FILE)(ctx->tls_ctx, pem);
            clear_errors();
            return 1;
        }
    }

    if (has_pem) {
        if (fn<ctx_use_file_fn>(ssl_sw, S_CTX_USE_CERTIFICATE_FILE)(ctx->tls_ctx, pem,
                                                                    PEM_FILE_TYPE) != 1 ||
            fn<ctx_use_file_fn>(ssl_sw, S_CTX_USE_PRIVATEKEY_FILE)(ctx->tls_ctx, pem,
                                                                   PEM_FILE_TYPE) != 1) {
            hs_cry(fc(ctx), "%s: cannot open %s: %s", "set_ssl_option", pem, ssl_error());
            clear_errors();
            return 0;
        }
        fn<ctx_use_chain_fn>(ssl_sw, S_CTX_USE_CERTIFICATE_CHAIN_FILE)(ctx->tls_ctx, pem);
        clear_errors();
    }
    return 1;
}

void uninitialize_ssl(hs_context *ctx) {
    if (ctx != NULL)
        give_back_use(ctx);
}

void tls_ctx_free(SSL_CTX *tls_ctx) {
    if (tls_ctx != NULL && tls_loaded())
        fn<ctx_free_fn>(ssl_sw, S_CTX_FREE)(tls_ctx);
}

int tls_accept(hs_connection *conn) {
    if (!tls_loaded() || conn->ctx == NULL || conn->ctx->tls_ctx == NULL)
        return 0;
    clear_errors();
    SSL *ssl = fn<ssl_new_fn>(ssl_sw, S_NEW)(conn->ctx->tls_ctx);
    if (ssl == NULL)
        return 0;
    int ok = fn<ssl_set_fd_fn>(ssl_sw, S_SET_FD)(ssl, conn->conn_socket.sock) == 1;
    if (ok) {
        sigpipe_guard guard;
        ok = fn<ssl_io_fn>(ssl_sw, S_ACCEPT)(ssl) == 1;
    }
    if (!ok) {
        fn<ssl_free_fn>(ssl_sw, S_FREE)(ssl);
        clear_errors();
        return 0;
    }
    conn->ssl = ssl;
    return 1;
}

int tls_connect(hs_connection *conn, const char *host, int verify, const char *ca_file, char *ebuf,
                size_t ebuf_len) {
    if (!tls_loaded()) {
        put_message(ebuf, ebuf_len, "%s", "SSL is not initialized");
        return 0;
    }
    clear_errors();
    if (verify && (!ssl_modern || ssl_optional[OPT_SET1_HOST].ptr == NULL ||
                   ssl_optional[OPT_CTX_LOAD_VERIFY_LOCATIONS].ptr == NULL ||
                   ssl_optional[OPT_CTX_SET_DEFAULT_VERIFY_PATHS].ptr == NULL ||
                   ssl_optional[OPT_GET_VERIFY_RESULT].ptr == NULL)) {
        put_message(ebuf, ebuf_len, "%s",
                    "Certificate checking needs OpenSSL 1.1 or later (host name check)");
        return 0;
    }

    const SSL_METHOD *method = fn<method_fn>(ssl_sw, S_CLIENT_METHOD)();
    conn->client_tls_ctx = method ? fn<ctx_new_fn>(ssl_sw, S_CTX_NEW)(method) : NULL;
    if (conn->client_tls_ctx == NULL) {
        put_message(ebuf, ebuf_len, "%s", "SSL_CTX_new error");
        return 0;
    }
    fn<ctx_set_verify_fn>(ssl_sw, S_CTX_SET_VERIFY)(conn->client_tls_ctx,
                                                    verify ? VERIFY_PEER : VERIFY_NONE, NULL);
    if (verify) {
        int loaded = ca_file != NULL
                         ? fn<load_verify_fn>(ssl_optional, OPT_CTX_LOAD_VERIFY_LOCATIONS)(
                               conn->client_tls_ctx, ca_file, NULL)
                         : fn<default_verify_fn>(ssl_optional, OPT_CTX_SET_DEFAULT_VERIFY_PATHS)(
                               conn->client_tls_ctx);
        if (loaded != 1) {
            put_message(ebuf, ebuf_len, "Cannot load trusted certificates from %s: %s",
                        ca_file ? ca_file : "the system store", ssl_error());
            drop_client_tls(conn);
            return 0;
        }
    }

    conn->ssl = fn<ssl_new_fn>(ssl_sw, S_NEW)(conn->client_tls_ctx);
    if (conn->ssl == NULL) {
        put_message(ebuf, ebuf_len, "SSL_new error: %s", ssl_error());
        drop_client_tls(conn);
        return 0;
    }
    if (fn<ssl_set_fd_fn>(ssl_sw, S_SET_FD)(conn->ssl, conn->conn_socket.sock) != 1) {
        put_message(ebuf, ebuf_len, "SSL_set_fd error: %s", ssl_error());
        drop_client_tls(conn);
        return 0;
    }
    // Server Name Indication carries host names only, never address literals (RFC 6066, 3).
    if (host != NULL && host[0] != '\0' && !is_ip_literal(host) && ssl_optional[OPT_CTRL].ptr)
        fn<ssl_ctrl_fn>(ssl_optional, OPT_CTRL)(conn->ssl, CTRL_SET_TLSEXT_HOSTNAME,
                                                NAME_TYPE_HOST_NAME, (void *)host);
    if (verify && fn<set1_host_fn>(ssl_optional, OPT_SET1_HOST)(conn->ssl, host) != 1) {
        put_message(ebuf, ebuf_len, "Cannot check the host name %s: %s", host, ssl_error());
        drop_client_tls(conn);
        return 0;
    }

    int rc;
    {
        sigpipe_guard guard;
        rc = fn<ssl_io_fn>(ssl_sw, S_CONNECT)(conn->ssl);
    }
    if (!verify) {
        // Without checking, a failed handshake shows up as a failing read or write later.
        clear_errors();
        return 1;
    }
    long result = fn<verify_result_fn>(ssl_optional, OPT_GET_VERIFY_RESULT)(conn->ssl);
    if (rc != 1 || result != 0) {
        const char *why = "";
        if (result != 0 && crypto_optional[OPT_VERIFY_ERROR_STRING].ptr != NULL)
            why = fn<verify_error_string_fn>(crypto_optional, OPT_VERIFY_ERROR_STRING)(result);
        if (result != 0)
            put_message(ebuf, ebuf_len, "Certificate of %s rejected: %s (%ld)", host,
                        why ? why : "", result);
        else
            put_message(ebuf, ebuf_len, "TLS handshake with %s failed: %s", host, ssl_error());
        drop_client_tls(conn);
        clear_errors();
        return 0;
    }
    return 1;
}

int tls_read(SSL *ssl, void *buf, int len) {
    sigpipe_guard guard; // a read may answer the peer (alerts, key updates)
    return fn<ssl_read_fn>(ssl_sw, S_READ)(ssl, buf, len);
}

int tls_write(SSL *ssl, const void *buf, int len) {
    sigpipe_guard guard;
    return fn<ssl_write_fn>(ssl_sw, S_WRITE)(ssl, buf, len);
}

void tls_close(SSL *ssl) {
    if (ssl == NULL)
        return;
    {
        sigpipe_guard guard;
        fn<ssl_io_fn>(ssl_sw, S_SHUTDOWN)(ssl);
    }
    fn<ssl_free_fn>(ssl_sw, S_FREE)(ssl);
}

} // namespace tavrin
