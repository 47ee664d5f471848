// Tests of the option table, option lookup and the loading of option lists into a context.
#include "engine/engine.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace engine_options_test {

using namespace tavrin;

namespace {

// Checks how option names and texts become a context's config strings and typed settings. The load
// tests build a Loaded, which runs load_options on a new context, and then look at its result, at
// config or hs_get_option, and at what collect left in these globals. The globals describe the
// latest load, since making a Loaded clears messages, so they must be read before the next one is
// made. Number parsing and store_setting are also tested on their own, without a context, and the
// last test goes through hs_start.
std::vector<std::string> messages;
hs_context *message_ctx_seen;
// Set by each callback but not reset by Loaded, so it means something only once a message is known
// to have arrived.
const char *message_method_seen;

// Reads the connection during the call, because a context-level report comes on a per-thread
// record that is cleared for its next use. Returning 1 marks the message as handled and keeps it
// out of any error log file.
int collect(hs_connection *conn, const char *msg) {
    messages.push_back(msg);
    message_ctx_seen = conn->ctx;
    message_method_seen = conn->request_info.request_method;
    return 1;
}

// A fresh zeroed context with a collecting log_message callback; frees its values at the end.
struct Loaded {
    std::unique_ptr<hs_context> ctx{new hs_context()};
    // Neither of the loader's answers, 1 for success and 0 for failure, so it cannot pass for
    // either.
    int result = -1;
    // Takes the list by value in order to append the null name that ends it. With null_list the
    // loader gets a null pointer in place of a list, and without the callback its reports can go
    // to the error log file.
    explicit Loaded(std::vector<const char *> list, bool with_callback = true,
                    bool null_list = false) {
        messages.clear();
        message_ctx_seen = nullptr;
        // Installed before the load, as load_options reports its errors through it.
        if (with_callback)
            ctx->callbacks.log_message = collect;
        list.push_back(nullptr);
        result = load_options(ctx.get(), null_list ? nullptr : list.data());
    }
    // The config texts are heap copies that the context does not release by itself here. Typed
    // text settings share these pointers, so they must not be freed a second time. Unset options
    // are null, which free accepts.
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
    // The count stops at the row with the null name, so this also proves that the table is
    // terminated. That last row must be zero in its other fields too.
    ASSERT_EQ(28, n);
    EXPECT_EQ(0, rows[28].type);
    EXPECT_EQ(nullptr, rows[28].default_value);
    // An option's index is at once its row in the table and its slot in config. A row moved
    // without its index would send values to the wrong option, so each name is checked in both
    // directions.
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

// Near misses must not be found: other letter case, a missing last letter, a trailing space, the
// empty name. A null name gives -1 as well.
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
    // A null pointer and a list holding nothing but its end mark must load the same defaults.
    for (bool null_list : {true, false}) {
        Loaded l({}, true, null_list);
        ASSERT_EQ(1, l.result);
        EXPECT_TRUE(messages.empty());
        // The default domain is not spelled out here. It only has to be there and not be empty.
        ASSERT_NE(nullptr, l.ctx->config[AUTHENTICATION_DOMAIN]);
        EXPECT_STRNE("", l.ctx->config[AUTHENTICATION_DOMAIN]);
        for (const Case &c : defaults) {
            // An option without a default keeps a null slot, which is how code that reads config
            // tells "not set" from a value.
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
    // The third row puts a good option before the bad one, and the last two end in a name whose
    // value is null. The null value must be reported, not taken for the end of the list.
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
        // Exactly one message: the load fails with the reason for it and nothing besides.
        ASSERT_EQ(1u, messages.size()) << c.message;
        EXPECT_EQ(c.message, messages[0]);
        // A context-level report: the record points at the new context and has no request.
        EXPECT_EQ(l.ctx.get(), message_ctx_seen);
        // No request method is what marks a report as belonging to the context and not to a
        // request.
        EXPECT_EQ(nullptr, message_method_seen);
    }
}

TEST(LoadOptions, DuplicateWarnsOnceAndTheLaterValueWins) {
    // Held in strings of the test's own, so that the stored pointer can be compared with the
    // caller's and shown to be a different one.
    std::string first = "5", second = "7";
    Loaded l({"num_threads", first.c_str(), "document_root", "/x", "num_threads", second.c_str()});
    ASSERT_EQ(1, l.result);
    // A duplicate is a warning and no failure: the result is still 1, and three other values in
    // the list cause no message.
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
    // Empty text is stored as text, so the slot is not null. hs_get_option would not show the
    // difference, as it answers "" for an unset option too.
    ASSERT_NE(nullptr, l.ctx->config[SSL_CERTIFICATE]);
    EXPECT_STREQ("", l.ctx->config[SSL_CERTIFICATE]);
    EXPECT_STREQ("50", l.ctx->config[NUM_THREADS]);
}

TEST(HsGetOption, UnknownUnsetAndSetOptions) {
    Loaded l({"document_root", "/srv"});
    ASSERT_EQ(1, l.result);
    const hs_context *ctx = l.ctx.get();
    // Null is kept for names that are no option at all, including one in the wrong case and a null
    // name. A known option that is not set gives "" instead, so a caller can tell a misspelling
    // from an unset value.
    EXPECT_EQ(nullptr, hs_get_option(ctx, "no_such_option"));
    EXPECT_EQ(nullptr, hs_get_option(ctx, "Document_root"));
    EXPECT_EQ(nullptr, hs_get_option(ctx, nullptr));
    const char *unset = hs_get_option(ctx, "ssl_certificate");
    ASSERT_NE(nullptr, unset);
    EXPECT_STREQ("", unset);
    EXPECT_STREQ("8080", hs_get_option(ctx, "listening_ports"));
    EXPECT_STREQ("/srv", hs_get_option(ctx, "document_root"));
    // The answer is the context's own pointer, not a copy: callers must not free it or use it
    // after the context is gone.
    EXPECT_EQ(l.ctx->config[DOCUMENT_ROOT], hs_get_option(ctx, "document_root"));
}

TEST(LoadOptions, ContextLevelErrorGoesToTheErrorLogWithoutClient) {
    test_util::TempDir dir("tavrin_options");
    std::string path = dir.file("error.log");
    {
        // Without a callback the report goes to the file named in the same list, so the path is
        // given ahead of the bad name. There is no peer, hence the empty client field.
        Loaded l({"error_log_file", path.c_str(), "nonsense", "1"}, false);
        EXPECT_EQ(0, l.result);
    }
    std::string content = test_util::read_file(path);
    EXPECT_TRUE(std::regex_match(content, std::regex("\\[[0-9]{10,}\\] \\[error\\] \\[client \\] "
                                                     "Invalid option: nonsense\n")))
        << content;
}

// Numbers are read once, by one rule: base 10, no digit is 0, below 0 is 0, past the field's
// limit is the limit (so that no later conversion to int can overflow).
TEST(ParseNumberOption, OneRuleForEveryNumber) {
    // Leading blanks and a plus sign are accepted and reading stops at the first other character,
    // so "  42ms" is 42 and "1e5" is 1. 2147483648 is one more than INT_MAX and comes back as
    // INT_MAX. A negative number too large for 64 bits is still 0, not the limit.
    struct Case {
        const char *text;
        int64_t limit;
        int64_t expected;
    } cases[] = {
        {nullptr, INT_MAX, 0},
        {"", INT_MAX, 0},
        {"abc", INT_MAX, 0},
        {"30000", INT_MAX, 30000},
        {"  42ms", INT_MAX, 42},
        {"+7", INT_MAX, 7},
        {"-5", INT_MAX, 0},
        {"-99999999999999999999", INT_MAX, 0},
        {"0", INT_MAX, 0},
        {"65537", INT_MAX, 65537},
        {"2147483648", INT_MAX, INT_MAX},
        {"99999999999999999999", INT_MAX, INT_MAX},
        {"99999999999999999999", INT64_MAX, INT64_MAX},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"1e5", INT_MAX, 1},
        {"100", 50, 50},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, parse_number_option(c.text, c.limit))
            << (c.text ? c.text : "(null)") << " limit " << c.limit;
}

// The parse of one row into a field of each kind, as an extra option's row does it.
TEST(StoreSetting, EachKindOfField) {
    // One field for each kind of setting. Rows find their field by byte offset, so the same
    // store_setting works on any such struct.
    struct Record {
        int small;
        int64_t big;
        bool flag;
        const char *text;
    };
    const setting_row small{0, SETTING_INT, offsetof(Record, small), INT64_MAX};
    const setting_row big{0, SETTING_INT64, offsetof(Record, big), INT64_MAX};
    // Writes the same field as the row above but with a lower limit, to show that the limit
    // belongs to the row and not to the field's type.
    const setting_row capped{0, SETTING_INT64, offsetof(Record, big), 65536};
    const setting_row flag{0, SETTING_FLAG, offsetof(Record, flag), 0};
    const setting_row text{0, SETTING_TEXT, offsetof(Record, text), 0};
    // Start values that differ from what the first store into each number field must leave, so a
    // store that does nothing is noticed.
    Record r{-1, -1, true, "old"};

    store_setting(&r, &small, "99999999999"); // an int field never takes more than INT_MAX
    EXPECT_EQ(INT_MAX, r.small);
    // A missing text is written as 0. The old number is not kept.
    store_setting(&r, &small, nullptr);
    EXPECT_EQ(0, r.small);
    store_setting(&r, &big, "99999999999");
    EXPECT_EQ(99999999999, r.big);
    store_setting(&r, &capped, "70000");
    EXPECT_EQ(65536, r.big);
    store_setting(&r, &big, "-3");
    EXPECT_EQ(0, r.big);

    // Only the word "yes" turns a switch on, in any letter case. Everything else is off without an
    // error, even "y" or "yes " with a blank at the end.
    struct {
        const char *text;
        bool expected;
    } flags[] = {{"yes", true}, {"YES", true}, {"Yes", true},    {"no", false},
                 {"y", false},  {"", false},   {nullptr, false}, {"yes ", false}};
    for (const auto &f : flags) {
        // Start from the opposite value, so the check fails if the store leaves the field alone.
        r.flag = !f.expected;
        store_setting(&r, &flag, f.text);
        EXPECT_EQ(f.expected, r.flag) << (f.text ? f.text : "(null)");
    }

    const char *value = "/srv/www";
    store_setting(&r, &text, value);
    EXPECT_EQ(value, r.text); // the context's own copy, not a new one
    store_setting(&r, &text, nullptr);
    EXPECT_EQ(nullptr, r.text);
    EXPECT_EQ(0, r.small); // the other rows wrote their own fields only
}

TEST(LoadOptions, TypedSettingsFollowTheTexts) {
    {
        Loaded l({});
        ASSERT_EQ(1, l.result);
        // Typed fields are filled from the default texts too, so code that reads settings need not
        // know whether an option was given: "50" became 50 and "no" became false.
        const settings &s = l.ctx->settings;
        EXPECT_EQ(50, s.num_threads);
        EXPECT_EQ(30000, s.request_timeout_ms);
        EXPECT_FALSE(s.keep_alive);
        EXPECT_TRUE(s.directory_listing);
        EXPECT_TRUE(s.decode_url);
    }
    {
        // 99999999999 is above INT_MAX (2147483647) and is cut to it, while 65537 fits and passes
        // unchanged. The loader only limits numbers to their field and leaves it to others to
        // refuse a value.
        Loaded l({"num_threads", "65537", "request_timeout_ms", "99999999999", "enable_keep_alive",
                  "YES", "enable_directory_listing", "no", "decode_url", "No"});
        ASSERT_EQ(1, l.result);
        const settings &s = l.ctx->settings;
        EXPECT_EQ(65537, s.num_threads); // hs_start refuses it: too many worker threads
        EXPECT_EQ(INT_MAX, s.request_timeout_ms);
        EXPECT_TRUE(s.keep_alive);
        EXPECT_FALSE(s.directory_listing);
        EXPECT_FALSE(s.decode_url);
        // The texts stay as given: hs_get_option answers with them.
        EXPECT_STREQ("99999999999", hs_get_option(l.ctx.get(), "request_timeout_ms"));
        EXPECT_STREQ("YES", hs_get_option(l.ctx.get(), "enable_keep_alive"));
    }
    {
        // Texts that make no useful number do not fail the load: "-4" is below 0 and "none" has no
        // digit, so both give 0 and not the defaults 50 and 30000.
        Loaded l({"num_threads", "-4", "request_timeout_ms", "none"});
        ASSERT_EQ(1, l.result);
        EXPECT_EQ(0, l.ctx->settings.num_threads);
        EXPECT_EQ(0, l.ctx->settings.request_timeout_ms); // no limit
    }
}

// The second table: its own rows, never mixed into hs_get_valid_options, with names of its own,
// loaded and answered like the specified ones.
TEST(ExtraOptions, SecondTableBesideTheSpecifiedOne) {
    const option_def *extra = hs_get_extra_options();
    ASSERT_EQ(extra_options, extra);
    int n = 0;
    while (extra[n].name != nullptr)
        n++;
    EXPECT_EQ(NUM_EXTRA_OPTIONS, n);
    EXPECT_EQ(0, extra[n].type);
    EXPECT_EQ(nullptr, extra[n].default_value);
    for (int i = 0; i < n; i++) {
        const char *name = extra[i].name;
        // Numbering goes on where the specified table ends, so one index names an option in either
        // table and one config array serves both.
        EXPECT_EQ(NUM_OPTIONS + i, get_option_index(name)) << name;
        EXPECT_GE(extra[i].type, 1) << name;
        EXPECT_LE(extra[i].type, 6) << name;
        // The tables share one lookup by name, so a name found in both could reach only one of its
        // rows.
        for (int j = 0; j < NUM_OPTIONS; j++)
            EXPECT_STRNE(kNames[j], name);
        for (const char *c = name; *c != '\0'; c++)
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_') << name;

        // Its default without options, a given value, and a duplicate warning, as for the others.
        Loaded d({});
        ASSERT_EQ(1, d.result);
        // An extra option without a default reads as "", the same answer as for a specified one
        // that is not set.
        EXPECT_STREQ(extra[i].default_value != nullptr ? extra[i].default_value : "",
                     hs_get_option(d.ctx.get(), name));
        // Making l clears messages, so the count below belongs to this load alone and not to the
        // one of d.
        Loaded l({name, "1", name, "2"});
        ASSERT_EQ(1, l.result) << name;
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(std::string("warning: ") + name + ": duplicate option", messages[0]);
        EXPECT_STREQ("2", hs_get_option(l.ctx.get(), name));
    }
}

// Every extra row has a typed field of a kind that fits its type code, and loading the options
// fills it by the same rules as the specified ones.
TEST(ExtraOptions, TypedFieldsAreParsedAtLoad) {
    for (int i = NUM_OPTIONS; i < NUM_ALL_OPTIONS; i++) {
        // The option index runs on from the first table, so its row here is the index less
        // NUM_OPTIONS.
        const option_def &def = extra_options[i - NUM_OPTIONS];
        const setting_row *row = setting_for(i);
        ASSERT_NE(nullptr, row) << def.name;
        // Type 1 must have one of the two integer kinds and type 5 the flag kind. The comparisons
        // work both ways, so a text option with a number field fails as well.
        const bool number = def.type == 1, flag = def.type == 5;
        EXPECT_EQ(number, row->kind == SETTING_INT || row->kind == SETTING_INT64) << def.name;
        EXPECT_EQ(flag, row->kind == SETTING_FLAG) << def.name;
        // The number is too large even for 64 bits, so each numeric field must end at its row's
        // limit. This makes the limit visible without knowing it for each option.
        const char *given = number ? "99999999999999999999" : flag ? "YES" : "text";
        Loaded l({def.name, given});
        ASSERT_EQ(1, l.result);
        // The row's offset counts bytes from the start of settings, so the field is reached
        // through a char pointer and then read as the type its kind stands for.
        const char *field = reinterpret_cast<const char *>(&l.ctx->settings) + row->offset;
        switch (row->kind) {
        case SETTING_INT:
            // An int field stops at the lower of its row's limit and INT_MAX: a row that allows
            // INT64_MAX still gives INT_MAX here.
            EXPECT_EQ(row->limit < INT_MAX ? row->limit : INT_MAX,
                      *reinterpret_cast<const int *>(field))
                << def.name;
            break;
        case SETTING_INT64:
            EXPECT_EQ(row->limit, *reinterpret_cast<const int64_t *>(field)) << def.name;
            break;
        case SETTING_FLAG:
            EXPECT_TRUE(*reinterpret_cast<const bool *>(field)) << def.name;
            break;
        default:
            // A text field holds the same pointer as config, so it is valid only as long as that
            // slot is and has no memory of its own to free.
            EXPECT_EQ(l.ctx->config[i], *reinterpret_cast<const char *const *>(field)) << def.name;
        }
    }
    // The specified numbers and switches have theirs too.
    for (int i :
         {NUM_THREADS, REQUEST_TIMEOUT_MS, ENABLE_KEEP_ALIVE, ENABLE_DIRECTORY_LISTING, DECODE_URL})
        EXPECT_NE(nullptr, setting_for(i)) << kNames[i];
    // Not every option has a typed field. For one used as text through config, setting_for answers
    // null, and callers have to expect that.
    EXPECT_EQ(nullptr, setting_for(DOCUMENT_ROOT));
}

TEST(ExtraOptions, StartRefusesNamesOfNeitherTable) {
    // No Loaded is made in this test, so what an earlier test left in messages has to be cleared
    // by hand.
    messages.clear();
    hs_callbacks cb{};
    cb.log_message = collect;
    // A valid option comes first, so the refusal is due to the unknown name alone. Port 0 would
    // let the system pick a free port.
    const char *options[] = {"listening_ports", "127.0.0.1:0", "event_loop", "1", nullptr};
    EXPECT_EQ(nullptr, hs_start(&cb, nullptr, options));
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Invalid option: event_loop", messages[0]);
}

} // namespace

} // namespace engine_options_test
