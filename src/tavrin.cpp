// Context lifecycle: hs_start, hs_stop, free_context, version, threads and locks.
// Also measures how deep every library thread's stack has gone (normal builds only).
#include "engine/engine.h"
#include "handlers/handlers.h"
#include "http2/http2.h"
#include "text/text.h"
#include "version.h"

#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

namespace tavrin {

#if !TAVRIN_STACK_MEASURED
#define TAVRIN_NO_STACK_PAINT 1
#endif

namespace {

// Most worker threads a context may ask for.
constexpr long kMaxWorkers = 65536;

// The process-wide thread key and the number of contexts using it. The mutex makes creation and
// deletion of the key one step with the count, so two contexts starting at once cannot see a
// count of 2 before the first one has created the key.
pthread_mutex_t key_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t thread_key;
int key_users = 0;

int acquire_thread_key() {
    int ok = 1;
    pthread_mutex_lock(&key_mutex);
    if (key_users == 0 && pthread_key_create(&thread_key, nullptr) != 0) {
        ok = 0;
    } else {
        key_users++;
    }
    pthread_mutex_unlock(&key_mutex);
    return ok;
}

void release_thread_key() {
    pthread_mutex_lock(&key_mutex);
    if (key_users > 0 && --key_users == 0)
        pthread_key_delete(thread_key);
    pthread_mutex_unlock(&key_mutex);
}

// ---- stack measurement ----

std::atomic<size_t> stack_high_water{0};

#ifndef TAVRIN_NO_STACK_PAINT
constexpr unsigned char kStackPaint = 0xA5;
// Left untouched above the guard page and below the painting frame.
constexpr size_t kPaintMargin = 512;

struct stack_bounds {
    unsigned char *low;  // lowest usable byte (just above the guard page)
    unsigned char *high; // one past the top of the stack block
};

// Paints the unused part of the calling thread's stack, from just above the guard page up to a
// margin below this frame, so that the deepest byte changed later shows the stack's high-water
// mark.
__attribute__((noinline)) int paint_stack(stack_bounds *b) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void *addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr || size <= 2 * kPaintMargin)
        return 0;
    b->low = static_cast<unsigned char *>(addr);
    b->high = b->low + size;
    unsigned char *here = static_cast<unsigned char *>(__builtin_frame_address(0));
    if (here <= b->low + 2 * kPaintMargin || here > b->high)
        return 0;
    unsigned char *from = b->low + kPaintMargin;
    unsigned char *to = here - kPaintMargin;
    volatile unsigned char *p = from;
    while (p < to)
        *p++ = kStackPaint;
    return 1;
}

__attribute__((noinline)) void record_stack_use(const stack_bounds *b) {
    const volatile unsigned char *p = b->low + kPaintMargin;
    while (p < b->high && *p == kStackPaint)
        p++;
    size_t used = static_cast<size_t>(b->high - p);
    size_t seen = stack_high_water.load(std::memory_order_relaxed);
    while (used > seen &&
           !stack_high_water.compare_exchange_weak(seen, used, std::memory_order_relaxed)) {
    }
}
#endif

struct thread_start {
    hs_thread_func_t func;
    void *param;
};

// Every thread the library creates runs through here, so each one is measured.
void *thread_trampoline(void *arg) {
    thread_start start = *static_cast<thread_start *>(arg);
    free(arg);
#ifndef TAVRIN_NO_STACK_PAINT
    stack_bounds bounds{};
    int painted = paint_stack(&bounds);
#endif
    void *result = start.func(start.param);
#ifndef TAVRIN_NO_STACK_PAINT
    if (painted)
        record_stack_use(&bounds);
#endif
    return result;
}

int start_thread(hs_thread_func_t func, void *param, pthread_t *tid, int detached) {
    thread_start *start = static_cast<thread_start *>(malloc(sizeof(thread_start)));
    if (start == nullptr)
        return ENOMEM;
    start->func = func;
    start->param = param;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        free(start);
        return rc;
    }
    rc = pthread_attr_setstacksize(&attr, TAVRIN_STACK_SIZE);
    if (rc == 0 && detached)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    if (rc == 0)
        rc = pthread_create(&id, &attr, thread_trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(start);
        return rc;
    }
    if (tid != nullptr)
        *tid = id;
    return 0;
}

// ---- start-up steps ----

