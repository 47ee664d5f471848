// Benchmark peer: cpp-httplib (the Debian package) answering 13 bytes on /hello from a pool
// of THREADS threads. Usage: httplib_peer PORT THREADS
// Built by bench/engine.sh: c++ -O2 -std=c++17 httplib_peer.cpp $(pkg-config --cflags --libs
// cpp-httplib)
#include <httplib.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <thread>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    size_t threads = (size_t)atoi(argv[2]);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    httplib::Server server;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The default ends a connection after 5 requests; wrk measures kept-alive connections.
    server.set_keep_alive_max_count(1000000000);
    // Its head and body go out in two writes: without this each answer waits for a delayed
    // acknowledgement.
    server.set_tcp_nodelay(true);
    server.Get("/hello", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("Hello, world!", "text/plain");
    });
    if (!server.bind_to_port("127.0.0.1", port)) {
        fprintf(stderr, "cannot bind port %d\n", port);
        return 1;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    printf("listening on port %d\n", port);
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
    server.stop();
    listener.join();
    return 0;
}
