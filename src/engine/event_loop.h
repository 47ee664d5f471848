// The records of the event loops, shared by the files that run them: event_stage.cpp (the
// connection records and the hand-offs between loops and workers), event_loop.cpp (one loop's
// epoll set and its events) and stop.cpp (the stop sequence). Nothing outside these files looks
// inside them.
#pragma once

#include "engine.h"

#include <pthread.h>
#include <stdint.h>

namespace tavrin {

// What a parked connection waits for.
enum {
    PHASE_NONE,      // owned by the queue or a worker
    PHASE_PROXY,     // the PROXY protocol header of a connection on a "p" port
    PHASE_HANDSHAKE, // TLS handshake in progress
    PHASE_HEAD,      // the bytes of a request head
    PHASE_UPGRADED,  // the next message of an upgraded connection
    PHASE_CLOSING,   // our side is shut down; waiting for the peer's close
    PHASE_WRITING,   // the loop sends the rest of an answer it wrote (write-behind)
    PHASE_BODY,      // the loop reads a small request body ahead of the worker
    PHASE_SESSION,   // a session its protocol drives on the loop (HTTP/2: http2_hooks)
    PHASE_ACCEPTED,  // accepted by another loop, which passed it on to this one (hand-off list)
};

// How long a closed connection waits for the peer's close before it is closed anyway.
constexpr int64_t kLingerMs = 2000;

// A worker's current connection, so that a stop can shut its socket down.
struct worker_slot {
    pthread_mutex_t lock;
    int fd;       // the socket the worker serves; -1 none
    int stopping; // set by the stop: later registrations shut their socket themselves
    // The stop's watch on a writer (stop.cpp): the socket, its unsent bytes at the last look
    // and since when they have not gone down.
    int watched_fd;
    int watched_unsent;
    int64_t watched_since_ms;
};

// What an event loop's thread is doing with application code (event_loop::app_state).
enum {
    APP_NONE,    // the loop's thread runs the loop
    APP_RUNNING, // the loop's thread runs a request's application code on it (serve_ready)
    APP_LENT,    // that code ran too long: a worker runs the loop until the thread wants it back
};

// One event loop: a thread with its own epoll set, deadline heap and hand-off list. A connection
// stays on the loop that accepted it for its whole life.
//
// Application code runs on the loop's own thread, one request at a time between two rounds of
// events, while a worker thread stands by for it (a token of the stage's app_tokens). When that
// code runs longer than app_on_loop_ms, the watchdog (the master thread) lends the loop to the
// standing-by worker, which runs it until the request's thread wants it back; the request's
// thread then goes on as a worker for that one request and gives its connection back through
// the hand-off list. The loop's own records belong to whichever thread runs it; the hand-over
// is one step (app_state under the pool lock, want_back under lend_lock).
struct event_loop {
    hs_context *ctx;
    int index;
    int epfd;
    int wakefd; // eventfd: hand-offs from workers and the stop
    pthread_t tid;
    int started; // tid is a running thread (loops above 0)

    // Hand-offs from workers, first in first out; guarded by handoff_lock.
    pthread_mutex_t handoff_lock;
    hs_connection *handoff_first;
    hs_connection *handoff_last;
    int handoff_told; // the wake-up descriptor was written since the last take
    struct loop_task *tasks_first, *tasks_last; // loop_post, guarded by handoff_lock too

    // Read by the other loops when they accept (atomics): the connections this loop holds
    // (from its accept to free_connection), and whether it takes new ones (its listeners are
    // armed).
    int live;
    int accepting;

    // Everything below belongs to the loop's thread.
    struct deadline_heap heap; // every parked connection, nearest deadline first
    // Per listener, a listening socket of this loop's own on the port (open_loop_listener), or
    // -1: the loop accepts from the port's own socket (loop 0, or when the system refused one).
    int *listen_fds;
    int num_listen_fds;
    char *spare; // receive buffer for the next connection that gets bytes
    // Receive buffers the loop's connections gave back, linked through their first bytes (up
    // to kMaxPooledBuffers): a round that reads many heads takes them from here, not from
    // malloc, whose trimming of freed buffers and faults on regrowth cost more than the rest
    // of a small answer.
    char *pool;
    int pool_n;
    char *scratch;                           // MAX_REQUEST_SIZE bytes for answering on the loop
    int may_serve;                           // the context lets the loop answer (loop_may_serve)
    hs_connection *ready_first, *ready_last; // batch for the worker queue
    hs_connection *serve_first, *serve_last; // heads complete this round, answered after it
    int ready_n;
    int64_t accept_resume; // accepting paused until then; 0 accepting
    int listeners_armed;
    int app_inline;                        // requests' application code may run on this loop
    hs_connection *back_first, *back_last; // parked again by code that ran on the loop
    struct worker_slot *slot;              // the connection whose application code runs here
    // That connection while its edge-triggered registration may still be in the epoll set
    // (leave_for_app), else NULL (atomic): a worker the loop is lent to passes over its events,
    // never touching the record, until the request's thread has taken the registration out.
    hs_connection *app_edge_conn;

