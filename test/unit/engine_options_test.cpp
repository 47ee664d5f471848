// Tests of the option table, option lookup and the loading of option lists into a context.
#include "engine/engine.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

std::vector<std::string> messages;
hs_context *message_ctx_seen;
const char *message_method_seen;

int collect(hs_connection *conn, const char *msg) {
    messages.push_back(msg);
    message_ctx_seen = conn->ctx;
    message_method_seen = conn->request_info.request_method;
    return 1;
}

// A fresh zeroed context with a collecting log_message callback; frees its values at the end.
struct Loaded {
    std::unique_ptr<hs_context> ctx{new hs_context()};
    int result = -1;
    explicit Loaded(std::vector<const char *> list, bool with_callback = true,
                    bool null_list = false) {
        messages.clear();
        message_ctx_seen = nullptr;
        if (with_callback)
            ctx->callbacks.log_message = collect;
        list.push_back(nullptr);
        result = load_options(ctx.get(), null_list ? nullptr : list.data());
    }
    ~Loaded() {
        for (char *&v : ctx->config) {
            free(v);
            v = nullptr;
        }
    }
};

// Every option name in index order.
const char *const kNames[NUM_OPTIONS] = {
    "cgi_pattern",
    "cgi_environment",
    "put_delete_auth_file",
    "cgi_interpreter",
    "protect_uri",
    "authentication_domain",
    "ssi_pattern",
    "throttle",
    "access_log_file",
    "enable_directory_listing",
    "error_log_file",
    "global_auth_file",
    "index_files",
    "enable_keep_alive",
    "access_control_list",
    "extra_mime_types",
    "listening_ports",
    "document_root",
    "ssl_certificate",
    "num_threads",
    "run_as_user",
    "url_rewrite_patterns",
    "hide_files_patterns",
    "request_timeout_ms",
    "decode_url",
    "websocket_root",
    "access_control_allow_origin",
    "error_pages",
};

TEST(OptionTable, RowsFollowTheOptionIndexes) {
    const option_def *rows = hs_get_valid_options();
    ASSERT_EQ(config_options, rows);
    int n = 0;
    while (rows[n].name != nullptr)
        n++;
    ASSERT_EQ(28, n);
    EXPECT_EQ(0, rows[28].type);
    EXPECT_EQ(nullptr, rows[28].default_value);
    for (int i = 0; i < NUM_OPTIONS; i++) {
        EXPECT_STREQ(kNames[i], rows[i].name) << i;
        EXPECT_EQ(i, get_option_index(kNames[i])) << kNames[i];
        EXPECT_GE(rows[i].type, 1);
        EXPECT_LE(rows[i].type, 6);
    }
    EXPECT_STREQ("cgi_pattern", rows[0].name);
    EXPECT_EQ(6, rows[0].type);
    EXPECT_EQ(ERROR_PAGES, get_option_index("error_pages"));
    EXPECT_EQ(ENABLE_KEEP_ALIVE, get_option_index("enable_keep_alive"));
}

TEST(OptionTable, LookupIsExactAndCaseSensitive) {
    for (const char *name :
         {"Listening_ports", "LISTENING_PORTS", "listening_port", "listening_ports ", "", "x"})
        EXPECT_EQ(-1, get_option_index(name)) << name;
    EXPECT_EQ(-1, get_option_index(nullptr));
}

TEST(LoadOptions, DefaultsWithoutOptions) {
    struct Case {
        int index;
        const char *value; // null: no value
    } defaults[] = {
        {CGI_PATTERN, "**.cgi$|**.pl$|**.php$"},
        {SSI_PATTERN, "**.shtml$|**.shtm$"},
        {ENABLE_DIRECTORY_LISTING, "yes"},
        {INDEX_FILES, "index.xhtml,index.html,index.htm,index.cgi,index.shtml,index.php"},
        {ENABLE_KEEP_ALIVE, "no"},
        {LISTENING_PORTS, "8080"},
        {NUM_THREADS, "50"},
        {REQUEST_TIMEOUT_MS, "30000"},
        {DECODE_URL, "yes"},
        {ACCESS_CONTROL_ALLOW_ORIGIN, "*"},
        {SSL_CERTIFICATE, nullptr},
        {DOCUMENT_ROOT, nullptr},
        {ERROR_PAGES, nullptr},
        {ERROR_LOG_FILE, nullptr},
    };
    for (bool null_list : {true, false}) {
        Loaded l({}, true, null_list);
        ASSERT_EQ(1, l.result);
        EXPECT_TRUE(messages.empty());
        ASSERT_NE(nullptr, l.ctx->config[AUTHENTICATION_DOMAIN]);
        EXPECT_STRNE("", l.ctx->config[AUTHENTICATION_DOMAIN]);
        for (const Case &c : defaults) {
            if (c.value == nullptr) {
                EXPECT_EQ(nullptr, l.ctx->config[c.index]) << kNames[c.index];
            } else {
                EXPECT_STREQ(c.value, l.ctx->config[c.index]) << kNames[c.index];
                // A heap copy owned by the context, not the table's text.
                EXPECT_NE(config_options[c.index].default_value, l.ctx->config[c.index]);
            }
        }
    }
}