// Releases a context whose synchronisation objects are not (all) set up.
void free_bare_context(hs_context *ctx, int has_key) {
    if (has_key)
        release_thread_key();
    free(ctx);
}

int init_sync_objects(hs_context *ctx) {
    if (pthread_mutex_init(&ctx->pool_mutex, nullptr) != 0)
        return 0;
    if (pthread_cond_init(&ctx->worker_exit_cond, nullptr) == 0) {
        if (pthread_cond_init(&ctx->queue_not_full, nullptr) == 0) {
            if (pthread_cond_init(&ctx->queue_not_empty, nullptr) == 0) {
                if (pthread_mutex_init(&ctx->context_mutex, nullptr) == 0)
                    return 1;
                pthread_cond_destroy(&ctx->queue_not_empty);
            }
            pthread_cond_destroy(&ctx->queue_not_full);
        }
        pthread_cond_destroy(&ctx->worker_exit_cond);
    }
    pthread_mutex_destroy(&ctx->pool_mutex);
    return 0;
}

// Switches to run_as_user. The listening sockets are open already, so privileged ports stay
// usable after the privileges are gone.
int set_uid_option(hs_context *ctx) {
    const char *uid = ctx->config[RUN_AS_USER];
    if (uid == nullptr)
        return 1;
    struct passwd *pw = getpwnam(uid);
    if (pw == nullptr) {
        hs_cry(fc(ctx), "%s: unknown user [%s]", "set_uid_option", uid);
        return 0;
    }
    if (setgid(pw->pw_gid) == -1) {
        hs_cry(fc(ctx), "%s: setgid(%s): %s", "set_uid_option", uid, strerror(errno));
        return 0;
    }
    if (setgroups(0, nullptr) == -1) {
        hs_cry(fc(ctx), "%s: setgroups(): %s", "set_uid_option", strerror(errno));
        return 0;
    }
    if (setuid(pw->pw_uid) == -1) {
        hs_cry(fc(ctx), "%s: setuid(%s): %s", "set_uid_option", uid, strerror(errno));
        return 0;
    }
    return 1;
}

// Asks the master thread to stop and waits until it has closed everything; joins it.
void stop_master(hs_context *ctx) {
    set_stop_state(ctx, 1);
    // The master thread may be waiting for events with no deadline near.
    wake_event_stage(ctx);
    while (stop_requested(ctx) != 2)
        usleep(10000);
    pthread_join(ctx->master_tid, nullptr);
}

// A start that fails after the listening sockets and TLS were set up but before the master
// thread runs gives both back here; free_context releases the rest.
void fail_unstarted(hs_context *ctx, int tls_in_use) {
    close_all_listening_sockets(ctx);
    if (tls_in_use)
        uninitialize_ssl(ctx);
    free_context(ctx);
}

} // namespace

void mark_server_thread(struct server_thread_marker *marker) {
    // The key exists while any context is alive, which covers every server thread's life.
    pthread_setspecific(thread_key, marker);
}

size_t thread_stack_high_water(void) { return stack_high_water.load(std::memory_order_relaxed); }

void free_context(hs_context *ctx) {
    if (ctx == nullptr)
        return;
    if (ctx->callbacks.context_ending != nullptr)
        ctx->callbacks.context_ending(ctx);

    pthread_mutex_destroy(&ctx->pool_mutex);
    pthread_mutex_destroy(&ctx->context_mutex);
    pthread_cond_destroy(&ctx->worker_exit_cond);
    pthread_cond_destroy(&ctx->queue_not_empty);
    pthread_cond_destroy(&ctx->queue_not_full);

    for (int i = 0; i < NUM_ALL_OPTIONS; i++) {
        free(ctx->config[i]);
        ctx->config[i] = nullptr;
    }

    free_uri_handlers(ctx);

    free_dir_watch(ctx);

    // Normally the master thread has closed these; a failed start may leave some open.
    if (ctx->listeners != nullptr || ctx->listener_ports != nullptr)
        close_all_listening_sockets(ctx);

    if (ctx->tls_ctx != nullptr) {
        tls_ctx_free(ctx->tls_ctx);
        ctx->tls_ctx = nullptr;
    }
    destroy_event_stage(ctx);
    free(ctx->worker_tids);
    release_thread_key();
    free(ctx->os_name);
    free(ctx);
}