    // Application code on the loop's thread, read by the watchdog (atomics).
    int os_tid;           // the loop's thread as the kernel knows it (gettid)
    int app_state;        // APP_*
    int64_t app_since_us; // when the running request's code began (now_us)
    unsigned app_runs;    // requests run here so far (the watchdog's sign of activity)
    // The lending (lend_pending and lend_next under the context's pool lock; want_back under
    // lend_lock, read atomically by the borrower).
    int lend_pending; // queued for a worker that has not taken it yet
    struct event_loop *lend_next;
    pthread_mutex_t lend_lock;
    pthread_cond_t lend_back; // signalled when the borrower gives the loop back
    int want_back;            // the request's thread is done and waits for the loop
};

// The context's event loops and what they share.
struct event_stage {
    struct event_loop *loops;
    int num_loops;
    int timeout_ms; // request_timeout_ms; 0 none

    struct worker_slot *slots; // the workers' slots, then one per loop
    int num_slots;
    int num_worker_slots;
    int slots_claimed; // atomic

    // Requests that may run application code at once beyond those that run now (atomic): one
    // per started worker, taken by a loop that runs a request's code and by a worker that takes
    // a queued connection.
    int app_tokens;
    int app_bound_ms; // app_on_loop_ms; 0: application code runs on workers only
    // Loops lent to a worker, waiting for one (under the pool lock).
    struct event_loop *lend_first, *lend_last;
    int live_loops; // loop threads still running (under the pool lock)
    // The watchdog's sleep (watch_lock): watch_idle says it sleeps long and a loop that begins
    // application code wakes it.
    pthread_mutex_t watch_lock;
    pthread_cond_t watch_cond;
    int watch_idle; // atomic
};

// event_loop.cpp
// Runs one loop until the stop flag is set, or until its thread wants it back from the worker
// it was lent to (loop_wanted_back).
void run_loop(struct event_loop *loop);
// Frees the loop's spare receive buffers.
void free_loop_buffers(struct event_loop *loop);
// Queues a connection for a worker (a batch flushed at the end of the round).
void loop_leave(struct event_loop *loop, hs_connection *conn, int fired);
// A request whose application code runs next leaves the loop as loop_leave does; on a loop
// whose own thread runs such code, a plain socket's edge-triggered registration stays armed (the
// edges that come meanwhile wait in the epoll set).
void leave_for_app(struct event_loop *loop, hs_connection *conn, int fired);
// Takes out a registration leave_for_app kept, when a worker serves the request after all.
void loop_drop_edge(struct event_loop *loop, hs_connection *conn);
// A connection the loop cannot keep: a worker closes it (connection_close runs there).
void loop_give_up(struct event_loop *loop, hs_connection *conn, int fired);
// Closes a connection that no worker holds, as the stop does (no lingering).
void loop_discard(struct event_loop *loop, hs_connection *conn);
// First steps of a freshly accepted connection: its PROXY header on a "p" port, then the TLS
// handshake or its first head.
void loop_accepted(struct event_loop *loop, hs_connection *conn);
// accept.cpp: the loop that holds the fewest connections, loop itself unless another holds
// fewer by more than a small slack.
struct event_loop *loop_for_new_connection(struct event_loop *loop);
// Closes a connection no worker holds: the callbacks and TLS as close_connection does, without
// lingering (the stop must not wait for every peer's acknowledgement). Frees the record.
void close_unserved(hs_connection *conn);
// stop.cpp: closes every connection the loop holds (its parked and its ready ones); run by the
// loop's own thread when it ends.
void close_loop_connections(struct event_loop *loop);
// Opens the loop's own listening sockets (hs_start, once the ports are open).
void open_loop_listeners(struct event_loop *loop);
// Closes the listening sockets the loop opened for itself (the port's own stay).
void close_loop_listeners(struct event_loop *loop);
// Takes the hand-off list of the loop (and clears it).
hs_connection *take_handoff_list(struct event_loop *loop);
// Takes the tasks posted to the loop (and clears the list).
struct loop_task *take_loop_tasks(struct event_loop *loop);
void wake_loop(struct event_loop *loop);
// event_stage.cpp. Appends a connection (park.next null) to the loop's hand-off list and wakes
// the loop unless it was told already; from then on the record is the loop's.
void push_handoff(struct event_loop *loop, hs_connection *conn);
// Parks again, on the loop's thread, a chain (park.next) of connections given back to it.
void loop_take_back(struct event_loop *loop, hs_connection *chain);
// event_stage.cpp. End of a round: the connections the loop made ready run here when their
// application code may (one at a time, each holding a token), the rest go to the worker queue.
void serve_ready(struct event_loop *loop);
// Whether the thread that runs the loop should give it back now (a lent loop whose owner wants
// it back).
int loop_wanted_back(struct event_loop *loop);
// A token for one request's application code: 1 when one was free.
int take_app_token(hs_context *ctx);

} // namespace tavrin
