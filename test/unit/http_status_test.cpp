// Tests of reason phrases and the plain error answers of send_http_error.
#include "fixture.h"
#include "handlers/handlers.h"
#include "http/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace http_status_test {

using namespace tavrin;

namespace {

using PairConn = test_util::ConnPair;
using test_util::LogCapture;

// A regex fragment for the Date value, such as "Sun, 06 Nov 1994 08:49:37 GMT". It pins the layout
// and not the time, so the tests don't depend on the clock.
const char *kDate = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT";

TEST(ResponseCodeText, KnownCodesAndClassTexts) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {226, "IM used"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {408, "Request Time-out"},
        {416, "Requested range not satisfiable"},
        {418, "I am a teapot"},
        {422, "Unproccessable entity"},
        {451, "Unavailable For Legal Reasons"},
        {505, "HTTP Version not supported"},
        {511, "Network Authentication Required"},
        {199, "Information"},
        {299, "Success"},
        {306, "Redirection"},
        {499, "Client Error"},
        {509, "Server Error"},
        {600, ""},
        {99, ""},
        {0, ""},
        {-404, ""},
    };
    // Codes without a phrase of their own take the text of their hundred: 306 gives "Redirection"
    // and 509 gives "Server Error". Outside 100 to 599 the result is an empty string, not a null
    // pointer, which EXPECT_STREQ would tell apart.
    for (const Case &c : cases)
        EXPECT_STREQ(c.text, hs_get_response_code_text(c.code, nullptr));
}

// Two conditions must meet before a line is logged: the code has no phrase of its own, and a
// connection is given. The first two calls each miss one of them, so the log must still be empty
// after them.
TEST(ResponseCodeText, ReportsUnknownCodesOnlyWithAConnection) {
    PairConn p;
    EXPECT_STREQ("Success", hs_get_response_code_text(299, nullptr));
    EXPECT_STREQ("Not Found", hs_get_response_code_text(404, p.conn));
    EXPECT_TRUE(LogCapture::take().empty());

    EXPECT_STREQ("", hs_get_response_code_text(600, p.conn));
    // A class text does not count as knowing the code: 299 still returns "Success" but is reported
    // just like 600.
    EXPECT_STREQ("Success", hs_get_response_code_text(299, p.conn));
    std::vector<std::string> got = LogCapture::take();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("Unknown HTTP response code: 600", got[0]);
    EXPECT_EQ("Unknown HTTP response code: 299", got[1]);
}

TEST(SendHttpError, PlainAnswerWithBody) {
    PairConn p;
    send_http_error(p.conn, 404, "%s: %d", "no such thing", 7);
    EXPECT_EQ(404, p.conn->req.status_code);
    // The body is the line "Error 404: Not Found", a newline and the formatted message: 20 + 1 +
    // 16 = 37 bytes, which both Content-Length and body_bytes_sent must show.
    const std::string body = "Error 404: Not Found\nno such thing: 7";
    EXPECT_EQ(static_cast<int64_t>(body.size()), p.conn->req.body_bytes_sent);
    std::string got = p.answer();
    std::regex shape(std::string("HTTP/1\\.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: ") +
                     std::to_string(body.size()) + "\r\nDate: " + kDate +
                     "\r\nConnection: close\r\n\r\n");
    std::smatch m;
    // match_continuous ties the match to the first byte but lets text follow it. The length of the
    // match is then the size of the header block, and what is left must be exactly the body.
    ASSERT_TRUE(std::regex_search(got, m, shape, std::regex_constants::match_continuous)) << got;
    EXPECT_EQ(body, got.substr(static_cast<size_t>(m.length(0))));
}

TEST(SendHttpError, KeepAliveConnectionHeader) {
    PairConn p;
    char yes[] = "yes";
    p.ctx.config[ENABLE_KEEP_ALIVE] = yes;
    // The config entry must be set before load_settings runs, and the request is parsed after
    // that. The other tests skip these steps and get "Connection: close".
    load_settings(&p.ctx);
    p.parse("GET / HTTP/1.1\r\n\r\n");
    send_http_error(p.conn, 403, "%s", "");
    std::string got = p.answer();
    EXPECT_NE(std::string::npos,
              got.find("\r\nConnection: keep-alive\r\n\r\nError 403: Forbidden\n"))
        << got;
    // Locals are destroyed in reverse order, so the array goes before p. The pointer to it is
    // taken out of the config while the array still exists.
    p.ctx.config[ENABLE_KEEP_ALIVE] = nullptr;
    load_settings(&p.ctx);
}

// RFC 9110 8.6: neither a body nor a Content-Length on these.
TEST(SendHttpError, NoBodyForInformationalNoContentAndNotModified) {
    for (int status : {100, 101, 199, 204, 304}) {
        PairConn p;
        send_http_error(p.conn, status, "%s", "ignored");
        std::string got = p.answer();
        std::regex shape(std::string("HTTP/1\\.1 ") + std::to_string(status) +
                         " [^\r\n]+\r\nDate: " + kDate + "\r\nConnection: close\r\n\r\n");
        // regex_match must consume the whole answer, so a Content-Type, a Content-Length or the
        // text "ignored" after the blank line would all fail here.
        EXPECT_TRUE(std::regex_match(got, shape)) << got;
        EXPECT_EQ(0, p.conn->req.body_bytes_sent);
        EXPECT_EQ(status, p.conn->req.status_code);
    }
}