TEST(LoadOptions, FailuresReportTheirMessage) {
    struct Case {
        std::vector<const char *> list;
        const char *message;
    } cases[] = {
        {{"foo", "1"}, "Invalid option: foo"},
        {{"Listening_ports", "8080"}, "Invalid option: Listening_ports"},
        {{"num_threads", "5", "bogus", "x"}, "Invalid option: bogus"},
        {{"num_threads", nullptr}, "num_threads: option value cannot be NULL"},
        {{"document_root", "/tmp", "error_pages", nullptr},
         "error_pages: option value cannot be NULL"},
    };
    for (const Case &c : cases) {
        Loaded l(c.list);
        EXPECT_EQ(0, l.result) << c.message;
        ASSERT_EQ(1u, messages.size()) << c.message;
        EXPECT_EQ(c.message, messages[0]);
        // A context-level report: the record points at the new context and has no request.
        EXPECT_EQ(l.ctx.get(), message_ctx_seen);
        EXPECT_EQ(nullptr, message_method_seen);
    }
}

TEST(LoadOptions, DuplicateWarnsOnceAndTheLaterValueWins) {
    std::string first = "5", second = "7";
    Loaded l({"num_threads", first.c_str(), "document_root", "/x", "num_threads", second.c_str()});
    ASSERT_EQ(1, l.result);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("warning: num_threads: duplicate option", messages[0]);
    EXPECT_STREQ("7", l.ctx->config[NUM_THREADS]);
    EXPECT_NE(second.c_str(), l.ctx->config[NUM_THREADS]); // a copy
    EXPECT_STREQ("/x", l.ctx->config[DOCUMENT_ROOT]);
}

TEST(LoadOptions, GivenValuesReplaceDefaultsAndEmptyTextIsAValue) {
    Loaded l({"listening_ports", "127.0.0.1:0", "enable_keep_alive", "yes", "ssl_certificate", ""});
    ASSERT_EQ(1, l.result);
    EXPECT_STREQ("127.0.0.1:0", l.ctx->config[LISTENING_PORTS]);
    EXPECT_STREQ("yes", l.ctx->config[ENABLE_KEEP_ALIVE]);
    ASSERT_NE(nullptr, l.ctx->config[SSL_CERTIFICATE]);
    EXPECT_STREQ("", l.ctx->config[SSL_CERTIFICATE]);
    EXPECT_STREQ("50", l.ctx->config[NUM_THREADS]);
}

TEST(HsGetOption, UnknownUnsetAndSetOptions) {
    Loaded l({"document_root", "/srv"});
    ASSERT_EQ(1, l.result);
    const hs_context *ctx = l.ctx.get();
    EXPECT_EQ(nullptr, hs_get_option(ctx, "no_such_option"));
    EXPECT_EQ(nullptr, hs_get_option(ctx, "Document_root"));
    EXPECT_EQ(nullptr, hs_get_option(ctx, nullptr));
    const char *unset = hs_get_option(ctx, "ssl_certificate");
    ASSERT_NE(nullptr, unset);
    EXPECT_STREQ("", unset);
    EXPECT_STREQ("8080", hs_get_option(ctx, "listening_ports"));
    EXPECT_STREQ("/srv", hs_get_option(ctx, "document_root"));
    EXPECT_EQ(l.ctx->config[DOCUMENT_ROOT], hs_get_option(ctx, "document_root"));
}

TEST(LoadOptions, ContextLevelErrorGoesToTheErrorLogWithoutClient) {
    test_util::TempDir dir("tavrin_options");
    std::string path = dir.file("error.log");
    {
        Loaded l({"error_log_file", path.c_str(), "nonsense", "1"}, false);
        EXPECT_EQ(0, l.result);
    }
    std::string content = test_util::read_file(path);
    EXPECT_TRUE(std::regex_match(content, std::regex("\\[[0-9]{10,}\\] \\[error\\] \\[client \\] "
                                                     "Invalid option: nonsense\n")))
        << content;
}

} // namespace
