/*
 * Checks how a document's settings are turned into bytes, loaded, saved and located on disk. The
 * Codec tests work on CArchive buffers in memory, mostly through Stored and Loaded, while the
 * TempDir tests use real files in a directory made and removed around each test. Cases that could
 * hang, fill memory or need another user run in a forked child through InChild, which hands the
 * outcome back as text. kDefaultFile, the bytes of a fresh document, is the shared reference:
 * tests cut it, patch it, or compare a saved file with it. The ConfigPath tests check where the
 * configuration is placed, given the folder, the environment and what exists.
 */
#include "tavrel_doc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Three empty texts (one zero length byte each), then length 4 and "1.02", fill bytes 0 to 7; the
// 34 bytes of settings follow. Numbers are little-endian: F6 01 is 502, 80 25 00 00 is 9600. Tests
// index into this layout, so a change to it moves their offsets (3, 4, 8, 38) too.
const Bytes kDefaultFile = {0x00, 0x00, 0x00, 0x04, 0x31, 0x2E, 0x30, 0x32, 0x01, 0x00, 0x00,
                            0x00, 0x02, 0x00, 0x00, 0x00, 0xF6, 0x01, 0x01, 0x00, 0x00, 0x00,
                            0x80, 0x25, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};

// Serialize runs in the direction the archive was made for, so this and Loaded exercise the same
// function both ways. A failure to store is reported but does not stop the test.
Bytes Stored(CTavrelDoc& doc) {
    CArchive ar = CArchive::ForStoring();
    EXPECT_TRUE(doc.Serialize(ar));
    return ar.Data();
}

