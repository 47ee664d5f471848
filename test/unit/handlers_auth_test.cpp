// hs_modify_passwords_file: entries added, changed and deleted in place, every other line kept,
// refused arguments leaving no file, the replacement that readers never see half-done, and
// concurrent editors that lose none of their changes.
// tavrin-test-labels: tsan
#include "tavrin.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace handlers_auth_test {

namespace {

// Edits a passwords file through hs_modify_passwords_file and compares the whole file, byte for
// byte, with text built here. The fixture gives each test a fresh directory with no file in it;
// line() builds the entry an edit should produce, spit() plants content and slurp() reads the
// result. Later tests look at the replacement step: the temporary name, the file mode, a reader
// running during edits and several editors at once.
std::string md5(const std::string &s) {
    // 32 hex digits and the ending NUL. The strings to hash are passed as a list that nullptr
    // closes.
    char out[33];
    hs_md5(out, s.c_str(), nullptr);
    return out;
}

std::string line(const std::string &user, const std::string &domain, const std::string &pass) {
    // The hash covers user, domain and password joined by colons, as in HTTP Digest: ("ann", "d",
    // "one") gives "ann:d:" followed by the MD5 of "ann:d:one".
    return user + ":" + domain + ":" + md5(user + ":" + domain + ":" + pass) + "\n";
}

std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void spit(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    // A fatal failure leaves just this helper; the calling test runs on and fails at its own
    // checks.
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

struct PasswordsFile : ::testing::Test {
    std::string dir, file;
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/hpwXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the name is set; the first modify of a test has to create the file.
        file = dir + "/passwords";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    int modify(const char *domain, const char *user, const char *pass) {
        return hs_modify_passwords_file(file.c_str(), domain, user, pass);
    }
};

TEST_F(PasswordsFile, EntriesAreAddedChangedAndDeletedInPlace) {
    // Every step works on the file the previous one left, so the order matters. An empty password
    // and a null one both delete. Changing ben keeps him between ann and cat, and deleting an
    // unknown user succeeds without changing the file.
    const struct {
        const char *user, *pass;
        std::string expected;
    } steps[] = {
        {"ann", "one", line("ann", "d", "one")},
        {"ann", "two", line("ann", "d", "two")},
        {"ben", "b", line("ann", "d", "two") + line("ben", "d", "b")},
        {"cat", "c", line("ann", "d", "two") + line("ben", "d", "b") + line("cat", "d", "c")},
        {"ben", "b2", line("ann", "d", "two") + line("ben", "d", "b2") + line("cat", "d", "c")},
        {"ann", "", line("ben", "d", "b2") + line("cat", "d", "c")},
        {"ben", nullptr, line("cat", "d", "c")},
        {"nobody", nullptr, line("cat", "d", "c")},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(modify("d", s.user, s.pass), 1) << s.user;
        EXPECT_EQ(slurp(file), s.expected) << s.user << " " << (s.pass ? s.pass : "(none)");
    }
    // No temporary file may be left behind after the edits.
    EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1);
}

TEST_F(PasswordsFile, OtherLinesAreKeptAsTheyAre) {
    // Lines the edit must copy unchanged: a comment, an include, a blank line, the same user in
    // another domain and a line that is no entry.
    std::string head = ":# people of the d domain\n"
                       ":include=/etc/other-passwords\n"
                       "\n"
                       "ann:other:" +
                       md5("x") + "\n" + "malformed line\n";
    spit(file, head + line("ann", "d", "old") + "last:d:" + md5("y")); // no final line feed
    ASSERT_EQ(modify("d", "ann", "new"), 1);
    // The last line had no line feed, and changing another entry must not add one.
    EXPECT_EQ(slurp(file), head + line("ann", "d", "new") + "last:d:" + md5("y"));
    // Appending does need that line feed first; otherwise zed's entry would run on at the end of
    // the last line.
    ASSERT_EQ(modify("d", "zed", "z"), 1);
    EXPECT_EQ(slurp(file),
              head + line("ann", "d", "new") + "last:d:" + md5("y") + "\n" + line("zed", "d", "z"));
    // A line longer than any fixed buffer stays one line.
    std::string long_comment = ":#" + std::string(3000, 'c') + "\n";
    spit(file, long_comment + line("ann", "d", "a"));
    ASSERT_EQ(modify("d", "ann", nullptr), 1);
    EXPECT_EQ(slurp(file), long_comment);
}

TEST_F(PasswordsFile, RefusedArgumentsLeaveNoFile) {
    // One character over the limit; the last check of this test shows that 255 still pass.
    std::string long_name(256, 'u');
    // A colon would shift the fields of an entry and a line feed would start a new line. Other
    // control characters, DEL (0x7f) included, null names and names that are too long are refused
    // as well.
    const struct {
        const char *domain, *user;
    } cases[] = {
        {"d", "us:er"},  {"do:main", "user"},      {"d", "us\ner"},
        {"d\t", "user"}, {"d", nullptr},           {nullptr, "user"},
        {"d", "us\x7f"}, {"d", long_name.c_str()}, {long_name.c_str(), "u"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(modify(c.domain, c.user, "pw"), 0)
            << (c.domain ? c.domain : "(null)") << " " << (c.user ? c.user : "(null)");
        // Checked after each case, so a refused call that created even an empty file is caught.
        EXPECT_EQ(access(file.c_str(), F_OK), -1);
    }
    EXPECT_EQ(hs_modify_passwords_file(nullptr, "d", "u", "p"), 0);
    EXPECT_EQ(hs_modify_passwords_file((dir + "/no/such/dir/f").c_str(), "d", "u", "p"), 0);
    // 255 characters still fit an entry.
    EXPECT_EQ(modify("d", std::string(255, 'u').c_str(), "pw"), 1);
}

TEST_F(PasswordsFile, ReplacementKeepsModeAndIgnoresALinkAtTheTemporaryName) {
    ASSERT_EQ(modify("d", "ann", "a"), 1);
    // An unusual mode, so that a replacement created with default permissions would show.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string victim = dir + "/victim";
    spit(victim, "untouched");
    // The link sits at the name the replacement is written to. Following it would overwrite the
    // victim, so the edit must fail with 0 and leave the victim's text alone.
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    ASSERT_EQ(modify("d", "ben", "b"), 0); // the link is not written through
    EXPECT_EQ(slurp(victim), "untouched");
    ASSERT_EQ(unlink((file + ".tmp").c_str()), 0);
    // Once the link is gone the same edit works, and ann's entry shows that the refused attempt
    // did no damage.
    ASSERT_EQ(modify("d", "ben", "b"), 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(slurp(file), line("ann", "d", "a") + line("ben", "d", "b"));
}

TEST_F(PasswordsFile, ReadersSeeTheOldOrTheNewFileNeverAPart) {
    // zed is added after ann and never edited again, so every complete version of the file ends
    // with this line.
    std::string tail = line("zed", "d", "z");
    ASSERT_EQ(modify("d", "ann", "0"), 1);
    ASSERT_EQ(modify("d", "zed", "z"), 1);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string s = slurp(file);
            reads++;
            // A cut file lacks the ending. A moment without any file counts as torn too, because
            // "<missing>" is shorter than the 39 bytes of the entry.
            if (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail))
                torn++;
        }
    });
    for (int i = 1; i <= 300; i++)
        ASSERT_EQ(modify("d", "ann", std::to_string(i).c_str()), 1);
    done = true;
    reader.join();
    // With no reads at all, a torn count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