TEST(SendHttpError, UnknownStatusIsReportedAndAnsweredWithItsClassText) {
    PairConn p;
    send_http_error(p.conn, 600, "%s", "x");
    std::string got = p.answer();
    // 600 has an empty class text, yet the status line keeps the space after the code.
    EXPECT_EQ(0u, got.find("HTTP/1.1 600 \r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("\r\n\r\nError 600: \nx")) << got;
    std::vector<std::string> logged = LogCapture::take();
    // The phrase is used in both the status line and the body, but one answer may log the unknown
    // code only once.
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("Unknown HTTP response code: 600", logged[0]);
}

TEST(SendHttpError, BodyIsCutAt8191Characters) {
    PairConn p;
    std::string big(20000, 'z');
    // The limit covers the whole body, not just the message: the first line with its newline takes
    // 33 characters, so 8158 of the 20000 'z' remain. Content-Length must give the cut size, or
    // the client would wait for bytes that never come.
    send_http_error(p.conn, 500, "%s", big.c_str());
    std::string got = p.answer();
    EXPECT_NE(std::string::npos, got.find("\r\nContent-Length: 8191\r\n"));
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(8191u, body.size());
    EXPECT_EQ(0u, body.find("Error 500: Internal Server Error\nzzz"));
    EXPECT_EQ(8191, p.conn->req.body_bytes_sent);
}

// The callback is a plain function without room for test state, so its result and its records live
// in these globals. Each case sets them again before the call.
int error_calls;
int error_status_seen;
int error_result;
int on_http_error(hs_connection *, int status) {
    error_calls++;
    error_status_seen = status;
    return error_result;
}

// A callback result of 0 means the error has been handled and nothing more is sent. Any other
// value tried here, positive or negative, lets the plain answer go out.
TEST(SendHttpError, HttpErrorCallback) {
    struct Case {
        int result;         // what the callback returns
        int serving_page;   // serving_error_page before the call
        int expected_calls; // callback calls
        bool answered;      // the plain answer went out
    } cases[] = {
        {0, 0, 1, false},
        {1, 0, 1, true},
        {-1, 0, 1, true},
        {0, 1, 0, true}, // an error while serving an error page: no callback, plain text
    };
    for (const Case &c : cases) {
        PairConn p;
        p.ctx.callbacks.http_error = on_http_error;
        p.conn->req.serving_error_page = c.serving_page;
        error_calls = 0;
        error_status_seen = 0;
        error_result = c.result;
        send_http_error(p.conn, 418, "%s", "short and stout");
        std::string got = p.answer();
        EXPECT_EQ(c.expected_calls, error_calls) << c.result;
        if (c.expected_calls) {
            EXPECT_EQ(418, error_status_seen);
        }
        // The status is stored on the request in every case, even when the callback has taken over
        // and no bytes were sent.
        EXPECT_EQ(418, p.conn->req.status_code);
        if (c.answered) {
            EXPECT_EQ(0u, got.find("HTTP/1.1 418 I am a teapot\r\n")) << got;
        } else {
            EXPECT_EQ("", got);
            EXPECT_EQ(0, p.conn->req.body_bytes_sent);
        }
    }
}

// The error-page step is the context's hook: asked only while error_pages is set, and a page it
// sent ends the answer.
int page_statuses[4];
// Counts the hook calls and also picks the slot in page_statuses. The modulo keeps extra calls
// inside the array, while the count still shows how many there were.
int pages_asked;
// Claims to have sent a page for 404 without writing anything, so a handled error shows up as a
// missing answer.
int fake_error_page(hs_connection *, int status) {
    page_statuses[pages_asked++ % 4] = status;
    return status == 404 ? 1 : 0;
}

TEST(SendHttpError, ErrorPagesAreReachedThroughTheContextHook) {
    char dir[] = "/tmp";
    pages_asked = 0;
    // Four errors are sent in all, two per status, and only the second of each pair may reach the
    // hook. That gives two hook calls, 404 first and then 500.
    for (int status : {404, 500}) {
        PairConn p;
        p.ctx.error_page_hook = fake_error_page;
        send_http_error(p.conn, status, "%s", "x"); // error_pages unset: not asked
        p.ctx.config[ERROR_PAGES] = dir;
        send_http_error(p.conn, status, "%s", "x");
        p.ctx.config[ERROR_PAGES] = nullptr;
        // Plain answers: both for 500, only the first for 404 (the hook sent its page).
        std::string got = p.answer();
        size_t answers = 0;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
             at = got.find("HTTP/1.1 ", at + 1))
            answers++;
        EXPECT_EQ(status == 404 ? 1u : 2u, answers) << got;
    }
    EXPECT_EQ(2, pages_asked);
    EXPECT_EQ(404, page_statuses[0]);
    EXPECT_EQ(500, page_statuses[1]);
}

TEST(SendHttpError, EmptyErrorPagesDirectoryFallsBackToPlainText) {
    test_util::TempDir dir("tavrin_status");
    PairConn p;
    p.set(ERROR_PAGES, (dir.path + "/").c_str());
    p.set(INDEX_FILES, "index.html,index.htm");
    p.ctx.error_page_hook = send_error_page;
    send_http_error(p.conn, 404, "%s", "gone");
    std::string got = p.answer();
    EXPECT_EQ(0u, got.find("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n")) << got;
    // The flag must be back at 0 after the fallback, since a request that still has it set skips
    // the http_error callback on its next error.
    EXPECT_EQ(0, p.conn->req.serving_error_page);
}

} // namespace

} // namespace http_status_test
