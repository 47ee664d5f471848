// The OpenSSL functions the library calls, bound at run time by tls_loader.cpp and called by
// tls.cpp. Private to those two files.
#pragma once

#include "engine.h"

#include <stdint.h>

namespace tavrin {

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
typedef int (*ssl_get_error_fn)(const SSL *, int);
typedef int (*ssl_pending_fn)(const SSL *);
typedef SSL *(*ssl_new_fn)(SSL_CTX *);
typedef SSL_CTX *(*ctx_new_fn)(const SSL_METHOD *);
typedef const SSL_METHOD *(*method_fn)(void);
// SSL_library_init and SSL_load_error_strings of 1.0; both are OPENSSL_init_ssl (init_ssl_fn)
// through the 1.1+ names.
typedef int (*library_init_fn)(void);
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
typedef long (*ctx_ctrl_fn)(SSL_CTX *, int, long, void *);
typedef uint64_t (*ctx_set_options_fn)(SSL_CTX *, uint64_t);
typedef int (*ctx_set_cipher_list_fn)(SSL_CTX *, const char *);
typedef int (*alpn_select_cb)(SSL *, const unsigned char **, unsigned char *, const unsigned char *,
                              unsigned int, void *);
typedef void (*ctx_set_alpn_select_cb_fn)(SSL_CTX *, alpn_select_cb, void *);
struct bio_st;
typedef struct bio_st BIO;
typedef long (*bio_callback_ex)(BIO *, int, const char *, size_t, int, long, int, size_t *);
typedef void (*bio_set_callback_ex_fn)(BIO *, bio_callback_ex);
typedef void (*bio_set_callback_arg_fn)(BIO *, char *);
typedef char *(*bio_get_callback_arg_fn)(const BIO *);
typedef BIO *(*ssl_get_rbio_fn)(const SSL *);
typedef int (*ssl_has_pending_fn)(const SSL *);
typedef int (*bio_test_flags_fn)(const BIO *, int);

// Every bound function, once: X(library, need, id, name, name in 1.1+, type).
// - library: LIBCRYPTO or LIBSSL;
// - need: REQUIRED rows must all resolve, through the 1.0 names or else all through the 1.1+
//   names (OpenSSL 1.1 turned some 1.0 names into macros); a 1.1+ name of nullptr marks a row
//   that binding does not need (the locking callbacks: those libraries lock by themselves).
//   OPTIONAL rows are looked up by their one name and may stay empty: the verifying client
//   needs some (a library without them still serves), the TLS version and cipher defaults
//   others (without them a TLS context is refused with a message), reading ahead and telling
//   a wait from a failure without the error queue the last (without them a server reads each
//   record in two reads, waits one shot at a time and clears the queue before each step).
// The rows of each library keep the order of the OpenSSL 1.0 interface.
// clang-format off
#define TAVRIN_TLS_FUNCTIONS(X)                                                                   \
    X(LIBCRYPTO, REQUIRED, num_locks, "CRYPTO_num_locks", nullptr, num_locks_fn)                      \
    X(LIBCRYPTO, REQUIRED, set_locking_callback, "CRYPTO_set_locking_callback", nullptr,              \
      set_locking_callback_fn)                                                                    \
    X(LIBCRYPTO, REQUIRED, set_id_callback, "CRYPTO_set_id_callback", nullptr, set_id_callback_fn)    \
    X(LIBCRYPTO, REQUIRED, err_get_error, "ERR_get_error", "ERR_get_error", err_get_error_fn)        \
    X(LIBCRYPTO, REQUIRED, err_error_string, "ERR_error_string", "ERR_error_string",                 \
      err_error_string_fn)                                                                        \
    X(LIBCRYPTO, OPTIONAL, err_clear_error, "ERR_clear_error", nullptr, err_clear_error_fn)          \
    X(LIBCRYPTO, OPTIONAL, verify_error_string, "X509_verify_cert_error_string", nullptr,            \
      verify_error_string_fn)                                                                     \
    X(LIBCRYPTO, OPTIONAL, bio_set_callback_ex, "BIO_set_callback_ex", nullptr,                      \
      bio_set_callback_ex_fn)                                                                     \
    X(LIBCRYPTO, OPTIONAL, bio_set_callback_arg, "BIO_set_callback_arg", nullptr,                    \
      bio_set_callback_arg_fn)                                                                    \
    X(LIBCRYPTO, OPTIONAL, bio_get_callback_arg, "BIO_get_callback_arg", nullptr,                    \
      bio_get_callback_arg_fn)                                                                    \
    X(LIBCRYPTO, OPTIONAL, bio_test_flags, "BIO_test_flags", nullptr, bio_test_flags_fn)             \
    X(LIBSSL, REQUIRED, ssl_free, "SSL_free", "SSL_free", ssl_free_fn)                               \
    X(LIBSSL, REQUIRED, ssl_accept, "SSL_accept", "SSL_accept", ssl_io_fn)                           \
    X(LIBSSL, REQUIRED, ssl_connect, "SSL_connect", "SSL_connect", ssl_io_fn)                        \
    X(LIBSSL, REQUIRED, ssl_read, "SSL_read", "SSL_read", ssl_read_fn)                               \
    X(LIBSSL, REQUIRED, ssl_write, "SSL_write", "SSL_write", ssl_write_fn)                           \
    X(LIBSSL, REQUIRED, ssl_get_error, "SSL_get_error", "SSL_get_error", ssl_get_error_fn)             \
    X(LIBSSL, REQUIRED, ssl_set_fd, "SSL_set_fd", "SSL_set_fd", ssl_set_fd_fn)                       \
    X(LIBSSL, REQUIRED, ssl_new, "SSL_new", "SSL_new", ssl_new_fn)                                   \
    X(LIBSSL, REQUIRED, ctx_new, "SSL_CTX_new", "SSL_CTX_new", ctx_new_fn)                           \
    X(LIBSSL, REQUIRED, server_method, "SSLv23_server_method", "TLS_server_method", method_fn)       \
    X(LIBSSL, REQUIRED, library_init, "SSL_library_init", "OPENSSL_init_ssl", void *)                \
    X(LIBSSL, REQUIRED, ctx_use_privatekey_file, "SSL_CTX_use_PrivateKey_file",                      \
      "SSL_CTX_use_PrivateKey_file", ctx_use_file_fn)                                             \
    X(LIBSSL, REQUIRED, ctx_use_certificate_file, "SSL_CTX_use_certificate_file",                    \
      "SSL_CTX_use_certificate_file", ctx_use_file_fn)                                            \
    X(LIBSSL, REQUIRED, ctx_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb",                  \
      "SSL_CTX_set_default_passwd_cb", void *)                                                    \
    X(LIBSSL, REQUIRED, ctx_free, "SSL_CTX_free", "SSL_CTX_free", ctx_free_fn)                       \
    X(LIBSSL, REQUIRED, load_error_strings, "SSL_load_error_strings", "OPENSSL_init_ssl", void *)    \
    X(LIBSSL, REQUIRED, ctx_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file",        \
      "SSL_CTX_use_certificate_chain_file", ctx_use_chain_fn)                                     \
    X(LIBSSL, REQUIRED, client_method, "SSLv23_client_method", "TLS_client_method", method_fn)       \
    X(LIBSSL, REQUIRED, ssl_pending, "SSL_pending", "SSL_pending", ssl_pending_fn)                   \
    X(LIBSSL, REQUIRED, ctx_set_verify, "SSL_CTX_set_verify", "SSL_CTX_set_verify",                  \
      ctx_set_verify_fn)                                                                          \
    X(LIBSSL, REQUIRED, ssl_shutdown, "SSL_shutdown", "SSL_shutdown", ssl_io_fn)                     \
    X(LIBSSL, OPTIONAL, ssl_ctrl, "SSL_ctrl", nullptr, ssl_ctrl_fn)                                  \
    X(LIBSSL, OPTIONAL, set1_host, "SSL_set1_host", nullptr, set1_host_fn)                           \
    X(LIBSSL, OPTIONAL, ctx_load_verify_locations, "SSL_CTX_load_verify_locations", nullptr,         \
      load_verify_fn)                                                                             \
    X(LIBSSL, OPTIONAL, ctx_set_default_verify_paths, "SSL_CTX_set_default_verify_paths", nullptr,   \
      default_verify_fn)                                                                          \
    X(LIBSSL, OPTIONAL, get_verify_result, "SSL_get_verify_result", nullptr, verify_result_fn)  \
    X(LIBSSL, OPTIONAL, ctx_ctrl, "SSL_CTX_ctrl", nullptr, ctx_ctrl_fn)                              \
    X(LIBSSL, OPTIONAL, ctx_set_options, "SSL_CTX_set_options", nullptr, ctx_set_options_fn)         \
    X(LIBSSL, OPTIONAL, ctx_set_cipher_list, "SSL_CTX_set_cipher_list", nullptr,                     \
      ctx_set_cipher_list_fn)                                                                     \
    X(LIBSSL, OPTIONAL, ctx_set_alpn_select_cb, "SSL_CTX_set_alpn_select_cb", nullptr,               \
      ctx_set_alpn_select_cb_fn)                                                                  \
    X(LIBSSL, OPTIONAL, ssl_peek, "SSL_peek", nullptr, ssl_read_fn)                                  \
    X(LIBSSL, OPTIONAL, ssl_has_pending, "SSL_has_pending", nullptr, ssl_has_pending_fn)             \
    X(LIBSSL, OPTIONAL, ssl_get_rbio, "SSL_get_rbio", nullptr, ssl_get_rbio_fn)                      \
    X(LIBSSL, OPTIONAL, ssl_get_wbio, "SSL_get_wbio", nullptr, ssl_get_rbio_fn)                      \
    X(LIBSSL, OPTIONAL, ssl_want, "SSL_want", nullptr, ssl_pending_fn)                               \
    X(LIBSSL, OPTIONAL, ssl_get_shutdown, "SSL_get_shutdown", nullptr, ssl_pending_fn)
// clang-format on

// Row numbers of the list: TLS_FN_<id>.
enum tls_function {
#define TAVRIN_TLS_ROW(lib, need, id, name, modern, type) TLS_FN_##id,
    TAVRIN_TLS_FUNCTIONS(TAVRIN_TLS_ROW)
#undef TAVRIN_TLS_ROW
        TLS_FN_COUNT
};

// The bound addresses, one per row; empty until the row's library is loaded (and for optional
// rows the library lacks).
extern void *tls_functions[TLS_FN_COUNT];

// Each row's address, typed: tls_fn_<id>(). Rows that change type between the two bindings
// (library_init, load_error_strings) are cast by their callers.
#define TAVRIN_TLS_ACCESSOR(lib, need, id, name, modern, type)                                     \
    inline type tls_fn_##id() { return reinterpret_cast<type>(tls_functions[TLS_FN_##id]); }
TAVRIN_TLS_FUNCTIONS(TAVRIN_TLS_ACCESSOR)
#undef TAVRIN_TLS_ACCESSOR

// 1 when libcrypto is loaded (its required rows are bound).
int tls_crypto_loaded(void);
// 1 when libssl was bound through the 1.1+ names.
int tls_ssl_modern(void);
// Loads both libraries (once per process), takes one use of the process-wide state for ctx and
// initialises libssl. 1 with the use held; 0 after a message, no use held.
int tls_bind(hs_context *ctx);
// Gives back ctx's use, if it holds one; the last user tears the 1.0 lock array down.
void tls_give_back_use(hs_context *ctx);

} // namespace tavrin