namespace {

// The steps of a start that set the context up from its options: the options themselves, the
// global password file, TLS, the listening ports, the user switch and the access list. 1 when
// all of them passed; else the failing step has been reported, the context freed, and 0.
int configure_context(hs_context *ctx, const char **options, int *tls_in_use) {
    if (!load_options(ctx, options)) {
        free_context(ctx);
        return 0;
    }

    struct utsname name;
    if (uname(&name) == 0)
        ctx->os_name = hs_strdup(name.sysname);

    // A global password file that is not there is a configuration error: found at start, not
    // at every request.
    if (ctx->config[GLOBAL_AUTH_FILE] != nullptr) {
        struct file_info file = {};
        errno = 0;
        if (!hs_stat(fc(ctx), ctx->config[GLOBAL_AUTH_FILE], &file)) {
            int err = errno != 0 ? errno : ENOENT;
            hs_cry(fc(ctx), "Cannot open %s: %s", ctx->config[GLOBAL_AUTH_FILE], strerror(err));
            free_context(ctx);
            return 0;
        }
    }

    // HTTP/2 is offered where libnghttp2 loads (unless enable_http2 is off); the TLS context
    // names it in ALPN.
    if (ctx->settings.enable_http2 && http2_load(ctx))
        ctx->http2 = http2_offer(ctx);

    if (ctx->config[SSL_CERTIFICATE] != nullptr || ctx->callbacks.init_ssl != nullptr) {
        if (!initialize_ssl(ctx)) {
            free_context(ctx);
            return 0;
        }
        *tls_in_use = 1;
        if (!set_ssl_option(ctx)) {
            fail_unstarted(ctx, *tls_in_use);
            return 0;
        }
    }

    // On failure set_ports_option closes the sockets it opened.
    if (!set_ports_option(ctx)) {
        fail_unstarted(ctx, *tls_in_use);
        return 0;
    }

    // The user switch comes after binding, so that a privileged port can still be opened.
    if (!set_uid_option(ctx)) {
        fail_unstarted(ctx, *tls_in_use);
        return 0;
    }

    // A malformed access list is refused at start, not at the first request (the check reports
    // the error itself).
    if (check_acl(ctx, 0x7f000001u) == -1) {
        fail_unstarted(ctx, *tls_in_use);
        return 0;
    }

    return 1;
}

// What the threads need before they start: the ignored SIGPIPE, the worker id array and the
// event stage. The number of workers to start, or -1 when the context could not be readied
// (reported, and freed).
long long prepare_threads(hs_context *ctx, int tls_in_use) {
    // Writes to closed sockets must fail with EPIPE, not kill the process.
    ignore_sigpipe();

    int workers = ctx->settings.num_threads;
    if (workers > kMaxWorkers) {
        hs_cry(fc(ctx), "%s", "Too many worker threads");
        fail_unstarted(ctx, tls_in_use);
        return -1;
    }
    if (workers > 0) {
        ctx->worker_tids = static_cast<pthread_t *>(calloc((size_t)workers, sizeof(pthread_t)));
        if (ctx->worker_tids == nullptr) {
            hs_cry(fc(ctx), "%s", "Not enough memory for worker thread ID array");
            fail_unstarted(ctx, tls_in_use);
            return -1;
        }
    } else {
        workers = 0;
    }

    // The event stage, which the master thread runs and the workers hand connections to.
    if (!create_event_stage(ctx, (int)workers)) {
        hs_cry(fc(ctx), "%s", "Cannot create the event stage");
        fail_unstarted(ctx, tls_in_use);
        return -1;
    }

    return workers;
}

// Starts the master thread, then the workers. 1 when the server runs; 0 when it could not
// start at all (reported, and the context freed).
int start_threads(hs_context *ctx, long long workers, int tls_in_use) {
    // Without the master thread nothing would ever be accepted.
    int rc = hs_start_thread_with_id(master_thread, ctx, &ctx->master_tid);
    if (rc != 0) {
        hs_cry(fc(ctx), "Cannot start master thread: error %ld", (long)rc);
        fail_unstarted(ctx, tls_in_use);
        return 0;
    }

    // A worker that does not start after the first is reported, and the server runs with those
    // it has; without any worker it cannot serve at all.
    for (long long i = 0; i < workers; i++) {
        pthread_mutex_lock(&ctx->pool_mutex);
        ctx->live_workers++;
        pthread_mutex_unlock(&ctx->pool_mutex);
        rc = hs_start_thread_with_id(worker_thread, ctx, &ctx->worker_tids[i]);
        if (rc == 0) {
            ctx->num_workers++;
            continue;
        }
        pthread_mutex_lock(&ctx->pool_mutex);
        ctx->live_workers--;
        pthread_mutex_unlock(&ctx->pool_mutex);
        if (i == 0) {
            hs_cry(fc(ctx), "Cannot create threads: error %ld", (long)rc);
            stop_master(ctx);
            free_context(ctx);
            return 0;
        }
        hs_cry(fc(ctx), "Cannot start worker thread %i: error %ld", (int)(i + 1), (long)rc);
        break;
    }

    return 1;
}

} // namespace

