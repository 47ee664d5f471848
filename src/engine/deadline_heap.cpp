// The deadline heap of an event loop: every parked connection, nearest deadline first, so that
// the loop's wait ends at the next time limit. The connections carry their slot in the heap.
#include "engine.h"

#include <stdlib.h>

namespace tavrin {

namespace {

// Keeps an array-backed binary heap, the children of slot i at 2i+1 and 2i+2, with the earliest
// deadline at slot 0. Each move also updates the connection's own slot number, so removal needs no
// search. No lock is taken here, and a deadline must not change while its connection is in the
// heap, since nothing re-sorts it.
int64_t deadline_of(const deadline_heap *h, int i) { return h->items[i]->park.deadline_ms; }

void swap_items(deadline_heap *h, int a, int b) {
    hs_connection *t = h->items[a];
    h->items[a] = h->items[b];
    h->items[b] = t;
    h->items[a]->park.heap_index = a;
    h->items[b]->park.heap_index = b;
}

void sift_up(deadline_heap *h, int i) {
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (deadline_of(h, parent) <= deadline_of(h, i))
            break;
        swap_items(h, i, parent);
        i = parent;
    }
}

void sift_down(deadline_heap *h, int i) {
    for (;;) {
        int l = 2 * i + 1, r = l + 1, m = i;
        if (l < h->len && deadline_of(h, l) < deadline_of(h, m))
            m = l;
        if (r < h->len && deadline_of(h, r) < deadline_of(h, m))
            m = r;
        if (m == i)
            return;
        swap_items(h, i, m);
        i = m;
    }
}

} // namespace

int deadline_heap_insert(deadline_heap *h, hs_connection *conn) {
    if (h->len == h->cap) {
        int cap = h->cap > 0 ? h->cap * 2 : 1024;
        void *grown = realloc(h->items, (size_t)cap * sizeof(hs_connection *));
        // On failure the old array stays valid and the heap is unchanged.
        if (grown == nullptr)
            return 0;
        h->items = static_cast<hs_connection **>(grown);
        h->cap = cap;
    }
    int i = h->len++;
    h->items[i] = conn;
    conn->park.heap_index = i;
    sift_up(h, i);
    stat_add(&conn->ctx->stats.connections_parked, 1);
    return 1;
}

void deadline_heap_remove(deadline_heap *h, hs_connection *conn) {
    int i = conn->park.heap_index;
    // A record outside the heap must hold -1, because 0 is the root's slot.
    if (i < 0)
        return;
    conn->park.heap_index = -1;
    stat_add(&conn->ctx->stats.connections_parked, -1);
    int last = --h->len;
    if (i != last) {
        h->items[i] = h->items[last];
        h->items[i]->park.heap_index = i;
        // The moved item may come from another subtree, so either direction is possible: in
        // [1,10,2,11,12,3,4], removing 11 puts 4 under 10, and it must rise.
        sift_down(h, i);
        sift_up(h, i);
    }
}

hs_connection *deadline_heap_first(const deadline_heap *h) {
    return h->len > 0 ? h->items[0] : nullptr;
}

void deadline_heap_free(deadline_heap *h) {
    free(h->items);
    h->items = nullptr;
    // Zero capacity lets a later insert allocate afresh.
    h->len = h->cap = 0;
}

} // namespace tavrin
