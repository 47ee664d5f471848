// The include scanner: the input is a page with includes, scanned as the server scans one it
// serves. Includes resolve against a small tree made at start (a text file, and a page that
// includes itself, so that the nesting limit is reached). "#exec" would run the input as a
// shell command and "abspath" would open any path on this machine, so both are defused by one
// changed letter before the scan; the directive and argument parsing around them stay.
#include "../../src/engine/engine.h"
#include "../../src/handlers/handlers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

using namespace tavrin;

namespace {

int quiet(hs_connection *, const char *) { return 1; }

std::string tree;

void remove_tree() {
    unlink((tree + "/a.txt").c_str());
    unlink((tree + "/self.shtml").c_str());
    rmdir(tree.c_str());
}

std::string make_tree() {
    char tmpl[] = "/tmp/tavrin-ssi-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    std::string root = tmpl;
    FILE *f = fopen((root + "/a.txt").c_str(), "w");
    fputs("included text\n", f);
    fclose(f);
    f = fopen((root + "/self.shtml").c_str(), "w");
    fputs("<!--#include file=\"self.shtml\"-->x<!--#include virtual=\"a.txt\"-->", f);
    fclose(f);
    tree = root;
    atexit(remove_tree);
    return root;
}

hs_context *make_context(const std::string &root) {
    hs_context *c = static_cast<hs_context *>(calloc(1, sizeof(hs_context)));
    pthread_mutex_init(&c->context_mutex, nullptr);
    const char *options[] = {"document_root", root.c_str(), nullptr};
    if (!load_options(c, options))
        abort();
    c->callbacks.log_message = quiet;
    return c;
}

void defuse(std::string &page, const char *word) {
    size_t len = strlen(word);
    for (size_t p = 0; (p = page.find(word, p)) != std::string::npos; p += len)
        page[p + len - 1] = 'X';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    static const std::string root = make_tree();
    static hs_context *ctx = make_context(root);
    static const std::string page_path = root + "/page.shtml";
    std::string page(reinterpret_cast<const char *>(data), size);
    defuse(page, "exec");
    defuse(page, "abspath");

    hs_connection conn;
    memset(&conn, 0, sizeof(conn));
    conn.ctx = ctx;
    conn.conn_socket.sock = -1; // the answer goes nowhere: every write fails at once
    struct file_info file = {};
    file.mem_data = page.data();
    file.size = (int64_t)page.size();
    send_ssi_file(&conn, page_path.c_str(), &file, 0);
    return 0;
}
