// The TLS calls: the server TLS context, the per-connection handshake, reads, writes and
// shutdown, and the client side with certificate checks. The functions come from the run-time
// binding in tls_loader.cpp.
#include "tls_loader.h"

#include "../text/text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

namespace tavrin {

namespace {

// Constants of the OpenSSL interface.
const int PEM_FILE_TYPE = 1;             // SSL_FILETYPE_PEM
const int VERIFY_NONE = 0;               // SSL_VERIFY_NONE
const int VERIFY_PEER = 1;               // SSL_VERIFY_PEER
const int CTRL_SET_TLSEXT_HOSTNAME = 55; // SSL_CTRL_SET_TLSEXT_HOSTNAME
const int ERROR_WANT_READ = 2;           // SSL_ERROR_WANT_READ
const int ERROR_WANT_WRITE = 3;          // SSL_ERROR_WANT_WRITE
const int ERROR_ZERO_RETURN = 6;         // SSL_ERROR_ZERO_RETURN
const int TLSEXT_ERR_OK = 0;             // SSL_TLSEXT_ERR_OK
const int TLSEXT_ERR_NOACK = 3;          // SSL_TLSEXT_ERR_NOACK
const long NAME_TYPE_HOST_NAME = 0;      // TLSEXT_NAMETYPE_host_name
const int CTRL_OPTIONS = 32;             // SSL_CTRL_OPTIONS (1.0; a function from 1.1 on)
const int CTRL_SET_MIN_PROTO_VERSION = 123;
const int CTRL_MODE = 33;                       // SSL_CTRL_MODE
const int CTRL_GET_READ_AHEAD = 40;             // SSL_CTRL_GET_READ_AHEAD
const int CTRL_SET_READ_AHEAD = 41;             // SSL_CTRL_SET_READ_AHEAD
const int BIO_CB_READ = 0x02;                   // BIO_CB_READ
const int BIO_CB_RETURN = 0x80;                 // BIO_CB_RETURN
const int BIO_FLAGS_READ = 0x01;                // BIO_FLAGS_READ
const int BIO_FLAGS_WRITE = 0x02;               // BIO_FLAGS_WRITE
const int WANTS_WRITING = 2;                    // SSL_WRITING (SSL_want)
const int WANTS_READING = 3;                    // SSL_READING
const int RECEIVED_SHUTDOWN = 2;                // SSL_RECEIVED_SHUTDOWN
const long MODE_ENABLE_PARTIAL_WRITE = 1;       // SSL_MODE_ENABLE_PARTIAL_WRITE
const long MODE_ACCEPT_MOVING_WRITE_BUFFER = 2; // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
const long TLS1_2_VERSION_NUMBER = 0x0303;
// SSL_OP_NO_SSLv2, _SSLv3, _TLSv1 and _TLSv1_1 of the 1.0 interface.
const long OP_NO_OLD_PROTOCOLS_1_0 = 0x01000000L | 0x02000000L | 0x04000000L | 0x10000000L;
const uint64_t OP_CIPHER_SERVER_PREFERENCE = 1ull << 22;
const uint64_t OP_NO_RENEGOTIATION = 1ull << 30; // 1.1.0h and later

// RFC 9325 4.2: forward-secret AEAD suites for TLS 1.2 (TLS 1.3 has only such suites), the
// common server profile. No static-RSA key exchange, no CBC with SHA-1.
const char kServerCiphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void clear_errors(void) {
    if (tls_crypto_loaded() && tls_fn_err_clear_error() != nullptr)
        tls_fn_err_clear_error()();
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
            sigtimedwait(&pipe_set, nullptr, &zero);
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

int is_ip_literal(const char *host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Whether a server connection can read ahead: the functions that see what a read left behind
// (SSL_has_pending, SSL_peek) and whether a read emptied the socket (the BIO callback).
bool read_ahead_usable(void) {
    return tls_fn_ssl_has_pending() != nullptr && tls_fn_ssl_peek() != nullptr &&
           tls_fn_ssl_get_rbio() != nullptr && tls_fn_ssl_ctrl() != nullptr &&
           tls_fn_bio_set_callback_ex() != nullptr && tls_fn_bio_set_callback_arg() != nullptr &&
           tls_fn_bio_get_callback_arg() != nullptr;
}

bool reads_ahead(SSL *ssl) {
    return tls_fn_ssl_ctrl() != nullptr && tls_fn_ssl_ctrl()(ssl, CTRL_GET_READ_AHEAD, 0, nullptr);
}

// After each socket read of a connection that reads ahead: a read that found nothing, or fewer
// bytes than it asked for, took all there was, so the socket's next edge is news. The flag
// (conn_park.ready_in) belongs to the thread that owns the connection, the one reading.
long note_socket_emptied(BIO *bio, int oper, const char *, size_t len, int, long, int ret,
                         size_t *processed) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) &&
        (ret <= 0 || (processed != nullptr && *processed < len))) {
        int *ready_in = reinterpret_cast<int *>(tls_fn_bio_get_callback_arg()(bio));
        if (ready_in != nullptr)
            *ready_in = 0;
    }
    return ret;
}

// Frees what tls_connect made on a failure.
void drop_client_tls(hs_connection *conn) {
    if (conn->ssl != nullptr)
        tls_fn_ssl_free()(conn->ssl);
    conn->ssl = nullptr;
    if (conn->client_tls_ctx != nullptr)
        tls_fn_ctx_free()(conn->client_tls_ctx);
    conn->client_tls_ctx = nullptr;
}

// RFC 9325 3.1.1: TLS 1.2 at the least, on either binding, for servers and clients. A server
// also takes only the suites above, in its own order, and refuses renegotiation asked for by
// the client (OpenSSL 3 does so already; 1.1 does not). 0 when a setting did not take.
int apply_tls_defaults(SSL_CTX *tls_ctx, bool server) {
    ctx_ctrl_fn ctrl = tls_fn_ctx_ctrl();
    if (ctrl == nullptr)
        return 0;
    if (tls_ssl_modern()) {
        if (ctrl(tls_ctx, CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION_NUMBER, nullptr) != 1)
            return 0;
        if (server && tls_fn_ctx_set_options() != nullptr)
            tls_fn_ctx_set_options()(tls_ctx, OP_NO_RENEGOTIATION | OP_CIPHER_SERVER_PREFERENCE);
    } else {
        long options = OP_NO_OLD_PROTOCOLS_1_0 | (server ? (long)OP_CIPHER_SERVER_PREFERENCE : 0);
        if ((ctrl(tls_ctx, CTRL_OPTIONS, options, nullptr) & OP_NO_OLD_PROTOCOLS_1_0) !=
            OP_NO_OLD_PROTOCOLS_1_0)
            return 0;
    }
    // A write the event loop could not finish is taken up again from where its bytes wait
    // then (a moved buffer), and a large write reports what went out record by record.
    if (server)
        ctrl(tls_ctx, CTRL_MODE, MODE_ENABLE_PARTIAL_WRITE | MODE_ACCEPT_MOVING_WRITE_BUFFER,
             nullptr);
    // A server reads each record with one read of all that has come (instead of its header,
    // then its body) when it can tell what the read left behind; see tls_pending.
    if (server && read_ahead_usable())
        ctrl(tls_ctx, CTRL_SET_READ_AHEAD, 1, nullptr);
    if (server && (tls_fn_ctx_set_cipher_list() == nullptr ||
                   tls_fn_ctx_set_cipher_list()(tls_ctx, kServerCiphers) != 1))
        return 0;
    return 1;
}

// RFC 7301 3.2: "h2" when the server offers HTTP/2 and the client lists it, else "http/1.1";
// a client that lists neither goes on without ALPN.
int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *arg) {
    const hs_context *ctx = static_cast<const hs_context *>(arg);
    return ctx->http2->select_alpn(ctx, in, inlen, out, outlen) ? TLSEXT_ERR_OK : TLSEXT_ERR_NOACK;
}

} // namespace

