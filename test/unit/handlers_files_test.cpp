// File access layer: status queries, opening, in-memory files through open_file, hidden files
// and close-on-exec.
#include "fixture.h"
#include "handlers/handlers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

namespace handlers_files_test {

using namespace tavrin;

namespace {

// The tests compare this array's address as well as its size: "hi there" is 8 characters, and the
// terminating zero is not counted in the length open_blah reports.
const char kMemory[] = "hi there";

// Answers for exactly one path. A null return declines the path, and *len is then left unset, so
// it has meaning only beside a non-null result.
const char *open_blah(hs_connection *, const char *path, size_t *len) {
    if (strcmp(path, "./blah") != 0)
        return nullptr;
    *len = 8;
    return kMemory;
}

struct FilesTest : ::testing::Test {
    hs_context ctx{};
    hs_connection conn{};
    test_util::TempDir tmp{"hfiles"};
    // Has to stay declared after tmp: members are initialised in declaration order, and this one
    // copies the path from it.
    std::string dir = tmp.path;

    void SetUp() override { conn.ctx = &ctx; }
    void TearDown() override {
        // Each option slot is freed here, so a test may store only heap strings in ctx.config,
        // such as those from strdup. Slots left unset are null from the zeroed context, which free
        // accepts.
        for (int i = 0; i < NUM_OPTIONS; i++)
            free(ctx.config[i]);
    }
    std::string make_file(const std::string &name, const std::string &content) {
        return tmp.write(name, content);
    }
};

TEST_F(FilesTest, StatReportsFilesDirectoriesAndMissingPaths) {
    std::string file = make_file("ten.txt", "0123456789");
    struct file_info fi = {};
    EXPECT_EQ(hs_stat(&conn, file.c_str(), &fi), 1);
    EXPECT_EQ(fi.size, 10);
    EXPECT_EQ(fi.is_dir, 0);
    EXPECT_NE(fi.mtime, 0);
    EXPECT_EQ(fi.mem_data, nullptr);

    struct file_info di = {};
    EXPECT_EQ(hs_stat(&conn, dir.c_str(), &di), 1);
    EXPECT_EQ(di.is_dir, 1);

    struct file_info missing = {};
    // A marker value: finding 77 again afterwards shows that a failed lookup does not write the
    // size.
    missing.size = 77;
    EXPECT_EQ(hs_stat(&conn, " does not exist ", &missing), 0);
    EXPECT_EQ(missing.mtime, 0);
    EXPECT_EQ(missing.size, 77); // left as it was
}

TEST_F(FilesTest, FileWithModificationTimeZeroCountsAsAbsent) {
    std::string file = make_file("old.txt", "x");
    // Sets access and modification time to the epoch. The file exists on disk, yet hs_stat has to
    // return 0 for it.
    struct utimbuf times = {0, 0};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    struct file_info fi = {};
    EXPECT_EQ(hs_stat(&conn, file.c_str(), &fi), 0);
}

TEST_F(FilesTest, OpenFileCallbackServesPathsFromMemory) {
    ctx.callbacks.open_file = open_blah;
    struct file_info fi = {};
    EXPECT_EQ(hs_stat(&conn, "./blah", &fi), 1);
    EXPECT_EQ(fi.size, 8);
    // An in-memory file is found although its time is 0, unlike a file on disk, so callers must go
    // by the return value and not by mtime.
    EXPECT_EQ(fi.mtime, 0);
    EXPECT_EQ(fi.is_dir, 0);
    EXPECT_EQ(fi.mem_data, kMemory);

    // Also for writing: the memory answer wins and no stream is opened.
    struct file_info wi = {};
    EXPECT_EQ(hs_fopen(&conn, "./blah", "wb+", &wi), 1);
    EXPECT_EQ(wi.stream, nullptr);
    EXPECT_EQ(wi.mem_data, kMemory);
    hs_fclose(&wi); // memory content is left alone
    hs_fclose(nullptr);

    // Paths the callback declines go to the file system.
    std::string file = make_file("disk.txt", "abc");
    struct file_info di = {};
    EXPECT_EQ(hs_fopen(&conn, file.c_str(), "rb", &di), 1);
    ASSERT_NE(di.stream, nullptr);
    EXPECT_EQ(di.mem_data, nullptr);
    // Zero-filled and larger than the file: the 3 bytes read leave a terminator behind them for
    // the string comparison.
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), di.stream), 3u);
    EXPECT_STREQ(buf, "abc");
    hs_fclose(&di);
    EXPECT_EQ(di.stream, nullptr);

    struct file_info none = {};
    EXPECT_EQ(hs_fopen(&conn, (dir + "/missing").c_str(), "rb", &none), 0);
    EXPECT_EQ(none.stream, nullptr);
}

TEST_F(FilesTest, PasswordFilesAreAlwaysHiddenAndPatternsHideMore) {
    struct Case {
        const char *path;
        int hidden;
    };
    const Case fixed[] = {
        {"/root/.htpasswd", 1},     {".htpasswd", 1},
        {"/root/a/.HTPASSWD", 1},   {"/root/x.HtPasswd", 1},
        {"/root/.htpasswd.old", 0}, {"/root/htpasswd", 0},
        {"/root/index.html", 0},    {"", 0},
    };
    for (const Case &c : fixed)
        EXPECT_EQ(must_hide_file(&ctx, c.path), c.hidden) << c.path;

    // With "|" between alternatives, the first pattern is tied to the end of the path by "$", so
    // a.bak is hidden but a.bak.txt is not. The password file matches neither pattern and must
    // still be hidden.
    ctx.config[HIDE_FILES_PATTERNS] = strdup("**.bak$|**/secret/**");
    const Case patterned[] = {
        {"/root/a.bak", 1},     {"/root/a.BAK", 1},    {"/root/secret/x", 1},
        {"/root/a.bak.txt", 0}, {"/root/public/x", 0}, {"/root/.htpasswd", 1},
    };
    for (const Case &c : patterned)
        EXPECT_EQ(must_hide_file(&ctx, c.path), c.hidden) << c.path;
}

TEST_F(FilesTest, OpenedStreamsAreMarkedCloseOnExec) {
    std::string file = make_file("f.txt", "x");
    struct file_info fi = {};
    ASSERT_EQ(hs_fopen(&conn, file.c_str(), "rb", &fi), 1);
    int fd = fileno(fi.stream);
    // Clears the descriptor flags first, so the check below can pass only if fclose_on_exec itself
    // sets FD_CLOEXEC, whatever hs_fopen did before.
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
    fclose_on_exec(&fi, &conn);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    hs_fclose(&fi);
    fclose_on_exec(nullptr, &conn); // nothing to mark
}

} // namespace

} // namespace handlers_files_test