// Returns the result instead of checking it, because several tests expect the load to fail.
bool Loaded(CTavrelDoc& doc, Bytes data) {
    CArchive ar = CArchive::ForLoading(std::move(data));
    return doc.Serialize(ar);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every setting after the version text, as a fresh document writes it.
Bytes DefaultSettings() { return Bytes(kDefaultFile.begin() + 8, kDefaultFile.end()); }

// The defaults, written out: 9600 baud, 8 data bits, odd parity, one stop bit.
const DocumentSettings kDefaults{.m_masterPortNumber = 1,
                                 .m_slavePortNumber = 2,
                                 .m_tcpPort = 502,
                                 .m_serial = {9600, 8, 1, 0, 0, 0, 0},
                                 .m_mode = MODE_RTU,
                                 .m_staleSeconds = 10};

// A value in every field that no default has, the pad byte included.
const DocumentSettings kOddSettings{.m_masterPortNumber = -7,
                                    .m_slavePortNumber = 0x7FFFFFFF,
                                    .m_tcpPort = 65535,
                                    .m_serial = {38400, 7, 2, 2, 0xA5, 1, -1},
                                    .m_mode = MODE_ASCII,
                                    .m_staleSeconds = 3600};

void ExpectDefaults(const CTavrelDoc& doc) { EXPECT_EQ(doc.Settings(), kDefaults); }

// Changes both places a record is filled from: the reserved texts live in the AppState, the
// settings in the document. The app passed must be the one the document was built with, or the
// texts don't reach the record.
void SetOddValues(CTavrelDoc& doc, AppState& app) {
    app.m_reservedText1 = "first";
    // The explicit length keeps the leading zero byte; built from the literal alone, the string
    // would end before it.
    app.m_reservedText2 = std::string("\x00\xff\xe9", 3);
    // 300 characters are too many for a one-byte length, so this text also exercises the
    // three-byte prefix.
    app.m_reservedText3 = std::string(300, 'r');
    doc.Settings() = kOddSettings;
}

class TempDir : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty m_dir and
    // writes to "/tavrel.cfg".
    void SetUp() override {
        m_dir = tsupport::MakeTempDir("tavrel-doc");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/tavrel.cfg";
    }
    void TearDown() override {
        // The error_code overload doesn't throw, so a failed cleanup can't turn a passed test into
        // a failed one.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // Names come in directory order, which is unspecified. Callers therefore compare against at
    // most one name, or just the count.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // Replaces the whole content. The stream is a temporary that closes at the end of the
    // statement, so the data has reached the file before the caller goes on to chmod, truncate or
    // load it.
    void Write(const Bytes& data) {
        std::ofstream(m_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    // A file that is missing or can't be opened reads as empty, just like an empty file.
    Bytes Read() const {
        std::ifstream in(m_path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string m_dir, m_path;
};

constexpr uid_t kNobody = 65534;
// What InChild returns when the child can't become nobody.
const std::string kNoOtherUser = "can't run as another user here";

// Runs body in a child process and returns what it returns ("" when all
// held), or how the child ended. The child gets 5 s (a hang ends it by
// SIGALRM), at most `addressSpace` bytes of memory when that is set, and
// runs as nobody with `unprivileged`.
std::string InChild(const std::function<std::string()>& body, bool unprivileged = false,
                    rlim_t addressSpace = 0) {
    // The pipe carries the body's text to the parent. Failed gtest checks in a forked child would
    // not count in the parent, which is why bodies return a description instead of using EXPECT.
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(out[0]);
        // Set before the body runs, so a blocked open or an endless read ends the child and not
        // the whole test run.
        alarm(5);
        if (addressSpace != 0) {
            // Soft and hard limit are the same, so the body can't raise it again unless
            // privileged. Allocations beyond it fail, in C++ usually as std::bad_alloc.
            const rlimit limit{addressSpace, addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups, so groups go first and the user last.
        if (unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(3);
        // Whatever happens, the child ends here and never runs other tests.
        std::string result;
        // Without this, an exception would unwind into the child's copy of the test and on into
        // gtest. Caught, it becomes a result that differs from the empty one for success.
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        // A short write counts as a failure, so the parent is not given a cut-off message as if it
        // were the whole result.
        if (write(out[1], result.data(), result.size()) != static_cast<ssize_t>(result.size()))
            _exit(4);
        // _exit skips destructors, exit handlers and TearDown, so the child doesn't delete the
        // directory that the parent's test is still using.
        _exit(0);
    }
    // The parent must drop its own copy of the write end, or the read loop below would never see
    // the end of the data.
    close(out[1]);
    std::string result;
    char buffer[256];
    // Reading to the end comes before waitpid: a child whose result overfills the pipe would
    // otherwise block in write while the parent waits for it to exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child stopped by the alarm shows up here; on Linux that reads "child ended by signal 14".
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    // Status 3 is the child's own code for a failed change of user. Callers compare with this text
    // to skip the test instead of failing it.
    if (WEXITSTATUS(status) == 3) return kNoOtherUser;
    if (WEXITSTATUS(status) != 0) return "child exited with " + std::to_string(WEXITSTATUS(status));
    return result;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Zero means no limit to InChild.
constexpr rlim_t kSmallAddressSpace = 0;  // sanitizers reserve more than any limit allows
#else
// 256 MiB, written as 256 shifted left by 20 bits. The rlim_t operand makes the shift happen in
// that type and not in int.
constexpr rlim_t kSmallAddressSpace = rlim_t{256} << 20;
#endif

// A process id that is surely not running: a child that has been reaped.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Until it is reaped, an ended child remains as a zombie whose id still counts as existing, so
    // a check by signal 0 would find it alive.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Pins the format to literal bytes. A round trip alone would not notice a change made alike to
// storing and loading.
TEST(Codec, FreshDocumentWritesTheDefault42Bytes) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
    ExpectDefaults(doc);
    EXPECT_EQ(doc.m_version, "1.02");
    EXPECT_EQ(Stored(doc), kDefaultFile);
}

TEST(Codec, EveryFieldRoundTrips) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
    SetOddValues(doc, app);
    const Bytes data = Stored(doc);

    // A separate AppState makes sure the texts come out of the bytes and are not simply left over
    // from the document that stored them.
    AppState app2;
    CTavrelDoc back(app2, "/nonexistent/tavrel.cfg");
    ASSERT_TRUE(Loaded(back, data));
    EXPECT_EQ(app2.m_reservedText1, app.m_reservedText1);
    EXPECT_EQ(app2.m_reservedText2, app.m_reservedText2);
    EXPECT_EQ(app2.m_reservedText3, app.m_reservedText3);
    EXPECT_EQ(back.m_fileVersion, "1.02");
    EXPECT_EQ(back.Settings(), kOddSettings);
    // Storing again must give identical bytes, which also covers anything the field comparisons
    // above leave out.
    EXPECT_EQ(Stored(back), data);
}

// Up to 254 the length is one byte. From 255 it is FF and 16 bits, so 300 (0x012C) gives FF 2C 01.
// From 65534 it is FF FF FF and 32 bits, so 70000 (0x11170) gives 70 11 01 00 after them. 65534
// can't use the 16-bit form, because FF FE FF is the marker of 16-bit text.
TEST(Codec, TextLengthPrefixes) {
    struct Case {
        size_t length;
        Bytes prefix;
    };
    const Case cases[] = {
        {0, {0x00}},
        {4, {0x04}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {300, {0xFF, 0x2C, 0x01}},
        {65533, {0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        // A different last character reveals a text that has the right length but lost or shifted
        // its end.
        if (c.length > 0) text.back() = 'z';
        CArchive out = CArchive::ForStoring();
        out << text;
        ASSERT_EQ(out.Data().size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(
            Bytes(out.Data().begin(), out.Data().begin() + static_cast<long>(c.prefix.size())),
            c.prefix)
            << c.length;

        // Reading back must use up exactly what was written; with a byte left over, the next item
        // in a record would start at the wrong place.
        CArchive in = CArchive::ForLoading(out.Data());
        std::string back;
        in >> back;
        EXPECT_TRUE(in.Ok());
        EXPECT_EQ(back, text) << c.length;
        EXPECT_EQ(in.Remaining(), 0u);
    }
}

// The marker FF FE FF is followed by an ordinary length prefix that counts 16-bit units, not bytes
// or characters. In the second case six units give five output bytes: a unit up to 0xFF becomes
// that byte, 0x20AC becomes '?', and a surrogate pair becomes a single '?'.
TEST(Codec, SixteenBitTextBecomesLatin1) {
    // Spells out each unit low byte first, so the input doesn't depend on the byte order of the
    // machine running the test.
    auto units = [](std::initializer_list<uint16_t> list) {
        Bytes out;
        for (uint16_t u : list) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        }
        return out;
    };
    struct Case {
        const char* name;
        Bytes encoded;
        std::string text;
    };
    const Case cases[] = {
        {"empty", {0xFF, 0xFE, 0xFF, 0x00}, ""},
        {"Latin-1 and beyond",
         Concat({{0xFF, 0xFE, 0xFF, 0x06}, units({'A', 0xE9, 0x20AC, 0xFF, 0xD83D, 0xDE00})}),
         "A\xe9?\xff?"},  // the surrogate pair is one character
        {"lone surrogate", Concat({{0xFF, 0xFE, 0xFF, 0x02}, units({0xDC00, 'b'})}), "?b"},
        {"16-bit prefix", Concat({{0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}, Bytes(600, 0x00)}),
         std::string(300, '\0')},
        {"32-bit prefix",
         Concat({{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}, units({'h', 'i'})}),
         "hi"},
    };
    for (const Case& c : cases) {
        // As the first reserved text of an otherwise default file.
        AppState app;
        CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
        // The text under test is followed by two empty texts and the length of the version; the
        // default file from byte 4 on supplies "1.02" and the settings. If the decoder consumed
        // too much or too little, the version would no longer match.
        ASSERT_TRUE(Loaded(doc, Concat({c.encoded,
                                        {0x00, 0x00, 0x04},
                                        Bytes(kDefaultFile.begin() + 4, kDefaultFile.end())})))
            << c.name;
        EXPECT_EQ(app.m_reservedText1, c.text) << c.name;
        EXPECT_EQ(doc.m_fileVersion, "1.02");
        // Written back as 8-bit text.
        const Bytes stored = Stored(doc);
        // Enough for these cases, whose texts have at most 300 characters. A text of 65534 or more
        // would have a seven-byte prefix.
        const long prefix = c.text.size() < 255 ? 1 : 3;
        EXPECT_EQ(Bytes(stored.begin() + prefix,
                        stored.begin() + prefix + static_cast<long>(c.text.size())),
                  Bytes(c.text.begin(), c.text.end()))
            << c.name;
    }
}

TEST(Codec, OtherVersionsTakeOnlyTheReservedTexts) {
    // Near misses of "1.02": the match has to be exact, with no trimming, no numeric comparison
    // and no stop at a zero byte. The last entry is given its length of 5 so that it keeps the
    // trailing zero.
    const std::string versions[] = {"1.01", "1.020", "1.02 ", "1.2", "", std::string("1.02\0", 5)};
    for (const std::string& version : versions) {
        AppState app;
        CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
        // Starting from odd values shows that the load puts the settings back to the defaults and
        // doesn't merely leave them alone.
        SetOddValues(doc, app);
        CArchive ar = CArchive::ForStoring();
        ar << std::string("one") << std::string("two") << std::string("three") << version;
        // These are 10 bytes where this layout needs 34. The load must still succeed, which it can
        // do only if it does not try to read settings after a foreign version.
        ar << int32_t{9} << int32_t{9} << uint16_t{9};  // settings of another layout, cut short

        ASSERT_TRUE(Loaded(doc, ar.Data())) << version;
        EXPECT_EQ(doc.m_fileVersion, version);
        EXPECT_EQ(app.m_reservedText1, "one");
        EXPECT_EQ(app.m_reservedText2, "two");
        EXPECT_EQ(app.m_reservedText3, "three");
        ExpectDefaults(doc);
        // Rewritten in this layout.
        const Bytes stored = Stored(doc);
        // The last 39 bytes are the length byte, the four characters of the version and the 34
        // bytes of settings.
        EXPECT_EQ(Bytes(stored.end() - 39, stored.end()),
                  Concat({{0x04, '1', '.', '0', '2'}, DefaultSettings()}));
    }
}

TEST(Codec, BytesAfterTheRecordAreIgnored) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
    Bytes data = kDefaultFile;
    // The low byte of a little-endian 32-bit number. It holds 10 in the default file, and the
    // three bytes after it are zero, so the value becomes 77.
    data[38] = 77;  // stale-data time
    data.insert(data.end(), {0xDE, 0xAD});
    ASSERT_TRUE(Loaded(doc, data));
    EXPECT_EQ(doc.m_staleSeconds, 77);
}

TEST(Codec, EveryShortRecordFailsAndChangesNothing) {
    std::vector<std::pair<std::string, Bytes>> cases;
    // The lengths 0 to 41 cover a cut in the texts, the version and each setting. The full 42
    // bytes are left out because they load.
    for (size_t n = 0; n < kDefaultFile.size(); ++n)
        cases.emplace_back(
            "cut at " + std::to_string(n),
            Bytes(kDefaultFile.begin(), kDefaultFile.begin() + static_cast<long>(n)));
    // Each of these announces more than is there: 0x10 promises 16 characters and three follow;
    // below, 2C 01 promises 300 and one follows.
    cases.emplace_back("prefix past the end", Bytes{0x10, 'a', 'b', 'c'});
    cases.emplace_back("16-bit prefix past the end", Bytes{0xFF, 0x2C, 0x01, 'a'});
    cases.emplace_back("32-bit prefix of 4 GB",
                       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
    cases.emplace_back("16-bit characters, 4 G of them",
                       Bytes{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0});
    // Two 16-bit characters need four bytes and only three follow, so the second one is cut in
    // half.
    cases.emplace_back("odd byte of 16-bit text", Bytes{0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b'});
    cases.emplace_back("marker without prefix", Bytes{0xFF, 0xFE, 0xFF});
    cases.emplace_back("version prefix past the end",
                       Bytes{0x00, 0x00, 0x00, 0x05, '1', '.', '0', '2'});

    for (const auto& [name, data] : cases) {
        AppState app;
        // Neither this text nor the 55 below is a default, so both a partial load and a reset to
        // defaults would show. Loading has to be all or nothing: a cut in the last byte must not
        // leave the earlier texts already replaced.
        app.m_reservedText1 = "kept";
        CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
        doc.m_staleSeconds = 55;
        EXPECT_FALSE(Loaded(doc, data)) << name;
        EXPECT_EQ(app.m_reservedText1, "kept") << name;
        EXPECT_EQ(doc.m_staleSeconds, 55) << name;
        // The version found in the file is not recorded either when the record as a whole fails,
        // even where the version itself could be read.
        EXPECT_EQ(doc.m_fileVersion, "") << name;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With the address space capped far below 4 GB, reserving what a prefix
// announces would throw and end the process abnormally.
[[noreturn]] void LoadHugePrefixesUnderLimit() {
    const rlimit limit{256u << 20, 256u << 20};
    // The lowered limit can't be taken back by an ordinary process. That does no harm here, since
    // this runs in the child that EXPECT_EXIT creates and that ends with the function.
    setrlimit(RLIMIT_AS, &limit);
    // The first input announces 0xF0FFFFFF bytes and supplies one. The second announces 0x7FFFFFFF
    // 16-bit units, nearly 4 GiB, and supplies none.
    const Bytes inputs[] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 'a'},
                            {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}};
    for (const Bytes& data : inputs) {
        CArchive ar = CArchive::ForLoading(data);
        std::string text;
        ar >> text;
        // Status 1 tells a read that wrongly reported success apart from an abnormal end. Both
        // make the expected status 0 fail.
        if (ar.Ok()) std::exit(1);
    }
    std::exit(0);
}
#endif

TEST(Codec, HugePrefixAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers need more address space than the limit allows";
#else
    EXPECT_EXIT(LoadHugePrefixesUnderLimit(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Codec, FailedLoadStaysFailed) {
    // Two bytes are too few for the 32-bit number read first.
    CArchive ar = CArchive::ForLoading({0x01, 0x02});
    int32_t v = 5;
    ar >> v;
    EXPECT_FALSE(ar.Ok());
    // A failed read sets its target to zero instead of leaving the 5, so callers get a defined
    // value but must ask Ok() to learn whether it was read.
    EXPECT_EQ(v, 0);
    uint8_t b = 9;
    ar >> b;  // one byte is there, but the archive has already failed
    EXPECT_FALSE(ar.Ok());
    EXPECT_EQ(b, 0);
}

TEST_F(TempDir, FirstRunUsesDefaultsAndWritesThem) {
    AppState app;
    CTavrelDoc doc(app, m_path);
    // A missing file is a result of its own and not the one for a damaged file: the program can go
    // on with defaults and save them.
    EXPECT_EQ(doc.Load(), CTavrelDoc::LoadResult::NoFile);
    ExpectDefaults(doc);
    std::string error;
    ASSERT_TRUE(doc.Save(&error)) << error;
    EXPECT_EQ(Read(), kDefaultFile);
    // Also shows that the save left no temporary file beside the new one.
    EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.cfg"});

    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    // umask can only be read by setting it, so the old value is put back at once. It applies to
    // the whole process.
    const mode_t mask = umask(0);
    umask(mask);
    // A new file gets 0644 less the umask: 0644 with 022, 0600 with 077.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(TempDir, SavedSettingsSurviveARestart) {
    {
        // The block destroys the first document and its AppState before the second pair is made,
        // so the values can only come from the file.
        AppState app;
        CTavrelDoc doc(app, m_path);
        SetOddValues(doc, app);
        doc.m_staleSeconds = 42;
        ASSERT_TRUE(doc.Save(nullptr));
    }
    AppState app;
    CTavrelDoc doc(app, m_path);
    ASSERT_EQ(doc.Load(), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(doc.m_staleSeconds, 42);
    EXPECT_EQ(doc.m_serial.pad, 0xA5);
    EXPECT_EQ(app.m_reservedText3, std::string(300, 'r'));
}

TEST_F(TempDir, ShortFileEndsEarlyAndStaysAsItIs) {
    // No bytes at all, the three reserved texts without a version, a cut inside the settings, and
    // one byte short of complete.
    for (size_t n : {size_t{0}, size_t{3}, size_t{20}, size_t{41}}) {
        const Bytes cut(kDefaultFile.begin(), kDefaultFile.begin() + static_cast<long>(n));
        Write(cut);
        AppState app;
        CTavrelDoc doc(app, m_path);
        EXPECT_EQ(doc.Load(), CTavrelDoc::LoadResult::EndsEarly) << n;
        // The two entry points must agree that the file is there but unusable, and neither may
        // repair or overwrite it: the check below compares every byte.
        EXPECT_EQ(doc.OpenFile(m_path), CTavrelDoc::LoadResult::EndsEarly) << n;
        EXPECT_EQ(Read(), cut) << n;
    }
}

TEST_F(TempDir, UnreadableFileGivesDefaults) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file that another user can't read";
    Write(kDefaultFile);
    // The child must be able to pass through the directory, so that only the file's own mode keeps
    // it out.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_path.c_str(), 0600), 0);
    const std::string result = InChild(
        [&] {
            AppState app;
            CTavrelDoc doc(app, m_path);
            // 99 is not the default of 10, so this shows that Load leaves the document's settings
            // as they were when it can't open the file.
            doc.m_staleSeconds = 99;
            if (doc.Load() != CTavrelDoc::LoadResult::NoFile) return "not NoFile";
            return doc.m_staleSeconds == 99 ? "" : "settings changed";
        },
        true);
    if (result == kNoOtherUser) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Read without limits, /dev/zero never ends and a FIFO waits for a writer.
TEST_F(TempDir, NonRegularPathsAreRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<int(const std::string&)> make;
    };
    const std::string elsewhere = m_dir + "/folder";
    const Case cases[] = {
        {"link to /dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()); }},
        {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
        {"link to a directory",
         [&](const std::string& p) {
             // The bitwise or runs both calls and is nonzero if either returns -1. The link's
             // target is relative, so it is looked up in the directory that holds the link.
             return mkdir(elsewhere.c_str(), 0755) | symlink("folder", p.c_str());
         }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.make(m_path), 0) << c.name;
        struct stat before {};
        // lstat describes the link itself. With stat, a link replaced by something else could go
        // unnoticed.
        lstat(m_path.c_str(), &before);
        const std::string result = InChild(
            [&] {
                AppState app;
                CTavrelDoc doc(app, m_path);
                if (doc.Load() != CTavrelDoc::LoadResult::EndsEarly) return "Load";
                if (doc.OpenFile(m_path) != CTavrelDoc::LoadResult::EndsEarly) return "OpenFile";
                return "";
            },
            false, kSmallAddressSpace);
        EXPECT_EQ(result, "") << c.name;
        struct stat after {};
        lstat(m_path.c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        std::error_code ignored;
        // Removes a link and not what it points to. The folder exists in one case only, so the
        // error for the others is ignored.
        std::filesystem::remove(m_path, ignored);
        std::filesystem::remove(elsewhere, ignored);
    }
}

// Bytes this process may still map: what it maps now, from /proc/self/statm, plus headroom.
rlim_t AddressSpaceWith(rlim_t headroom) {
    // The first number in statm is the total size of the address space in pages, which is the
    // quantity RLIMIT_AS caps.
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    // Zero tells the caller that the size could not be learned. It must not reach InChild as a
    // limit, where it would mean no limit.
    return pages == 0 ? 0 : pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
}

// Loads path, counting the bytes read: "" when it gave expected reading no more than mostRead.
std::string LoadReading(const std::string& path, CTavrelDoc::LoadResult expected,
                        uint64_t mostRead) {
    AppState app;
    CTavrelDoc doc(app, path);
    uint64_t read = 0;
    // Passes each call on to the real read and adds up only what arrived; an end of file (0) or an
    // error (-1) adds nothing.
    doc.SetReadFunction([&read](int fd, void* bytes, size_t count) {
        const ssize_t got = ::read(fd, bytes, count);
        if (got > 0) read += static_cast<uint64_t>(got);
        return got;
    });
    if (doc.Load() != expected) return "unexpected result";
    return read > mostRead ? std::to_string(read) + " bytes read" : "";
}

// Sparse files: long on paper, nothing on disk. Only what the items span is read, as the
// read seam counts it; the child's memory limit only keeps a regression from filling memory.
TEST_F(TempDir, LongRegularFilesCostOnlyTheirItems) {
    // Four texts of 2^32 - 1 16-bit characters with their longest prefixes, then the settings.
    const off_t longest = 4 * (10 + 2 * off_t{0xFFFFFFFF}) + 34;
    // The most that may be read of a file whose record ends near its start. It allows for
    // block-wise reading but not for reading in proportion to the file's size.
    constexpr uint64_t kFirstRead = 64 * 1024;
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        Bytes start;
        off_t size;
        CTavrelDoc::LoadResult result;
        uint64_t mostRead;  // bytes
    };
    using R = CTavrelDoc::LoadResult;
    // A text of 3 MiB, then three empty ones: another version, so no settings.
    const uint64_t textSpan = 7 + 3 * kMiB + 3;
    // The longest record is 4 * (10 + 2 * 4294967295) + 34 = 34359738434 bytes. One byte more is
    // refused on size alone, with nothing read. Zeros load, because they are empty texts with an
    // empty version. The 4 GiB text may cost at most the 1 MiB that exists. The 3 MiB text spans
    // 3145738 bytes, and reading in doublings may overshoot to at most twice that.
    const Case cases[] = {
        {"the default file, then 1 GiB", kDefaultFile, off_t{1} << 30, R::Loaded, kFirstRead},
        {"8 GiB of zeros: empty texts, another version", {}, off_t{8} << 30, R::Loaded, kFirstRead},
        {"as long as a configuration can be", {}, longest, R::Loaded, kFirstRead},
        {"one byte longer", {}, longest + 1, R::EndsEarly, 0},
        {"a text of 4 GiB announced in 1 MiB",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         off_t{1} << 20,
         R::EndsEarly,
         kMiB},
        {"a text of 3 MiB in 1 GiB: read in doublings up to its end",
         {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x30, 0x00},
         off_t{1} << 30,
         R::Loaded,
         2 * textSpan},
    };
    for (const Case& c : cases) {
        // Write cuts the file back to the starting bytes first; truncate then extends it with a
        // hole that reads as zeros. In the other order the previous case's length would be lost or
        // its bytes kept.
        Write(c.start);
        if (truncate(m_path.c_str(), c.size) != 0) {
            ADD_FAILURE() << c.name << ": can't make a sparse file here: " << strerror(errno);
            continue;
        }
        const std::string result = InChild(
            [&] { return LoadReading(m_path, c.result, c.mostRead); }, false, kSmallAddressSpace);
        EXPECT_EQ(result, "") << c.name;
    }

    // A text longer than the child may hold: no document, no abort, and reading stops at
    // what the child could hold. Its headroom, not the file, sets the cost.
    constexpr rlim_t kHeadroom = rlim_t{64} << 20;
    // Measured in the parent, but valid for the child, which starts with a copy of the same
    // mappings. A fixed limit could be below what the process already maps.
    const rlim_t space = AddressSpaceWith(kHeadroom);
    // With no limit in force the text would simply fit in memory, and there would be nothing to
    // check.
    if (kSmallAddressSpace == 0 || space == 0) return;
    // The length 00 00 A0 0F is 0x0FA00000, or 262144000 bytes. The file is extended to 300 MiB so
    // that the text lies fully inside it and memory alone stands in the way.
    Write({0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xA0, 0x0F});  // 250 MiB
    ASSERT_EQ(truncate(m_path.c_str(), off_t{300} << 20), 0) << strerror(errno);
    const std::string result =
        InChild([&] { return LoadReading(m_path, R::EndsEarly, kHeadroom); }, false, space);
    EXPECT_EQ(result, "") << "a text of 250 MiB";
}

TEST_F(TempDir, OtherVersionFileIsRewritten) {
    CArchive ar = CArchive::ForStoring();
    ar << std::string("a") << std::string("b") << std::string("c") << std::string("1.01");
    ar << int32_t{5};
    Write(ar.Data());
    AppState app;
    CTavrelDoc doc(app, m_path);
    ASSERT_EQ(doc.Load(), CTavrelDoc::LoadResult::Loaded);
    ExpectDefaults(doc);
    ASSERT_TRUE(doc.Save(nullptr));
    // The three texts survive the change of version. From byte 3 on, the length of the version
    // included, the file equals the default one.
    EXPECT_EQ(Read(), Concat({{1, 'a', 1, 'b', 1, 'c'},
                              Bytes(kDefaultFile.begin() + 3, kDefaultFile.end())}));
}

TEST_F(TempDir, OpenAndSaveOfOtherFilesLeaveTheConfigPath) {
    const std::string other = m_dir + "/picked.cfg";
    AppState app;
    CTavrelDoc doc(app, m_path);
    doc.m_staleSeconds = 99;
    ASSERT_TRUE(doc.SaveFile(other, nullptr));
    // Changed after saving, so that the 99 found below must have come from the opened file.
    doc.m_staleSeconds = 1;
    EXPECT_EQ(doc.OpenFile(other), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(doc.m_staleSeconds, 99);
    // Opening or saving another file must not redirect later saves: the configuration path stays
    // the one given at construction.
    EXPECT_EQ(doc.m_configPath, m_path);
    EXPECT_EQ(doc.OpenFile(m_dir + "/missing.cfg"), CTavrelDoc::LoadResult::NoFile);
    EXPECT_EQ(doc.m_staleSeconds, 99);
    std::remove(other.c_str());
    // With the picked file removed the directory is empty, so neither call touched m_path.
    EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(TempDir, FailedWriteKeepsTheOldFileWhole) {
    Write(kDefaultFile);
    struct Case {
        int error;
        std::string text;
    };
    // A full disk has wording of its own, while other errors use the system's text. Both name the
    // path the caller asked for and not a temporary one.
    const Case cases[] = {
        {ENOSPC, "Disk full while accessing " + m_path + "."},
        {EIO, std::string(strerror(EIO)) + " while accessing " + m_path + "."},
    };
    for (const Case& c : cases) {
        AppState app;
        CTavrelDoc doc(app, m_path);
        SetOddValues(doc, app);
        size_t written = 0;
        // The device fills up after 10 bytes, taken in small pieces.
        doc.SetWriteFunction([&](int fd, const void* bytes, size_t count) -> ssize_t {
            // Pieces of 3 bytes bring the count to 3, 6, 9 and 12, so the fifth call fails. By
            // then part of the 358 or so bytes is written, which is the state that must not reach
            // the real file.
            if (written >= 10) {
                errno = c.error;
                return -1;
            }
            const ssize_t n = ::write(fd, bytes, std::min<size_t>(count, 3));
            written += static_cast<size_t>(n);
            return n;
        });
        std::string error;
        EXPECT_FALSE(doc.Save(&error));
        EXPECT_EQ(error, c.text);
        // The old bytes are intact although some new ones were already accepted, so the new
        // content has to be completed elsewhere before it takes the old file's place.
        EXPECT_EQ(Read(), kDefaultFile);
        EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.cfg"}) << "temporary left behind";
    }
}

TEST_F(TempDir, PieceByPieceWriteSucceeds) {
    AppState app;
    CTavrelDoc doc(app, m_path);
    // write may accept less than it was given. The save has to go on from where the last call
    // stopped, here 42 times.
    doc.SetWriteFunction([](int fd, const void* bytes, size_t) { return ::write(fd, bytes, 1); });
    ASSERT_TRUE(doc.Save(nullptr));
    EXPECT_EQ(Read(), kDefaultFile);
}

TEST_F(TempDir, UnwritableDirectoryFails) {
    AppState app;
    // Several levels are missing. A document built from a plain path doesn't create them; the save
    // fails instead.
    CTavrelDoc doc(app, m_dir + "/no/such/dir/tavrel.cfg");
    std::string error;
    EXPECT_FALSE(doc.Save(&error));
    EXPECT_NE(error.find(m_dir + "/no/such/dir/tavrel.cfg"), std::string::npos);
    // The error text is optional, and a null pointer must be accepted on the failing path as well.
    EXPECT_FALSE(doc.Save(nullptr));
}

// A real full device: a two-page tmpfs, where mounting is allowed.
TEST_F(TempDir, FullTmpfsKeepsTheOldFile) {
    if (mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=8k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Unmounts on any way out of the body, a failed ASSERT included, and before TearDown removes
    // the directory. MNT_DETACH works even if something in the mount is still open.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{m_dir};

    AppState app;
    CTavrelDoc doc(app, m_path);
    // Takes one of the two pages, and gives the file whose content must survive.
    ASSERT_TRUE(doc.Save(nullptr));
    // Fill what is left of the device.
    {
        std::ofstream filler(m_dir + "/filler", std::ios::binary);
        const std::string page(4096, 'f');
        // The flush after each page makes a failed write visible at once; the loop then stops
        // because the stream has turned false.
        for (int i = 0; i < 4 && filler; ++i) filler << page << std::flush;
    }
    // The record grows to 3 + 3000 + 41 = 3044 bytes. That would fit one page, but the old file
    // and the filler hold both, and the old one may not be given up first.
    app.m_reservedText1 = std::string(3000, 'x');
    std::string error;
    EXPECT_FALSE(doc.Save(&error));
    EXPECT_EQ(error, "Disk full while accessing " + m_path + ".");
    EXPECT_EQ(Read(), kDefaultFile);
    std::remove((m_dir + "/filler").c_str());
    EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.cfg"});
}

TEST_F(TempDir, SaveThroughALinkWritesItsTarget) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name -> what it points to
        bool targetExists;
    };
    const Case cases[] = {
        {"relative link", {{"tavrel.cfg", "sub/real.cfg"}}, true},
        {"absolute link", {{"tavrel.cfg", m_dir + "/sub/real.cfg"}}, true},
        {"link to a link", {{"tavrel.cfg", "mid.cfg"}, {"mid.cfg", "sub/real.cfg"}}, true},
        {"dangling link", {{"tavrel.cfg", "sub/real.cfg"}}, false},
    };
    AppState app;
    // One document serves every case, because its path stays the same while the links behind that
    // path change.
    CTavrelDoc odd(app, m_path);
    SetOddValues(odd, app);
    const Bytes saved = Stored(odd);
    const std::string real = m_dir + "/sub/real.cfg";
    for (const Case& c : cases) {
        ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0755), 0);
        if (c.targetExists) {
            std::ofstream(real, std::ios::binary) << "old";
            // 0600 differs from the usual mode of a new file, so the check below can tell a mode
            // that was kept from one newly given.
            ASSERT_EQ(chmod(real.c_str(), 0600), 0);
        }
        for (const auto& [name, to] : c.links)
            ASSERT_EQ(symlink(to.c_str(), (m_dir + "/" + name).c_str()), 0);

        std::string error;
        EXPECT_TRUE(odd.Save(&error)) << c.name << ": " << error;
        for (const auto& [name, to] : c.links) {
            char link[4096];
            // readlink doesn't end its result with a zero, so the returned length is used. It
            // fails if the link was replaced by a file; -1 then counts as length 0 and the
            // comparison fails.
            const ssize_t n = readlink((m_dir + "/" + name).c_str(), link, sizeof link);
            EXPECT_EQ(std::string(link, static_cast<size_t>(std::max<ssize_t>(n, 0))), to)
                << c.name;
        }
        std::ifstream in(real, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), saved) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        if (c.targetExists) {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        }
        // The temporary file belongs beside the link's target, so a leftover would show up in this
        // folder and not beside the link.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir + "/sub"), {}), 1)
            << c.name;
        EXPECT_EQ(Entries().size(), c.links.size() + 1) << c.name;  // the links and sub

        std::filesystem::remove_all(m_dir + "/sub");
        for (const auto& link : c.links) std::filesystem::remove(m_dir + "/" + link.first);
    }
}

TEST_F(TempDir, ReplacedFileKeepsItsModeAndOwner) {
    const bool root = geteuid() == 0;
    // Modes unlike the default of a new file, each with the owner's write bit, since a file
    // without any write bit is refused by Save.
    for (mode_t mode : {0600u, 0640u, 0664u, 0606u, 0200u}) {
        Write(kDefaultFile);
        ASSERT_EQ(chmod(m_path.c_str(), mode), 0);
        if (root) {
            // Only root may give a file away. Ids other than its own show that the replacement is
            // handed back to the former owner and group.
            ASSERT_EQ(chown(m_path.c_str(), 1234, 4321), 0);
        }
        AppState app;
        CTavrelDoc doc(app, m_path);
        SetOddValues(doc, app);
        std::string error;
        ASSERT_TRUE(doc.Save(&error)) << std::oct << mode << ": " << error;
        struct stat st {};
        ASSERT_EQ(stat(m_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u) << std::oct << mode;
            EXPECT_EQ(st.st_gid, 4321u) << std::oct << mode;
        }
        EXPECT_EQ(Read(), Stored(doc)) << std::oct << mode;
        EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.cfg"});
    }
}

// Refused even for root, whom the kernel would let write: a file nobody may
// write was made so on purpose. Neither a device nor a FIFO is written to.
TEST_F(TempDir, SaveRefusesWhatItMayNotReplace) {
    struct Case {
        const char* name;
        std::function<int()> make;
        std::string error;
    };
    const std::string denied = "Permission denied while accessing " + m_path + ".";
    // Returns a function, so that each case makes its file when its turn comes and not while the
    // table is built. The mode is captured by value because the parameter is gone by then.
    auto file = [this](mode_t mode) {
        return [this, mode] {
            Write(kDefaultFile);
            return chmod(m_path.c_str(), mode);
        };
    };
    const Case cases[] = {
        {"0444", file(0444), denied},
        {"0400", file(0400), denied},
        {"0555", file(0555), denied},
        {"link to /dev/null", [this] { return symlink("/dev/null", m_path.c_str()); },
         "Not a regular file while accessing " + m_path + "."},
        {"FIFO", [this] { return mkfifo(m_path.c_str(), 0666); },
         "Not a regular file while accessing " + m_path + "."},
        {"directory", [this] { return mkdir(m_path.c_str(), 0755); },
         "Is a directory while accessing " + m_path + "."},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.make(), 0) << c.name;
        struct stat before {};
        lstat(m_path.c_str(), &before);
        AppState app;
        CTavrelDoc doc(app, m_path);
        SetOddValues(doc, app);
        std::string error;
        EXPECT_FALSE(doc.Save(&error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        struct stat after {};
        lstat(m_path.c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        // The same inode shows that the object itself was left in place; a new one of the same
        // type and mode would differ here.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        // Only a regular file is read back. Opening the FIFO would wait for a writer.
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(Read(), kDefaultFile) << c.name;
        }
        EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.cfg"}) << c.name;
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
}

// As nobody, on files and folders that root arranged: what the permissions
// allow is done, by rename where the folder and owner allow it, else in place.
TEST_F(TempDir, SaveAsAnotherUserFollowsThePermissions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to arrange files of another user";
    // Lets the child pass through to the case folders, so that only the modes set there decide the
    // outcome.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    // Told apart from outside: Refused keeps the old bytes, InPlace has new bytes in the same
    // inode, and Replaced has new bytes in a new inode.
    enum class Outcome { Refused, InPlace, Replaced };
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t fileOwner;
        mode_t fileMode;
        Outcome outcome;
    };
    // A rename needs a writable folder, and the new file would belong to nobody, so it is used
    // only where nobody already owned the old one. Otherwise a writable file is overwritten in
    // place. Without write permission on the file the save is refused, even where the folder would
    // allow a replacement.
    const Case cases[] = {
        {"root's read-only file, writable folder", 0777, 0, 0644, Outcome::Refused},
        {"root's writable file, read-only folder", 0555, 0, 0666, Outcome::InPlace},
        {"root's writable file, writable folder: the owner can't be kept", 0777, 0, 0666,
         Outcome::InPlace},
        {"own file, read-only folder", 0555, kNobody, 0644, Outcome::InPlace},
        {"own file, writable folder", 0777, kNobody, 0644, Outcome::Replaced},
        {"own read-only file, writable folder", 0777, kNobody, 0444, Outcome::Refused},
    };
    AppState app;
    CTavrelDoc odd(app, m_path);
    SetOddValues(odd, app);
    const Bytes saved = Stored(odd);
    int n = 0;
    for (const Case& c : cases) {
        // A folder for each case keeps its modes and files away from the others.
        const std::string folder = m_dir + "/case" + std::to_string(n++);
        const std::string path = folder + "/tavrel.cfg";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(kDefaultFile.data()),
                   static_cast<std::streamsize>(kDefaultFile.size()));
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner == 0 ? 0 : kNobody), 0);
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        const std::string result = InChild(
            [&] {
                AppState childApp;
                CTavrelDoc doc(childApp, path);
                SetOddValues(doc, childApp);
                std::string error;
                // Sends the error text through the pipe, so the parent can check the wording and
                // not only that the save failed.
                return doc.Save(&error) ? std::string("saved") : error;
            },
            true);
        if (result == kNoOtherUser) GTEST_SKIP() << result;
        const bool refused = c.outcome == Outcome::Refused;
        EXPECT_EQ(result, refused ? "Permission denied while accessing " + path + "." : "saved")
            << c.name;
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), refused ? kDefaultFile : saved)
            << c.name;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // Equal inodes are required for both Refused and InPlace; the content check above
        // separates those two.
        EXPECT_EQ(after.st_ino == before.st_ino, c.outcome != Outcome::Replaced) << c.name;
        // Holds for all outcomes: no save may change the owner, which is why a replacement that
        // can't keep it is not made.
        EXPECT_EQ(after.st_uid, c.fileOwner) << c.name;
        EXPECT_EQ(after.st_mode & 07777, c.fileMode) << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << c.name;
    }
}

TEST_F(TempDir, StartRemovesTemporariesOfEndedProcessesOnly) {
    const std::string ended = std::to_string(EndedPid());
    const std::string self = std::to_string(getpid());
    // tavrel.cfg is a link: a save's temporaries lie beside the file it names.
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub/real.cfg", m_path.c_str()), 0);
    // Leftovers are looked for beside the link under its own name and beside its target under the
    // target's name. The last number varies and must not matter.
    const std::vector<std::string> removed = {
        "tavrel.cfg.tmp-" + ended + "-0",
        "tavrel.cfg.tmp-" + ended + "-17",
        "sub/real.cfg.tmp-" + ended + "-3",
    };
    // Names that resemble a leftover in part. Cleaning must take the whole name, the process id
    // without a leading zero and the life of that process into account, or it could delete a file
    // in use or one of the user's.
    const std::vector<std::string> kept = {
        "tavrel.cfg.tmp-" + self + "-0",       // this process: alive
        "tavrel.cfg.tmp-1-0",                  // alive, and not ours to signal unless root
        "tavrel.cfg.tmp-" + ended + "-0.bak",  // not the exact name
        "tavrel.cfg.tmp-" + ended,
        "tavrel.cfg.tmp-0" + ended + "-0",
        "tavrel.cfg.tmp--0",
        "xtavrel.cfg.tmp-" + ended + "-0",
        "other.cfg.tmp-" + ended + "-0",
        "sub/other.cfg.tmp-" + ended + "-0",
    };
    for (const std::string& name : removed) std::ofstream(m_dir + "/" + name) << "x";
    for (const std::string& name : kept) std::ofstream(m_dir + "/" + name) << "x";
    const std::string folder = "tavrel.cfg.tmp-" + ended + "-1";  // not a file
    ASSERT_EQ(mkdir((m_dir + "/" + folder).c_str(), 0755), 0);

    AppState app;
    CTavrelDoc doc(app, m_path);
    // NoFile because the link's target doesn't exist. The cleaning has to work in that state too,
    // as after a first save that was interrupted.
    EXPECT_EQ(doc.Load(), CTavrelDoc::LoadResult::NoFile);
    for (const std::string& name : removed)
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/" + name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::exists(m_dir + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(m_dir + "/" + folder));

    // Opening another file later is no start: nothing is removed beside it.
    const std::string late = "other.cfg.tmp-" + std::to_string(EndedPid()) + "-0";
    std::ofstream(m_dir + "/" + late) << "x";
    EXPECT_EQ(doc.OpenFile(m_dir + "/other.cfg"), CTavrelDoc::LoadResult::NoFile);
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/" + late));
}

TEST(ConfigPath, ChosenByFolderEnvironmentAndWhatExists) {
    // path is where the program saves and readPath where it loads from. They differ in one case:
    // the user has no file yet but an old one lies beside the program.
    struct Case {
        const char* name;
        const char* exeDir;
        bool writable;
        const char* xdg;
        const char* home;
        std::vector<std::string> existing;
        const char* path;
        const char* readPath;
    };
    // A writable program folder is used as it is, except /usr/bin, which is passed over even when
    // root may write to it. Next comes an absolute XDG_CONFIG_HOME, then .config in the home
    // folder. With neither, the program's folder is left, writable or not.
    const Case cases[] = {
        {"build tree",
         "/src/build/app/",
         true,
         "",
         "/home/u",
         {},
         "/src/build/app/tavrel.cfg",
         "/src/build/app/tavrel.cfg"},
        {"installed",
         "/usr/bin/",
         false,
         "",
         "/home/u",
         {},
         "/home/u/.config/tavrel/tavrel.cfg",
         "/home/u/.config/tavrel/tavrel.cfg"},
        {"root may write /usr/bin",
         "/usr/bin/",
         true,
         "",
         "/root",
         {},
         "/root/.config/tavrel/tavrel.cfg",
         "/root/.config/tavrel/tavrel.cfg"},
        {"XDG_CONFIG_HOME",
         "/usr/bin/",
         false,
         "/cfg/",
         "/home/u",
         {},
         "/cfg/tavrel/tavrel.cfg",
         "/cfg/tavrel/tavrel.cfg"},
        {"relative XDG_CONFIG_HOME ignored",
         "/usr/bin/",
         false,
         "cfg",
         "/home/u",
         {},
         "/home/u/.config/tavrel/tavrel.cfg",
         "/home/u/.config/tavrel/tavrel.cfg"},
        {"only the old file beside",
         "/usr/bin/",
         false,
         "",
         "/home/u",
         {"/usr/bin/tavrel.cfg"},
         "/home/u/.config/tavrel/tavrel.cfg",
         "/usr/bin/tavrel.cfg"},
        {"both: the user's wins",
         "/usr/bin/",
         false,
         "",
         "/home/u",
         {"/usr/bin/tavrel.cfg", "/home/u/.config/tavrel/tavrel.cfg"},
         "/home/u/.config/tavrel/tavrel.cfg",
         "/home/u/.config/tavrel/tavrel.cfg"},
        {"read-only folder of one's own",
         "/opt/x/",
         false,
         "",
         "/home/u/",
         {},
         "/home/u/.config/tavrel/tavrel.cfg",
         "/home/u/.config/tavrel/tavrel.cfg"},
        {"no home at all",
         "/usr/bin/",
         false,
         "",
         "",
         {},
         "/usr/bin/tavrel.cfg",
         "/usr/bin/tavrel.cfg"},
    };
    for (const Case& c : cases) {
        // The callback answers from the case's own list, so what happens to exist on the machine
        // running the test has no influence on the choice.
        ConfigPlaceFacts facts{c.exeDir, c.writable, c.xdg, c.home, [&](const std::string& path) {
                                   return std::find(c.existing.begin(), c.existing.end(), path) !=
                                          c.existing.end();
                               }};
        const ConfigPlace place = ChooseConfigPlace(facts);
        EXPECT_EQ(place.path, c.path) << c.name;
        EXPECT_EQ(place.readPath, c.readPath) << c.name;
        // The expected flag follows from the path: the user's place ends in a folder named tavrel,
        // while a file beside the program does not.
        EXPECT_EQ(place.userFolder,
                  std::string(c.path).find("/tavrel/tavrel.cfg") != std::string::npos)
            << c.name;
    }
}

// The actual place depends on where the test runs, so no literal path is expected. The constructor
// and both default functions must simply agree.
TEST(ConfigPath, ThisProcessDecidesAsTheTableDoes) {
    AppState app;
    CTavrelDoc doc(app);
    const ConfigPlace place = DefaultConfigPlace();
    EXPECT_EQ(doc.m_configPath, place.path);
    EXPECT_EQ(doc.m_readPath, place.readPath);
    EXPECT_EQ(DefaultConfigPath(), place.path);
    // An explicit path is taken as given, without consulting the default place.
    EXPECT_EQ(CTavrelDoc(app, "/elsewhere/x.cfg").m_configPath, "/elsewhere/x.cfg");
}

// The old file is read, the user's folder made for the user alone at the
// first save, and a save that would fail is foreseen.
TEST_F(TempDir, UserFolderMadeAtSaveAndFailuresForeseen) {
    // Stands for a file left beside the program and a place of the user's own, two folder levels
    // below anything that exists.
    const std::string old = m_dir + "/beside.cfg", own = m_dir + "/cfg/tavrel/tavrel.cfg";
    {
        AppState app;
        CTavrelDoc before(app, old);
        before.m_staleSeconds = 77;
        std::string error;
        ASSERT_TRUE(before.Save(&error)) << error;
    }
    AppState app;
    // Saves go to the first path, the load reads the second, and the flag marks the first as lying
    // in the user's folder.
    CTavrelDoc doc(app, ConfigPlace{own, old, true});
    ASSERT_EQ(doc.Load(), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(doc.m_staleSeconds, 77);
    std::string error;
    // Must say yes although the folders are missing, since Save is able to make them.
    EXPECT_TRUE(doc.CanSave(&error)) << error;
    ASSERT_TRUE(doc.Save(&error)) << error;
    struct stat st {};
    ASSERT_EQ(stat((m_dir + "/cfg").c_str(), &st), 0);
    // Both levels have to be closed to others, the outer one included, and not just the folder
    // that holds the file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_dir + "/cfg/tavrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Reads the new file on its own, which shows that the value 77 moved from the old place to the
    // new one.
    AppState again;
    CTavrelDoc reread(again, own);
    ASSERT_EQ(reread.Load(), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(reread.m_staleSeconds, 77);

    // Foreseen as Save() would find it, root included: a file without a
    // write bit, a folder that is a file.
    ASSERT_EQ(chmod(own.c_str(), 0444), 0);
    EXPECT_FALSE(doc.CanSave(&error));
    EXPECT_EQ(error, "Permission denied while accessing " + own + ".");
    // The forecast is compared with the real save, so that CanSave can't drift into being stricter
    // than Save.
    EXPECT_FALSE(doc.Save(&error));
    std::ofstream(m_dir + "/file") << "x";
    // A regular file stands where the outer folder would have to be, so the folders can't be made
    // and the forecast has to notice it above the missing levels.
    CTavrelDoc blocked(app, ConfigPlace{m_dir + "/file/tavrel/tavrel.cfg", old, true});
    EXPECT_FALSE(blocked.CanSave(&error));
    EXPECT_EQ(error, "Not a directory while accessing " + m_dir + "/file/tavrel/tavrel.cfg.");
}

}  // namespace