const char *ssl_error(void) {
    // ERR_error_string writes at most 256 bytes; a buffer per thread keeps reports apart.
    static thread_local char text[256];
    if (!tls_crypto_loaded())
        return "";
    unsigned long err = tls_fn_err_get_error()();
    if (err == 0)
        return "";
    text[0] = '\0';
    tls_fn_err_error_string()(err, text);
    text[sizeof(text) - 1] = '\0';
    return text;
}

int initialize_ssl(hs_context *ctx) {
    if (!tls_bind(ctx))
        return 0;
    const SSL_METHOD *method = tls_fn_server_method()();
    ctx->tls_ctx = method ? tls_fn_ctx_new()(method) : nullptr;
    if (ctx->tls_ctx == nullptr) {
        hs_cry(fc(ctx), "SSL_CTX_new (server) error: %s", ssl_error());
        tls_give_back_use(ctx);
        return 0;
    }
    // Before the init_ssl callback, which may still change them.
    if (!apply_tls_defaults(ctx->tls_ctx, true)) {
        hs_cry(fc(ctx), "%s: cannot set the TLS version and cipher defaults: %s", "initialize_ssl",
               ssl_error());
        tls_fn_ctx_free()(ctx->tls_ctx);
        ctx->tls_ctx = nullptr;
        tls_give_back_use(ctx);
        return 0;
    }
    // Only a server that offers HTTP/2 names protocols at all; init_ssl may still set its own.
    if (ctx->http2 != nullptr && tls_fn_ctx_set_alpn_select_cb() != nullptr)
        tls_fn_ctx_set_alpn_select_cb()(ctx->tls_ctx, select_alpn, ctx);
    return 1;
}

