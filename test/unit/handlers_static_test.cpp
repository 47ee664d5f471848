// Static delivery helpers: the built-in MIME table.
#include "handlers/handlers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace handlers_static_test {

using namespace tavrin;

namespace {

TEST(BuiltinMimeType, LooksUpExtensionsIgnoringCase) {
    struct Case {
        const char *name;
        const char *type;
    };
    const Case cases[] = {
        {"a.txt", "text/plain"},
        {"A.JPG", "image/jpeg"},
        {"/x/y/page.HTML", "text/html"},
        {"movie.webm", "video/webm"},
        {"first.doc", "application/msword"},
        {"x.gz", "application/x-gunzip"},
        {"x.rar", "application/x-arj-compressed"},
        {"x.json", "application/json"},
        {".txt", "text/plain"},
        {".jpg", "text/plain"}, // a bare extension is no extension
        {"noext", "text/plain"},
        {"", "text/plain"},
        {"x.jpg.unknown", "text/plain"},
        {"x.", "text/plain"},
        {"x.JpG", "image/jpeg"},
        {"style.XSLT", "application/xml"}, // .xslt, not the shorter .xsl
        {"style.xsl", "application/xml"},
        {"archive.tar.GZ", "application/x-gunzip"},
        {"x.xjs", "text/plain"}, // ends like ".js" without its dot
    };
    for (const Case &c : cases)
        EXPECT_STREQ(hs_get_builtin_mime_type(c.name), c.type) << c.name;
    EXPECT_STREQ(hs_get_builtin_mime_type(nullptr), "text/plain");
}

} // namespace

} // namespace handlers_static_test