extern "C" struct hs_context *hs_start(const struct hs_callbacks *callbacks, void *user_data,
                                       const char **options) {
    hs_context *ctx = static_cast<hs_context *>(calloc(1, sizeof(hs_context)));
    if (ctx == nullptr)
        return nullptr;

    // The thread key marks library threads (mark_server_thread); one key for the process, kept
    // while any context uses it.
    if (!acquire_thread_key()) {
        hs_cry(fc(ctx), "%s", "Cannot initialize thread local storage");
        free_bare_context(ctx, 0);
        return nullptr;
    }

    if (!init_sync_objects(ctx)) {
        hs_cry(fc(ctx), "%s", "Cannot initialize thread synchronization objects");
        free_bare_context(ctx, 1);
        return nullptr;
    }

    // context_ending is held back until the context has really started: a failed start must
    // not report the end of something that never began.
    void (*context_ending)(struct hs_context *) = nullptr;
    if (callbacks != nullptr) {
        ctx->callbacks = *callbacks;
        context_ending = callbacks->context_ending;
        ctx->callbacks.context_ending = nullptr;
    }

    ctx->user_data = user_data;
    ctx->uri_handlers = nullptr;
    ctx->error_page_hook = send_error_page;

    int tls_in_use = 0;
    if (!configure_context(ctx, options, &tls_in_use))
        return nullptr;

    long long workers = prepare_threads(ctx, tls_in_use);
    if (workers < 0)
        return nullptr;

    // The context has started from here on.
    if (ctx->callbacks.context_started != nullptr)
        ctx->callbacks.context_started(ctx);
    ctx->callbacks.context_ending = context_ending;
    ctx->ctx_kind = CTX_SERVER;

    if (!start_threads(ctx, workers, tls_in_use))
        return nullptr;
    return ctx;
}

extern "C" void hs_stop(struct hs_context *ctx) {
    if (ctx == nullptr)
        return;
    stop_master(ctx);
    free_context(ctx);
}

extern "C" struct hs_context *hs_get_context(const struct hs_connection *conn) {
    return conn != nullptr ? conn->ctx : nullptr;
}

extern "C" void *hs_get_user_data(const struct hs_context *ctx) {
    return ctx != nullptr ? ctx->user_data : nullptr;
}

extern "C" const char *hs_version(void) { return TAVRIN_VERSION; }

extern "C" int hs_start_thread(hs_thread_func_t func, void *param) {
    return start_thread(func, param, nullptr, 1);
}

extern "C" int hs_start_thread_with_id(hs_thread_func_t func, void *param, pthread_t *threadidptr) {
    return start_thread(func, param, threadidptr, 0);
}

extern "C" void hs_set_thread_name(const char *name) {
    char buf[16];
    snprintf(buf, sizeof(buf), "tavrin-%s", name != nullptr ? name : "");
    buf[sizeof(buf) - 1] = '\0';
    prctl(PR_SET_NAME, buf, 0, 0, 0);
}

extern "C" void hs_lock_context(struct hs_context *ctx) {
    if (ctx != nullptr)
        pthread_mutex_lock(&ctx->context_mutex);
}

extern "C" void hs_unlock_context(struct hs_context *ctx) {
    if (ctx != nullptr)
        pthread_mutex_unlock(&ctx->context_mutex);
}

extern "C" int hs_atomic_inc(volatile int *addr) {
    return __atomic_add_fetch(addr, 1, __ATOMIC_SEQ_CST);
}

extern "C" int hs_atomic_dec(volatile int *addr) {
    return __atomic_sub_fetch(addr, 1, __ATOMIC_SEQ_CST);
}

} // namespace tavrin