int set_ssl_option(hs_context *ctx) {
    const char *pem = ctx->config[SSL_CERTIFICATE];
    // An empty value is a value too: loading it fails the start instead of serving TLS
    // without a certificate.
    int has_pem = pem != nullptr;
    if (ctx->tls_ctx == nullptr)
        return 0;

    if (ctx->callbacks.init_ssl != nullptr) {
        int rc = ctx->callbacks.init_ssl(ctx->tls_ctx, ctx->user_data);
        if (rc < 0) {
            hs_cry(fc(ctx), "SSL callback returned error: %i", rc);
            return 0;
        }
        if (rc > 0) {
            // The application set the context up; only the chain comes from the file.
            if (has_pem)
                tls_fn_ctx_use_certificate_chain_file()(ctx->tls_ctx, pem);
            clear_errors();
            return 1;
        }
    }

    if (has_pem) {
        if (tls_fn_ctx_use_certificate_file()(ctx->tls_ctx, pem, PEM_FILE_TYPE) != 1 ||
            tls_fn_ctx_use_privatekey_file()(ctx->tls_ctx, pem, PEM_FILE_TYPE) != 1) {
            hs_cry(fc(ctx), "%s: cannot open %s: %s", "set_ssl_option", pem, ssl_error());
            clear_errors();
            return 0;
        }
        tls_fn_ctx_use_certificate_chain_file()(ctx->tls_ctx, pem);
        clear_errors();
    }
    return 1;
}

void uninitialize_ssl(hs_context *ctx) {
    if (ctx != nullptr)
        tls_give_back_use(ctx);
}

void tls_ctx_free(SSL_CTX *tls_ctx) {
    if (tls_ctx != nullptr && tls_loaded())
        tls_fn_ctx_free()(tls_ctx);
}

int tls_accept_begin(hs_connection *conn) {
    if (!tls_loaded() || conn->ctx == nullptr || conn->ctx->tls_ctx == nullptr)
        return 0;
    SSL *ssl = tls_fn_ssl_new()(conn->ctx->tls_ctx);
    if (ssl == nullptr)
        return 0;
    if (tls_fn_ssl_set_fd()(ssl, conn->conn_socket.sock) != 1) {
        tls_fn_ssl_free()(ssl);
        clear_errors();
        return 0;
    }
    conn->ssl = ssl;
    conn->park.tls_edges = 0;
    if (read_ahead_usable() && reads_ahead(ssl)) {
        BIO *bio = tls_fn_ssl_get_rbio()(ssl);
        if (bio != nullptr) {
            tls_fn_bio_set_callback_arg()(bio, reinterpret_cast<char *>(&conn->park.ready_in));
            tls_fn_bio_set_callback_ex()(bio, note_socket_emptied);
            conn->park.tls_edges = 1;
        }
    }
    return 1;
}

