// Option rules read at start or per request: port specifications, networks and throttle lists.
#include "../../src/engine/engine.h"
#include "fuzz_util.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    auto parts = fuzz::split(data, size, 2); // spec, uri
    struct vec v = {parts[0].data(), parts[0].size()};
    struct socket_entry so = {};
    parse_port_string(&v, &so);
    uint32_t net = 0, mask = 0;
    parse_net(parts[0].c_str(), &net, &mask);
    set_throttle(parts[0].c_str(), 0x7f000001u, parts[1].c_str());
    return 0;
}
