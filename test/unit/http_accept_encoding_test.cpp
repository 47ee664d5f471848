// Accept-Encoding (RFC 9110 12.5.3): whether the gzip coding is acceptable.
#include "http/http.h"

#include <gtest/gtest.h>

namespace http_accept_encoding_test {

using namespace tavrin;

namespace {

TEST(AcceptsGzip, CodingsAndTheirWeights) {
    // A weight of zero refuses the coding however many decimals it is written with, while 0.001
    // still accepts it. The pairs with "*" come in both orders to show that the position in the
    // list does not matter.
    struct {
        const char *value;
        bool accepted;
    } cases[] = {
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false}, // named: its own weight decides
        {"gzip;q=0, *", false},
        {"identity", false},
        {"gzipx", false},
        {"br, deflate", false},
        {"", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(accepts_gzip(c.value), c.accepted) << c.value;
    // A null value gives the same answer as an empty one: no gzip.
    EXPECT_FALSE(accepts_gzip(nullptr));
}

} // namespace

} // namespace http_accept_encoding_test