namespace {

// SSL_get_error reads the thread's error queue first: an error left there by an earlier
// connection of this thread would turn a plain "would block" into a failure. The handle's own
// state says whether it waits for its socket (what SSL_get_error looks at after the queue):
// TLS_WANT_READ, TLS_WANT_WRITE, or 0 when it does not. Without those functions the queue is
// cleared before each step instead (clears_before_steps).
bool tells_waits(void) {
    return tls_fn_ssl_want() != nullptr && tls_fn_bio_test_flags() != nullptr &&
           tls_fn_ssl_get_rbio() != nullptr && tls_fn_ssl_get_wbio() != nullptr &&
           tls_fn_ssl_get_shutdown() != nullptr;
}

void clears_before_steps(void) {
    if (!tells_waits())
        clear_errors();
}

int waits_for_socket(SSL *ssl) {
    if (!tells_waits())
        return 0;
    int want = tls_fn_ssl_want()(ssl);
    BIO *bio = want == WANTS_READING   ? tls_fn_ssl_get_rbio()(ssl)
               : want == WANTS_WRITING ? tls_fn_ssl_get_wbio()(ssl)
                                       : nullptr;
    if (bio == nullptr)
        return 0;
    if (tls_fn_bio_test_flags()(bio, BIO_FLAGS_READ))
        return TLS_WANT_READ;
    if (tls_fn_bio_test_flags()(bio, BIO_FLAGS_WRITE))
        return TLS_WANT_WRITE;
    return 0;
}

// What a step that returned rc <= 0 came to: TLS_WANT_READ, TLS_WANT_WRITE, closed (the peer's
// close notice) or failed. A failure's errors are cleared.
int step_end(SSL *ssl, int rc, int closed, int failed) {
    int waits = waits_for_socket(ssl);
    if (waits != 0)
        return waits;
    int err = tls_fn_ssl_get_error()(ssl, rc);
    if (err == ERROR_WANT_READ)
        return TLS_WANT_READ;
    if (err == ERROR_WANT_WRITE)
        return TLS_WANT_WRITE;
    clear_errors();
    // An error someone else left in the queue hides the close notice from SSL_get_error.
    if (err == ERROR_ZERO_RETURN ||
        (tells_waits() && (tls_fn_ssl_get_shutdown()(ssl) & RECEIVED_SHUTDOWN)))
        return closed;
    return failed;
}

// What a non-blocking read or write step returned: the bytes moved, TLS_WANT_READ or
// TLS_WANT_WRITE, closed (the peer's close notice) or -1.
int step_result(SSL *ssl, int rc, int closed) {
    return rc > 0 ? rc : step_end(ssl, rc, closed, -1);
}

} // namespace

int tls_handshake_step(SSL *ssl) {
    clears_before_steps();
    int rc;
    {
        sigpipe_guard guard;
        rc = tls_fn_ssl_accept()(ssl);
    }
    if (rc == 1)
        return TLS_DONE;
    return step_end(ssl, rc, TLS_FAILED, TLS_FAILED);
}

int tls_read_step(SSL *ssl, void *buf, int len) {
    clears_before_steps();
    int rc;
    {
        sigpipe_guard guard;
        rc = tls_fn_ssl_read()(ssl, buf, len);
    }
    return step_result(ssl, rc, 0);
}

int tls_write_step(SSL *ssl, const void *buf, int len) {
    clears_before_steps();
    int rc;
    {
        sigpipe_guard guard;
        rc = tls_fn_ssl_write()(ssl, buf, len);
    }
    return step_result(ssl, rc, -1);
}

int tls_pending(SSL *ssl) {
    if (ssl == nullptr)
        return 0;
    int n = tls_fn_ssl_pending()(ssl);
    if (n > 0 || !reads_ahead(ssl) || tls_fn_ssl_has_pending() == nullptr ||
        !tls_fn_ssl_has_pending()(ssl))
        return n > 0 ? n : 0;
    // Read ahead: bytes of further records wait undecrypted, which SSL_pending does not count
    // (and which never make the socket readable). A peek decrypts the next record when it is
    // all here; one cut short takes what the socket has and waits (the socket is
    // non-blocking). A close notice or a fault counts: the read that follows reports it.
    clears_before_steps();
    char byte;
    int rc;
    {
        sigpipe_guard guard;
        rc = tls_fn_ssl_peek()(ssl, &byte, 1);
    }
    if (rc > 0) {
        n = tls_fn_ssl_pending()(ssl);
        return n > 0 ? n : 1;
    }
    int r = step_result(ssl, rc, 0);
    return r == TLS_WANT_READ || r == TLS_WANT_WRITE ? 0 : 1;
}