// Editors on many threads at once (as from several requests of an application) each rewrite the
// whole file: every one of their changes must be in the result, each entry once.
TEST_F(PasswordsFile, ConcurrentEditorsLoseNoChange) {
    // 8 threads with 25 users each make 200 distinct entries. If two editors read the same old
    // file, the later replacement would drop the other's entry, and this test would count it as
    // lost.
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> editors;
    for (int t = 0; t < kThreads; t++)
        editors.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::string user = "u" + std::to_string(t) + "-" + std::to_string(i);
                if (modify("d", user.c_str(), "pw") != 1)
                    failed++;
            }
        });
    for (auto &e : editors)
        e.join();
    EXPECT_EQ(failed.load(), 0);
    std::string all = slurp(file);
    int lost = 0;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i++) {
            std::string entry = line("u" + std::to_string(t) + "-" + std::to_string(i), "d", "pw");
            size_t at = all.find(entry);
            // An entry counts as lost when it is absent and also when it appears twice.
            if (at == std::string::npos || all.find(entry, at + 1) != std::string::npos)
                lost++;
        }
    EXPECT_EQ(lost, 0) << "of " << kThreads * kEach << " entries";
    // Exactly 200 line feeds also rule out stray or broken lines that the search for entries would
    // not notice.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kThreads * kEach) << all;
}

} // namespace

} // namespace handlers_auth_test
