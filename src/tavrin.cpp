// Context lifecycle: hs_start, hs_stop, free_context, version, threads and locks.