int tls_connect(hs_connection *conn, const char *host, int verify, const char *ca_file, char *ebuf,
                size_t ebuf_len) {
    if (!tls_loaded()) {
        put_message(ebuf, ebuf_len, "%s", "SSL is not initialized");
        return 0;
    }
    clear_errors();
    if (verify && (!tls_ssl_modern() || tls_fn_set1_host() == nullptr ||
                   tls_fn_ctx_load_verify_locations() == nullptr ||
                   tls_fn_ctx_set_default_verify_paths() == nullptr ||
                   tls_fn_get_verify_result() == nullptr)) {
        put_message(ebuf, ebuf_len, "%s",
                    "Certificate checking needs OpenSSL 1.1 or later (host name check)");
        return 0;
    }

    const SSL_METHOD *method = tls_fn_client_method()();
    conn->client_tls_ctx = method ? tls_fn_ctx_new()(method) : nullptr;
    if (conn->client_tls_ctx == nullptr) {
        put_message(ebuf, ebuf_len, "%s", "SSL_CTX_new error");
        return 0;
    }
    if (!apply_tls_defaults(conn->client_tls_ctx, false)) {
        put_message(ebuf, ebuf_len, "Cannot set the lowest TLS version: %s", ssl_error());
        drop_client_tls(conn);
        return 0;
    }
    tls_fn_ctx_set_verify()(conn->client_tls_ctx, verify ? VERIFY_PEER : VERIFY_NONE, nullptr);
    if (verify) {
        int loaded =
            ca_file != nullptr
                ? tls_fn_ctx_load_verify_locations()(conn->client_tls_ctx, ca_file, nullptr)
                : tls_fn_ctx_set_default_verify_paths()(conn->client_tls_ctx);
        if (loaded != 1) {
            put_message(ebuf, ebuf_len, "Cannot load trusted certificates from %s: %s",
                        ca_file ? ca_file : "the system store", ssl_error());
            drop_client_tls(conn);
            return 0;
        }
    }

    conn->ssl = tls_fn_ssl_new()(conn->client_tls_ctx);
    if (conn->ssl == nullptr) {
        put_message(ebuf, ebuf_len, "SSL_new error: %s", ssl_error());
        drop_client_tls(conn);
        return 0;
    }
    if (tls_fn_ssl_set_fd()(conn->ssl, conn->conn_socket.sock) != 1) {
        put_message(ebuf, ebuf_len, "SSL_set_fd error: %s", ssl_error());
        drop_client_tls(conn);
        return 0;
    }
    // Server Name Indication carries host names only, never address literals (RFC 6066, 3).
    if (host != nullptr && host[0] != '\0' && !is_ip_literal(host) && tls_fn_ssl_ctrl())
        tls_fn_ssl_ctrl()(conn->ssl, CTRL_SET_TLSEXT_HOSTNAME, NAME_TYPE_HOST_NAME, (void *)host);
    if (verify && tls_fn_set1_host()(conn->ssl, host) != 1) {
        put_message(ebuf, ebuf_len, "Cannot check the host name %s: %s", host, ssl_error());
        drop_client_tls(conn);
        return 0;
    }

    int rc;
    {
        sigpipe_guard guard;
        rc = tls_fn_ssl_connect()(conn->ssl);
    }
    if (!verify) {
        // Without checking, a failed handshake shows up as a failing read or write later.
        clear_errors();
        return 1;
    }
    long result = tls_fn_get_verify_result()(conn->ssl);
    if (rc != 1 || result != 0) {
        const char *why = "";
        if (result != 0 && tls_fn_verify_error_string() != nullptr)
            why = tls_fn_verify_error_string()(result);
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
    return tls_fn_ssl_read()(ssl, buf, len);
}

int tls_write(SSL *ssl, const void *buf, int len) {
    sigpipe_guard guard;
    return tls_fn_ssl_write()(ssl, buf, len);
}

void tls_close(SSL *ssl) {
    if (ssl == nullptr)
        return;
    {
        sigpipe_guard guard;
        tls_fn_ssl_shutdown()(ssl);
    }
    tls_fn_ssl_free()(ssl);
    clear_errors(); // a close notice that could not go out leaves nothing for the next step
}

} // namespace tavrin
