// The real setup program on an 80x25 pty, read through libvterm: screen cells and colours after
// each step, bells, the files written and the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <termios.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "setup_rec.hpp"
#include "vt_harness.hpp"

using namespace std::chrono_literals;

namespace {

// The main screen without values, as the sysop sees it; row 25 is blank.
const char* const PICTURE[24] = {
    " ≡                          Validate Door Setup Menu                       Esc",
    "",
    "  ┌──────────────────────────────────────────────────────────────────────────┐",
    "  │  BBS Name ..................F1 -                                         │",
    "  │                                                                          │",
    "  │  Path to BBS Files......... F2 -                                         │",
    "  │                                                                          │",
    "  │  Area Code................. F3 -                                         │",
    "  │                                                                          │",
    "  │  Allow Long Dist........... F4 - ( ) Yes   ( ) No                        │",
    "  │                                                                          │",
    "  │  Delay until calling back.. F5 -     Sec                                 │",
    "  │                                                                          │",
    "  │  Disconnect on Validation.. F6 - ( ) Yes   ( ) No                        │",
    "  │                                                                          │",
    "  │ ───────────────── validation.exe command line arguments ──────────────── │",
    "  │                                                                          │",
    "  │  Validation Command Line... F7 -                                         │",
    "  │                                                                          │",
    "  │                     {  Example - /An  /Fn  /Tn  /Rn  /Sn  }              │",
    "  │                     {              └ ( n = number 0-255)  }              │",
    "  └──────────────────────────────────────────────────────────────────────────┘",
    "",
    "                               [ESC] Save & Exit",
};

// Turns UTF-8 into one char32_t per character, so that one element stands for one screen cell. The
// lead byte gives the length n, and each following byte adds six bits. "≡" is E2 89 A1: n is 3,
// the lead leaves 2, then 2<<6|0x09 is 0x89 and 0x89<<6|0x21 is U+2261. Input is expected to be
// well-formed; raw code page 437 bytes do not decode to their letters here.
std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. A one-byte character is taken whole.
        char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
        // The size test ends a sequence that is cut off at the end of the string instead of
        // reading past it. The outer loop still advances by n and so ends as well.
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        out += c;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// PC attribute of each cell of the main screen.
int screen_attr(int col, int row) {
    // The title bar spans the full width, so the row is tested before the frame's column limits.
    // Its high nibble, 1, becomes palette index 4 through ansi().
    if (row == 1) return 0x1F;
    // Whatever lies outside the frame, columns 3 to 78 and rows 3 to 22, has background 0. That
    // includes the exit hint on row 24 and the blank row 25.
    if (row < 3 || row > 22 || col < 3 || col > 78) return 0x0F;
    // These fields are 37 cells wide, yet their values may hold 40 characters. Characters 38 to 40
    // therefore land on columns 75 to 77, which keep the frame's 0x4F.
    bool long_field = (row == 4 || row == 6 || row == 18) && col >= 38 && col <= 74;
    bool short_field = (row == 8 || row == 12) && col >= 38 && col <= 40;
    return long_field || short_field ? 0x0F : 0x4F;
}

// The terminal palette index of a PC colour.
int ansi(int pc) {
    // PC colours and terminal colours have the bits for red and blue swapped: 1 becomes 4, 4
    // becomes 1, 3 becomes 6 and 6 becomes 3, while 0, 2, 5 and 7 stay as they are.
    static const int map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // The mask drops the intensity bit, so the result is one of the eight base colours. A cell of
    // 0x4F reaches this as 0x4F >> 4 = 4 and gives 1.
    return map[pc & 7];
}

// The screen a test expects, as one character and one PC attribute per cell. Both arrays are
// indexed from 1 like the terminal's rows and columns, so row 0 goes unused; the strings
// themselves count from 0, hence the "- 1" wherever a column is looked up.
struct Expected {
    std::u32string rows[26];
    int attr[26][81];
    // Starts from the empty main screen. Rows of PICTURE are shorter than the screen or empty, so
    // each is padded with blanks to 80 cells; without that, put() and screen_diff() would index
    // past the end of a row.
    Expected() {
        for (int r = 1; r <= 25; ++r) {
            rows[r] = r <= 24 ? decode(PICTURE[r - 1]) : U"";
            rows[r].resize(80, U' ');
            for (int c = 1; c <= 80; ++c) attr[r][c] = screen_attr(c, r);
        }
    }
    // Overwrites characters from col on and leaves the attributes alone, so a value that runs past
    // its field is expected on the frame's colours. Nothing is cleared behind the text and there
    // is no bounds check: the text must end by column 80.
    void put(int col, int row, const std::string& text) {
        for (char32_t ch : decode(text)) rows[row][static_cast<std::size_t>(col++ - 1)] = ch;
    }
};

// Text of a fixed-size member up to its first zero. strnlen stops at n, so a member filled to its
// last byte without a zero is not read beyond its end.
std::string bytes_text(const char* field, std::size_t n) {
    std::size_t len = strnlen(field, n);
    return std::string(field, len);
}

// Builds the main screen that a record should give. Text members go in byte by byte through put(),
// which reads UTF-8; a test whose record has code page 437 letters must put the decoded text over
// them afterwards.
Expected expected_for(const SETUP_REC& r) {
    Expected e;
    // Columns 39 and 49 are the blanks between the parentheses of Yes and No. A value other than 0
    // or 1 marks neither, which is how a stored 2 is expected to look.
    auto mark = [&](int v, int row) {
        if (v == 1) e.put(39, row, "√");
        if (v == 0) e.put(49, row, "√");
    };
    mark(r.long_dist, 10);
    mark(r.disconnect, 14);
    e.put(38, 4, bytes_text(r.bbs_name, sizeof r.bbs_name));
    e.put(38, 6, bytes_text(r.path, sizeof r.path));
    e.put(38, 8, bytes_text(r.area_code, sizeof r.area_code));
    // The number is put as plain decimal from the left edge of the field, with no padding: 45
    // fills columns 38 and 39, and -5 shows its sign.
    e.put(38, 12, std::to_string(r.delay));
    e.put(38, 18, bytes_text(r.validate_string, sizeof r.validate_string));
    return e;
}

// The cells that differ from the expectation, described; empty when the screen matches.
std::string screen_diff(const SetupProcess& p, const Expected& e, int rows = 25) {
    std::string out;
    int shown = 0;
    // A caller with a smaller terminal passes its height in rows, so that cells the terminal does
    // not have are not compared.
    for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= 80; ++c) {
            VtCell got = p.cell(c, r);
            int a = e.attr[r][c];
            char32_t want = e.rows[r][static_cast<std::size_t>(c - 1)];
            // The foreground is expected to be 15 in every cell; of the attribute only the
            // background nibble takes part in the comparison.
            bool ok = got.ch == want && got.fg == 15 && got.bg == ansi(a >> 4);
            // Only the first eight mismatches are described, to keep a failure readable when the
            // whole screen is off. Since the first one is always written, an empty result still
            // means that no cell differs.
            if (!ok && shown++ < 8)
                out += "col " + std::to_string(c) + " row " + std::to_string(r) + ": got '" + utf8(got.ch) +
                       "' fg " + std::to_string(got.fg) + " bg " + std::to_string(got.bg) + ", want '" +
                       utf8(want) + "' fg 15 bg " + std::to_string(ansi(a >> 4)) + "\n";
        }
    return out;
}

// The usual starting record. Tests rely on its values: long_dist 0 means that one F4 gives 1, and
// disconnect 1 means that one F6 gives 0. The delay of 45 and the short texts fit inside their
// fields, so nothing spills onto the frame.
SETUP_REC sample_record() {
    SETUP_REC r{};
    std::memset(&r, 0, sizeof r);
    field_store(r.bbs_name, "Night Owl BBS");
    field_store(r.path, "C:\\BBS");
    field_store(r.area_code, "555");
    r.long_dist = 0;
    r.delay = 45;
    r.disconnect = 1;
    field_store(r.validate_string, "/A20 /F1");
    return r;
}

// The record in its file form, as a vector so that tests can append to it, cut it short, or
// compare it directly with what ScratchDir reads back.
std::vector<std::uint8_t> record_bytes(const SETUP_REC& r) {
    SetupBytes b = encode_setup(r);
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

// Reads back the record that setup wrote under the lower-case name. The size check is an EXPECT
// because an ASSERT cannot be used in a function that returns a value; the resize after it keeps
// decode_setup within 133 bytes when the file turns out shorter.
SETUP_REC saved(const ScratchDir& d) {
    auto b = d.read("setup.dat");
    EXPECT_EQ(b.size(), 133u);
    b.resize(133);
    return decode_setup(b.data());
}

// A process ended by a signal gives -1, which matches neither 0 nor 1, so a crash cannot pass for
// an exit status that a test expects.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The about box, row by row; its fifth row is free text between the sides.
const char* const BOX[6] = {
    "┌─────────────────────────┐", "│   Quorvantel Validate   │", "│   Door Config Program   │",
    "│          v1.0           │", nullptr, "└─────────────────────────┘",
};

// A started setup showing its main screen, with helpers to read the marks and wait for states.
struct Editor {
    // Declared before the process so that it is destroyed after it: members go in reverse order,
    // and setup must be gone before its working directory is.
    ScratchDir dir;
    std::unique_ptr<SetupProcess> p;

    // Launches setup in dir and returns once the main screen is up. The setup file, if the test
    // wants one, has to be written before this call, because its contents are what the first
    // screen shows.
    void start(SetupOptions opt = {}) {
        p = std::make_unique<SetupProcess>(dir.path(), opt);
        // The title alone could be seen while the rest is still being drawn. Waiting for the
        // cursor to rest as well means that the main loop is ready for a key.
        ASSERT_TRUE(p->wait_until([&] { return p->text(29, 1, 24) == "Validate Door Setup Menu" && at_rest(); }))
            << p->output();
    }
    // The main loop is waiting: cursor on the about mark.
    bool at_rest() const { return p->cursor_col() == 2 && p->cursor_row() == 1; }
    // 1 for a mark at Yes, 0 at No, -1 for none.
    int mark(int row) const {
        // Neither mark and both marks give -1 alike, so a half-drawn change is not mistaken for a
        // value. It looks for "√" and so does not work in a locale where setup draws "*" instead.
        bool yes = p->cell(39, row).ch == U'√', no = p->cell(49, row).ch == U'√';
        return yes && !no ? 1 : no && !yes ? 0 : -1;
    }
    // Waits for the mark and for the resting cursor together, so that whatever the test sends next
    // is read by the main loop.
    bool wait_mark(int row, int want) { return p->wait_until([&] { return mark(row) == want && at_rest(); }); }
    // F4 flips long_dist between 0 and 1; seeing it proves the main loop took the key as a command.
    void sentinel() {
        // Input is read in order, so once the mark has flipped, the bytes sent before this F4 have
        // been dealt with too. If one of them had opened a line entry, the F4 would go there and
        // the wait would fail. Each call leaves long_dist changed, which later checks have to
        // count in, and it needs a mark to begin with: a stored 2 fails at once.
        int before = mark(10);
        ASSERT_NE(before, -1);
        p->key_f(4);
        ASSERT_TRUE(wait_mark(10, 1 - before)) << "F4 was not taken as a command";
    }
    // Column 38 is the first cell of a field, so this holds for an entry that has just opened or
    // is empty. After typing, the cursor has moved on and it is false.
    bool in_entry(int row) const { return p->cursor_row() == row && p->cursor_col() == 38; }
    // Every row of the box is on screen (a redraw may have reached only some of them).
    bool about_shown() const {
        // Row 14 of the screen is the box's fifth row, whose text is free; it is left out of the
        // string comparison and tested by its two sides at columns 28 and 54.
        for (int r = 0; r < 6; ++r)
            if (BOX[r] != nullptr && p->text(28, 10 + r, 27) != BOX[r]) return false;
        return p->cell(28, 14).ch == U'│' && p->cell(54, 14).ch == U'│';
    }
    // No row of the box is left on screen.
    bool about_gone() const {
        // This is not the opposite of about_shown(): while the box is partly drawn or partly
        // erased both are false. A test that waits for one of them therefore waits for a finished
        // state.
        for (int r = 0; r < 6; ++r)
            if (BOX[r] != nullptr && p->text(28, 10 + r, 27) == BOX[r]) return false;
        return true;
    }
    // Compares as many cells as text has characters, not bytes, since "│" takes three bytes and
    // one cell. Anything after them is not looked at, so tests add a blank, as in "Abc ", to prove
    // that the value ends there.
    bool field_is(int row, const std::string& text) const {
        return p->text(38, row, static_cast<int>(decode(text).size())) == text;
    }
};

}  // namespace

TEST(SetupScreen, StartsWithoutFileFromDefaultsAndSavesThemOnEsc) {
    Editor s;
    s.start();
    EXPECT_NE(s.p->output().find("Setup file not found, using defaults"), std::string::npos);
    Expected e;
    // These are the values setup falls back on: No for both choices, a delay of 0, three blanks as
    // area code and a single blank as command line.
    e.put(38, 4, "Your BBS Name");
    e.put(38, 6, "\\bbs");
    e.put(38, 8, "   ");
    e.put(38, 12, "0");
    e.put(38, 18, " ");
    e.put(49, 10, "√");
    e.put(49, 14, "√");
    std::string diff;
    // The result of the wait is dropped on purpose: diff keeps the last comparison, so the check
    // below either sees an empty string or prints the cells that are still wrong.
    s.p->wait_until([&] { return (diff = screen_diff(*s.p, e)).empty(); }, 2s);
    EXPECT_EQ(diff, "");

    s.p->esc();
    EXPECT_EQ(exit_code(s.p->wait_exit()), 0);
    // Begins with zeros and fills in the texts at their offsets in the file. What stays zero
    // includes long_dist, delay and disconnect, matching the No marks and the 0 on the screen. The
    // gap from 0 to 41 is room for 40 characters and a zero.
    std::vector<std::uint8_t> want(133, 0);
    std::memcpy(want.data(), "Your BBS Name", 13);
    std::memcpy(want.data() + 41, "\\bbs", 4);
    std::memcpy(want.data() + 82, "   ", 3);
    want[92] = ' ';
    EXPECT_EQ(s.dir.read("setup.dat"), want);
    EXPECT_EQ(s.dir.names(), std::vector<std::string>{"setup.dat"}) << "no temporary file left";
}

// The file here is one good record, a second one that differs in every member, and a stray byte.
// Seeing the second on the screen and finding just its 133 bytes after Esc shows which record
// counts and that the others are not written back.
TEST(SetupScreen, LastOfSeveralRecordsHoldsAndLongValuesSpill) {
    Editor s;
    SETUP_REC first = sample_record();
    SETUP_REC second{};
    std::memset(&second, 'x', sizeof second);  // tails after each zero must come back unchanged
    // Copies the 40 characters and the closing zero, so the member is filled to its last byte.
    // With 37 cells in the field, "bcd" is what falls on the frame.
    std::memcpy(second.bbs_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", 41);  // 40 characters
    second.path[0] = 'D';
    second.path[1] = '\0';
    std::memcpy(second.area_code, "123", 4);
    second.long_dist = 1;
    second.delay = -5;
    // A value that is neither Yes nor No: it must show no mark and still be saved as 2.
    second.disconnect = 2;
    std::memcpy(second.validate_string, "/A99 \x81\xE1", 8);  // code page 437 bytes: ü ß
    auto bytes = record_bytes(first);
    auto more = record_bytes(second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    bytes.push_back('z');  // a trailing partial record is ignored
    s.dir.write("setup.dat", bytes);
    // The replaced file keeps its permissions and (where we may set it) its owner.
    std::string file = s.dir.file("setup.dat");
    // An unusual mode, so that finding it again after the save means it was carried over and did
    // not come from the defaults for a new file.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    // Changing a file's owner takes root, so the ownership part of the test runs only then; the
    // permissions are checked either way.
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    }

    s.start();
    EXPECT_EQ(s.p->output().find("Setup file not found"), std::string::npos);
    Expected e = expected_for(second);
    // Covers what expected_for() put for the raw bytes 81 E1, which decode() reads as one two-byte
    // character. The two letters land on columns 43 and 44, after the five characters of "/A99 ".
    e.put(38, 18, "/A99 üß");
    std::string diff;
    s.p->wait_until([&] { return (diff = screen_diff(*s.p, e)).empty(); }, 2s);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(s.p->text(75, 4, 3), "bcd") << "the last three characters stand on the frame's red cells";
    EXPECT_EQ(s.mark(14), -1);

    s.p->esc();
    EXPECT_EQ(exit_code(s.p->wait_exit()), 0);
    EXPECT_EQ(s.dir.read("setup.dat"), more) << "Esc without changes rewrites the last record as read";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

// Goes through the four text entries with an edited, an empty, an overlong short and an overlong
// long line. The saved bytes are then compared as a whole, so that a byte changed behind a
// terminating zero would show.
TEST(SetupScreen, LineEntriesStoreOnlyTheTypedTextAndAZero) {
    Editor s;
    SETUP_REC r = sample_record();
    s.dir.write("setup.dat", record_bytes(r));
    s.start();

    s.p->key_f(1);
    // Waiting for 37 blanks makes sure that the old name has been wiped before typing begins; the
    // cursor alone could get there earlier.
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4) && s.p->text(38, 4, 37) == std::string(37, ' '); }));
    EXPECT_EQ(s.p->cell(38, 4).bg, 0) << "the emptied field keeps its colours";
    // The 7F takes back the x, leaving "Abc". The literal is split because a hex escape goes on as
    // long as hex digits follow, and the c would become part of it.
    s.p->send("Abx\x7f" "c");
    // Three characters from column 38 on leave the cursor at 41, and the blank in "Abc " shows
    // that the deleted x is gone from the screen.
    ASSERT_TRUE(s.p->wait_until([&] { return s.field_is(4, "Abc ") && s.p->cursor_col() == 41; }));
    s.p->send("\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest(); }));

    s.p->key_f(2);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(6); }));
    s.p->send("\r");  // an empty line empties the member
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest(); }));

    s.p->key_f(3);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(8); }));
    s.p->send("12345\r");  // only three fit
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(8, "123 "); }));

    std::string long_text = "/A10 /F2 /T3 /R4 /S5 abcdefghijklmnopqrstuvwxyz";  // 47 characters
    s.p->key_f(7);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(18); }));
    s.p->send(long_text + "\r");
    // Forty characters fill columns 38 to 77, so the next cell, 78, must still be the frame's
    // side. Finding "│" there shows that no forty-first character was drawn.
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(18, long_text.substr(0, 40) + "│"); }));
    EXPECT_EQ(s.p->cell(77, 18).bg, 1) << "character 40 stands on the red frame";

    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC want = r;
    // Four bytes, the text and its zero, are what an entry may change. Behind them "t Owl BBS"
    // from the old name must still be in the file.
    std::memcpy(want.bbs_name, "Abc", 4);  // "Night Owl BBS" keeps its tail after the zero
    want.path[0] = '\0';
    std::memcpy(want.area_code, "123", 4);
    // The typed line has 47 characters and the member takes 40, with the zero in its forty-first
    // byte.
    std::memcpy(want.validate_string, long_text.data(), 40);
    want.validate_string[40] = '\0';
    EXPECT_EQ(s.dir.read("setup.dat"), record_bytes(want));
}

TEST(SetupScreen, DelayEntryFromKeyboardAndMouse) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();
    // One entry of the delay: how it is opened, what is typed, what the field shows afterwards and
    // whether the bell rings. The limits depend on the way in: 25 becomes 30 after F5 but stays 25
    // after a click, while 19 becomes 30 even then. Letters after the number are dropped without a
    // bell, as "30x" shows, but an empty line counts as too small.
    struct Case {
        bool mouse;
        const char* typed;
        const char* shown;
        bool bell;
    } cases[] = {
        {false, "25", "30 ", true},   {true, "25", "25 ", false},  {true, "19", "30 ", true},
        {false, "999", "999", false}, {false, "30x", "30 ", false}, {false, "", "30 ", true},
        {false, "1000", "100", false},  // the entry holds three characters
        {true, "-5", "30 ", true},    {false, "77", "77 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mouse ? "click " : "F5 ") + '"' + c.typed + '"');
        // The count runs over the whole session, so the value before each case is kept and only
        // the difference is checked.
        int bells = s.p->bells();
        if (c.mouse)
            s.p->click(0, 39, 12);
        else
            s.p->key_f(5);
        // The field still shows the previous case's value when the entry is opened; three blanks
        // mean that it has been cleared and that typing goes into an empty line.
        ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(12) && s.p->text(38, 12, 3) == "   "; }));
        s.p->send(std::string(c.typed) + "\r");
        ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(12, c.shown); }));
        EXPECT_EQ(s.p->bells() - bells, c.bell ? 1 : 0);
    }
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    // The cases share one process and each replaces the delay, so the last one, 77, is what the
    // file holds.
    EXPECT_EQ(saved(s.dir).delay, 77);
}

TEST(SetupScreen, TogglesFromZeroOneAndTwo) {
    Editor s;
    SETUP_REC r = sample_record();
    // Starts from 2, a value the toggles themselves do not produce, to show where F4 goes from
    // there: first to 0 and then on to 1.
    r.long_dist = 2;
    r.disconnect = 1;
    s.dir.write("setup.dat", record_bytes(r));
    s.start();
    EXPECT_EQ(s.mark(10), -1) << "no mark for 2";
    EXPECT_EQ(s.mark(14), 1);
    s.p->key_f(4);
    ASSERT_TRUE(s.wait_mark(10, 0)) << "2 becomes 0";
    s.p->key_f(4);
    ASSERT_TRUE(s.wait_mark(10, 1)) << "0 becomes 1";
    s.p->key_f(6);
    ASSERT_TRUE(s.wait_mark(14, 0)) << "1 becomes 0";
    // Any other key only redraws: F8, an arrow key, a letter, Enter.
    s.p->send("\x1b[19~\x1bOAq\r");
    // If one of the keys just sent had started an entry or ended the program, this F4 could not
    // flip the mark. It also takes long_dist from 1 back to 0, which is the value checked in the
    // file below.
    s.sentinel();
    EXPECT_EQ(s.mark(14), 0);
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC got = saved(s.dir);
    EXPECT_EQ(got.long_dist, 0);
    EXPECT_EQ(got.disconnect, 0);
}

// Tests the borders of each clickable region: its first and last cell must act and the
// neighbouring cell must not. For the path field, column 37 does nothing, 38 and 74 open the
// entry, and 75 again does nothing. All cases run in one process, so each has to end on the main
// screen.
TEST(SetupScreen, ClicksActInsideEachRegionAndNotOneCellOutside) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();
    enum Effect { nothing, entry, yes, no, about };
    struct Case {
        int col, row;
        Effect effect;
    } cases[] = {
        {75, 1, nothing},  {1, 1, nothing},   {2, 1, about},     {3, 1, nothing},
        {37, 4, nothing},  {38, 4, entry},    {74, 4, entry},    {75, 4, nothing},  {38, 3, nothing}, {38, 5, nothing},
        {37, 6, nothing},  {38, 6, entry},    {74, 6, entry},    {75, 6, nothing},
        {37, 8, nothing},  {38, 8, entry},    {40, 8, entry},    {41, 8, nothing},
        {38, 10, nothing}, {39, 10, yes},     {40, 10, nothing}, {43, 10, nothing},
        {48, 10, nothing}, {49, 10, no},      {50, 10, nothing},
        {37, 12, nothing}, {38, 12, entry},   {40, 12, entry},   {41, 12, nothing},
        {38, 14, nothing}, {39, 14, yes},     {40, 14, nothing},
        {48, 14, nothing}, {49, 14, no},      {50, 14, nothing},
        {37, 18, nothing}, {38, 18, entry},   {74, 18, entry},   {75, 18, nothing}, {38, 17, nothing}, {38, 19, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("column " + std::to_string(c.col) + " row " + std::to_string(c.row));
        if (c.effect == yes || c.effect == no) {
            // Start from the other value so the click shows; F4/F6 get there.
            int want = c.effect == yes ? 1 : 0;
            // Runs at most once, because the key brings the mark to the opposite of want. Without
            // it, a click on a mark that is already set would change nothing that could be seen.
            while (s.mark(c.row) == want) {
                s.p->key_f(c.row == 10 ? 4 : 6);
                ASSERT_TRUE(s.wait_mark(c.row, 1 - want));
            }
            s.p->click(0, c.col, c.row);
            ASSERT_TRUE(s.wait_mark(c.row, want));
        } else if (c.effect == entry) {
            s.p->click(0, c.col, c.row);
            ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(c.row); }));
            // Ends the entry with a harmless value. The field is not compared here, because the
            // delay entry may put its minimum in place of a 7; it is enough that the main loop is
            // back.
            s.p->send("7\r");
            ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest(); }));
        } else if (c.effect == about) {
            s.p->click(0, c.col, c.row);
            ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
            // The right button closes the box. Row 25 is outside all regions, so the click has
            // nothing else to act on.
            s.p->click(2, 1, 25);
            ASSERT_TRUE(s.p->wait_until([&] { return s.about_gone() && s.at_rest(); }));
        } else {
            // For a click that must do nothing there is no change to wait for. The F4 in
            // sentinel() gives one: when its mark flips, the click has been read, and the other
            // mark and the absence of the box can be checked.
            int disc = s.mark(14);
            s.p->click(0, c.col, c.row);
            s.sentinel();
            EXPECT_EQ(s.mark(14), disc);
            EXPECT_TRUE(s.about_gone());
        }
    }
    EXPECT_EQ(s.p->text(38, 4, 2), "7 ");
    s.p->esc();
    EXPECT_EQ(exit_code(s.p->wait_exit()), 0);
}

TEST(SetupScreen, ClickOnExitMarkSavesAndEnds) {
    // Both ends of the exit region on row 1; the cell before it, column 75, is covered by the
    // region test as one that does nothing.
    for (int col : {76, 80}) {
        SCOPED_TRACE("column " + std::to_string(col));
        Editor s;
        s.start();
        // Changes a value first, so that the file shows whether the click saved the session or
        // just ended it. The default is No, so one F4 makes it 1.
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        s.p->click(0, col, 1);
        ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
        EXPECT_EQ(saved(s.dir).long_dist, 1);
    }
}

// Clicks that arrive while a line is being typed are held back, and only the place of the last one
// counts. The first click is on the exit mark, so if it acted too, the program would end and the
// F6 further down would have no effect.
TEST(SetupScreen, ClicksDuringALineEntryActOnceAfterItAtTheLaterPlace) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();
    s.p->key_f(1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
    // Exit mark first, then the Yes cell: only the later one may act.
    s.p->send(s.p->click_bytes(0, 76, 1) + s.p->click_bytes(0, 39, 10));
    s.p->send("abc\r");
    ASSERT_TRUE(s.wait_mark(10, 1));
    EXPECT_TRUE(s.field_is(4, "abc "));
    // The mark going from 1 to 0 can only come from a main loop that is still alive, which shows
    // that the click on the exit mark was dropped.
    s.p->key_f(6);
    ASSERT_TRUE(s.wait_mark(14, 0)) << "the program must still be running";
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC got = saved(s.dir);
    EXPECT_STREQ(got.bbs_name, "abc");
    EXPECT_EQ(got.long_dist, 1);
}

TEST(SetupScreen, AboutBoxFromTheKeyboard) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();
    Expected main = expected_for(sample_record());

    s.p->send(" ");
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    for (int r = 0; r < 6; ++r) {
        for (int c = 28; c <= 54; ++c) {
            // The box is drawn in one colour pair over its full width and height, its free row
            // included: background 4 is what ansi() gives for PC colour 1.
            EXPECT_EQ(s.p->cell(c, 10 + r).bg, 4) << c << "," << 10 + r;
            EXPECT_EQ(s.p->cell(c, 10 + r).fg, 15) << c << "," << 10 + r;
        }
    }

    // Any key closes it and is swallowed; the screen comes back as it was.
    s.p->send("x");
    // Compares every cell with the main screen as it was before, so leftovers of the box in either
    // characters or colours would be reported.
    std::string diff;
    ASSERT_TRUE(s.p->wait_until([&] { return (diff = screen_diff(*s.p, main)).empty() && s.at_rest(); })) << diff;

    // Of a function key only the leading 0 is swallowed: its scan code then only redraws.
    s.p->send(" ");
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    s.p->key_f(7);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_gone(); }));
    s.sentinel();

    // Closed by the right button, it waits for one more key and swallows it.
    s.p->send(" ");
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    s.p->click(2, 60, 20);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_gone(); }));
    // The box has already gone from the screen when this key is sent, yet its first byte still
    // belongs to the box. The sentinel then proves that no entry was opened.
    s.p->key_f(1);  // its 0 is swallowed, the rest only redraws: no entry starts
    s.sentinel();

    // A right press on the main screen stays counted and closes the next box at once.
    s.p->click(2, 10, 20);
    // The box may open and close between two looks at the screen, so it is searched for in the
    // output stream. The search starts at this position because earlier boxes have left the same
    // word further up.
    std::size_t seen = s.p->output().size();
    s.p->send(" ");
    ASSERT_TRUE(s.p->wait_until([&] {
        return s.p->output().find("Quorvantel", seen) != std::string::npos && s.about_gone();
    })) << "the box must open and close by itself";
    // As after any box closed by the button, one more key is swallowed. The F1 pays for that, and
    // the sentinel's F4 then arrives as a command.
    s.p->key_f(1);
    s.sentinel();
    EXPECT_EQ(s.p->bells(), 0);
}

// The same box opened with the mouse behaves differently on closing: the key that closes it stays
// in the input and is carried out, and the right button leaves no key to be swallowed. The three
// parts check this with F7, a right click and Esc.
TEST(SetupScreen, AboutBoxFromAClick) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();

    // The key that closes it is not read there: F7 then starts the entry of the validation arguments.
    s.p->click(0, 2, 1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    s.p->key_f(7);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_gone() && s.in_entry(18); }));
    s.p->send("/A5\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(18, "/A5 "); }));

    // Closed by the right button over a Yes cell: it only closes, nothing is set.
    ASSERT_EQ(s.mark(10), 0);
    s.p->click(0, 2, 1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    s.p->click(2, 39, 10);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_gone() && s.at_rest(); }));
    s.sentinel();  // no key is swallowed here either
    EXPECT_EQ(s.mark(10), 1) << "only the F4 changed it";

    // Esc closes it and then ends the program with saving.
    s.p->click(0, 2, 1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.about_shown(); }));
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC got = saved(s.dir);
    EXPECT_STREQ(got.validate_string, "/A5");
    // Still the 1 that the sentinel's F4 set; neither the right click on the Yes cell nor the
    // closing Esc changed it.
    EXPECT_EQ(got.long_dist, 1);
}

TEST(SetupScreen, ScreenSmallerThan80x24IsRefused) {
    // Each size misses by one: 23 rows at full width, then 79 columns at full height.
    for (auto [cols, rows] : {std::pair{80, 23}, std::pair{79, 25}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        ScratchDir dir;
        auto bytes = record_bytes(sample_record());
        // The extra byte makes the file 134 bytes long. A save would write back 133, so comparing
        // the contents shows even a rewrite with unchanged values.
        bytes.push_back('!');
        dir.write("setup.dat", bytes);
        SetupOptions opt;
        opt.cols = cols;
        opt.rows = rows;
        // Started without Editor, whose start() would wait for a main screen that does not come up
        // in this case.
        SetupProcess p(dir.path(), opt);
        EXPECT_EQ(exit_code(p.wait_exit()), 1);
        EXPECT_NE(p.output().find("at least 80 columns and 24 rows; this one has " + std::to_string(cols) +
                                  " columns and " + std::to_string(rows) + " rows."),
                  std::string::npos)
            << p.output();
        // The hint about status lines belongs to the case where one missing row is the trouble.
        // With 79 columns it must not appear, so the search result is compared with this flag both
        // ways.
        bool status_line = rows == 23;
        EXPECT_EQ(p.output().find("in tmux, run \"tmux set -g status off\"; in GNU screen, type Ctrl-a "
                                  ":hardstatus ignore and Ctrl-a :caption splitonly.") != std::string::npos,
                  status_line)
            << p.output();
        EXPECT_EQ(dir.read("setup.dat"), bytes);
        EXPECT_EQ(dir.names().size(), 1u);
    }
}

TEST(SetupScreen, A24RowWindowShowsTheWholeScreenAndTakesClicks) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    SetupOptions opt;
    opt.rows = 24;
    s.start(opt);
    Expected e = expected_for(sample_record());
    std::string diff;
    // Limited to 24 rows, since the terminal has no row 25. The picture's last line of text is on
    // row 24, so nothing of it is lost.
    s.p->wait_until([&] { return (diff = screen_diff(*s.p, e, 24)).empty(); }, 2s);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(s.p->text(32, 24, 17), "[ESC] Save & Exit");
    s.p->click(0, 39, 10);
    ASSERT_TRUE(s.wait_mark(10, 1));
    s.p->click(0, 80, 1);
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    EXPECT_EQ(saved(s.dir).long_dist, 1);
}

// Compares characters alone, since there are no colours to check, and goes through all 25 rows
// until they match the expected ones. The values are the reverse of the sample's, so each mark is
// seen on its other side as well.
TEST(SetupScreen, TerminalWithoutColoursShowsEveryValueAndMark) {
    Editor s;
    SETUP_REC r = sample_record();
    r.long_dist = 1;
    r.disconnect = 0;
    s.dir.write("setup.dat", record_bytes(r));
    SetupOptions opt;
    opt.term = "xterm-mono";
    s.start(opt);
    Expected e = expected_for(r);
    std::string diff;
    ASSERT_TRUE(s.p->wait_until([&] {
        for (int row = 1; row <= 25; ++row) {
            std::string want;
            for (char32_t ch : e.rows[row]) want += utf8(ch);
            if (s.p->row_text(row) != want) return false;
        }
        return true;
    }, 3s));
    EXPECT_EQ(s.mark(10), 1);
    EXPECT_EQ(s.mark(14), 0);
    // Column 30 is in the label and column 40 in the value. Without colours, reverse video on one
    // of the two is what sets them apart.
    EXPECT_NE(s.p->cell(30, 4).reverse, s.p->cell(40, 4).reverse) << "value fields stand apart from the frame";

    s.p->click(0, 49, 10);  // this terminal reports the mouse in the older encoding
    ASSERT_TRUE(s.wait_mark(10, 0));
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    EXPECT_EQ(saved(s.dir).long_dist, 0);
}

// What is wrong with the terminal after setup has ended, or nothing: each mode setup switched
// on must be switched off again after the last time it was switched on, and the line settings
// must be a shell's again.
std::string terminal_left_behind(const SetupProcess& p) {
    // One terminal mode with the bytes that switch it on and off, as they appear in setup's
    // output.
    struct Mode {
        const char* what;
        const char* on;
        const char* off;
    } modes[] = {
        {"the alternate screen", "\x1b[?1049h", "\x1b[?1049l"},
        {"mouse reports", "1000h", "1000l"},  // with 1006 before it where the terminal has SGR reports
        {"the keypad's application mode", "\x1b[?1h\x1b=", "\x1b[?1l\x1b>"},
        {"a hidden cursor", "\x1b[?25l", "\x1b[?25h"},
    };
    std::string wrong;
    const std::string& out = p.output();
    for (const auto& m : modes) {
        // Only the last occurrence of each matters, since a mode may be switched several times in
        // a run. On, off, on is reported, because the last "on" comes after the last "off"; a mode
        // that was not used at all is fine.
        std::size_t on = out.rfind(m.on), off = out.rfind(m.off);
        if (on != std::string::npos && (off == std::string::npos || off < on)) wrong += std::string(m.what) + " left on; ";
    }
    // The line settings cannot be read from the output. They are fetched from the terminal device,
    // which the harness keeps open after setup has ended.
    termios t{};
    if (tcgetattr(p.slave_fd(), &t) != 0) return wrong + "no terminal settings";
    // All three flags have to be set again; comparing with the full mask catches a single one left
    // off.
    if ((t.c_lflag & (ECHO | ICANON | ISIG)) != (ECHO | ICANON | ISIG)) wrong += "echo, lines or signals left off; ";
    // Without ICRNL the Enter key would not end a line in the shell, and without OPOST and ONLCR
    // each new line would start below the end of the last one.
    if ((t.c_iflag & ICRNL) == 0 || (t.c_oflag & (OPOST | ONLCR)) != (OPOST | ONLCR)) wrong += "line ends left raw; ";
    return wrong;
}

// Ends setup by keys, by signals and by a save that fails, both from the main screen and from a
// line entry. After each, the terminal must be usable again and the file must be untouched.
TEST(SetupScreen, EveryWayOutGivesTheTerminalBack) {
    struct Case {
        const char* what;
        bool in_entry;     // the way out is taken while a line entry is up
        const char* keys;  // sent to end it, or null
        int signal;        // sent to end it, or 0
        int ended_by;      // the signal setup ends by, or 0 for exit status 1
    } cases[] = {
        {"Ctrl-C", false, "\x03", 0, SIGINT},
        {"Ctrl-\\ during an entry", true, "\x1c", 0, SIGQUIT},
        {"SIGTERM during an entry", true, nullptr, SIGTERM, SIGTERM},
        {"SIGHUP", false, nullptr, SIGHUP, SIGHUP},
        {"SIGQUIT", false, nullptr, SIGQUIT, SIGQUIT},
        {"a failed save", false, "\x1b", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Editor s;
        auto bytes = record_bytes(sample_record());
        if (c.ended_by != 0) {
            s.dir.write("setup.dat", bytes);
        } else {
            // A directory in the place of the file makes the save fail for root as well, which
            // taking away permissions would not.
            ASSERT_EQ(::mkdir(s.dir.file("setup.dat").c_str(), 0755), 0);  // cannot be saved
        }
        s.start();
        EXPECT_TRUE(s.p->mouse_on());
        // Leaves an unsaved change, so that a setup.dat equal to the old bytes means that nothing
        // was saved and not that there was nothing new to save.
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        if (c.in_entry) {
            s.p->key_f(1);
            ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
            s.p->send("half");
            ASSERT_TRUE(s.p->wait_until([&] { return s.field_is(4, "half"); }));
        }
        if (c.keys != nullptr) s.p->send(c.keys);
        if (c.signal != 0) s.p->signal(c.signal);
        int st = s.p->wait_exit();
        if (c.ended_by != 0) {
            // Setup has to end by the signal itself and not by an exit status of its own, so that
            // the program that started it can tell it was interrupted.
            ASSERT_TRUE(WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), c.ended_by);
            EXPECT_EQ(s.dir.read("setup.dat"), bytes) << "nothing saved";
        } else {
            EXPECT_EQ(exit_code(st), 1);
            EXPECT_NE(s.p->output().find("Cant open port setup file"), std::string::npos);
        }
        EXPECT_EQ(terminal_left_behind(*s.p), "");
    }
}

// Started in a background process group of its terminal (a BBS menu script running it under
// timeout(1)), setup is not stopped by its changes of the terminal's settings: it takes the
// foreground for its run, takes keys and saves on Esc.
TEST(SetupScreen, BackgroundProcessGroupIsNeverStopped) {
    Editor s;
    SetupOptions opt;
    // The shell takes the word after its script as $0, so the script expects the path of setup
    // there. timeout moves itself into a process group of its own, which puts setup in the
    // background of the terminal; the final exit hands on the status it returned.
    opt.wrapper = {"/bin/sh", "-c", "timeout 60 \"$0\"; exit $?"};
    s.start(opt);
    s.p->esc();
    EXPECT_EQ(exit_code(s.p->wait_exit()), 0) << s.p->output();
    EXPECT_EQ(s.dir.read("setup.dat").size(), 133u);
}

TEST(SetupScreen, FailedSaveKeepsTheOldFileExactly) {
    struct Case {
        bool file;
    } cases[] = {{true}, {false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.file ? "with setup.dat" : "without setup.dat");
        Editor s;
        auto bytes = record_bytes(sample_record());
        bytes.insert(bytes.end(), bytes.begin(), bytes.end());  // two records: must stay two
        if (c.file) s.dir.write("setup.dat", bytes);
        SetupOptions opt;
        // The record has 133 bytes, so a write reaches the limit before it is complete. A save
        // that wrote straight over the old file would already have damaged it by then.
        opt.file_size_limit = 100;  // the disk "fills up" part-way through the record
        s.start(opt);
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        s.p->esc();
        EXPECT_EQ(exit_code(s.p->wait_exit()), 1);
        EXPECT_NE(s.p->output().find("Cant open port setup file"), std::string::npos);
        if (c.file) {
            EXPECT_EQ(s.dir.read("setup.dat"), bytes);
            EXPECT_EQ(s.dir.names(), std::vector<std::string>{"setup.dat"});
        } else {
            // With no file to begin with, a failed save must leave none: neither a partial
            // setup.dat nor a temporary file.
            EXPECT_TRUE(s.dir.names().empty());
        }
    }
}

TEST(SetupScreen, HangUpEndsWithoutSaving) {
    Editor s;
    auto bytes = record_bytes(sample_record());
    s.dir.write("setup.dat", bytes);
    s.start();
    s.p->key_f(4);
    ASSERT_TRUE(s.wait_mark(10, 1));
    s.p->hang_up();
    int st = s.p->wait_exit();
    ASSERT_NE(st, -1) << "setup must end when its terminal goes away";
    // Ending by SIGHUP and leaving the file with its old bytes shows that the change made by F4
    // was dropped, not saved on the way out.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
    EXPECT_EQ(s.dir.read("setup.dat"), bytes);
}

TEST(SetupScreen, LocaleWithoutUtf8DrawsTheFrameFromLineGraphics) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    SetupOptions opt;
    opt.locale = "C";
    s.p = std::make_unique<SetupProcess>(s.dir.path(), opt);
    // Waits for the command line as well as the title, because the checks below read single cells
    // over the whole screen and would otherwise race with the drawing.
    ASSERT_TRUE(s.p->wait_until([&] {
        return s.p->text(29, 1, 24) == "Validate Door Setup Menu" && s.p->text(38, 18, 8) == "/A20 /F1" && s.at_rest();
    }));
    EXPECT_EQ(s.p->text(3, 3, 3), "┌──");
    EXPECT_EQ(s.p->text(76, 22, 3), "──┘");
    EXPECT_EQ(s.p->cell(3, 12).ch, U'│');
    // Characters that have no line graphic are replaced by plain ones: "=" for the about mark and
    // "*" for the check marks. This is why mark() cannot be used in this locale.
    EXPECT_EQ(s.p->cell(2, 1).ch, U'=');
    EXPECT_EQ(s.p->cell(49, 10).ch, U'*');
    EXPECT_EQ(s.p->cell(39, 14).ch, U'*');
    EXPECT_EQ(s.p->text(38, 4, 13), "Night Owl BBS");
}

namespace {

// What F1 to F7 do on the main screen: the row of the entry they start, or 0 for a toggle.
constexpr int ENTRY_ROW[8] = {0, 4, 6, 8, 0, 12, 0, 18};
// Goes with the table above: for each of F1 to F7 exactly one of the two holds a row. Index 0 is
// filler, so that the key's number can be used directly.
constexpr int TOGGLE_ROW[8] = {0, 0, 0, 0, 10, 0, 14, 0};

// Sends one function key's bytes and checks that it did what that key does.
void expect_function_key(Editor& s, int n, const std::string& bytes) {
    SCOPED_TRACE("F" + std::to_string(n));
    if (TOGGLE_ROW[n] != 0) {
        // The mark must be 0 or 1 beforehand, as it is in the sample record; the toggle is then
        // expected to give the other one.
        int before = s.mark(TOGGLE_ROW[n]);
        s.p->send(bytes);
        ASSERT_TRUE(s.wait_mark(TOGGLE_ROW[n], 1 - before));
        return;
    }
    s.p->send(bytes);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(ENTRY_ROW[n]); }));
    // A value that suits each entry: it fits in the three characters of the area code and the
    // delay, and is high enough for the delay to be kept as typed. The blank in "50 " shows that
    // nothing was left behind it.
    s.p->send("50\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(ENTRY_ROW[n], "50 "); }));
}

}  // namespace

// Pairs the bytes that a terminal sends with the TERM it runs under, including pairs that do not
// belong together, such as console keys under an xterm name. Each key must work by its bytes even
// where the terminal description says otherwise.
TEST(SetupScreen, FunctionKeysOfEachTerminalAndOtherSequencesOnlyRedraw) {
    const char* const XTERM[7] = {"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~", "\x1b[17~", "\x1b[18~"};
    const char* const VT[7] = {"\x1b[11~", "\x1b[12~", "\x1b[13~", "\x1b[14~", "\x1b[15~", "\x1b[17~", "\x1b[18~"};
    const char* const LINUX[7] = {"\x1b[[A", "\x1b[[B", "\x1b[[C", "\x1b[[D", "\x1b[[E", "\x1b[17~", "\x1b[18~"};
    struct Case {
        const char* terminal;
        const char* term;
        const char* const* keys;
    } cases[] = {
        {"xterm", "xterm-256color", XTERM},
        {"PuTTY (TERM=xterm)", "xterm", VT},
        {"rxvt", "rxvt", VT},
        {"Linux console", "linux", LINUX},
        {"Linux console over ssh with an xterm TERM", "xterm-256color", LINUX},
        {"screen", "screen", XTERM},
        {"tmux", "tmux-256color", XTERM},
        {"xterm keys under rxvt's TERM", "rxvt", XTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal);
        Editor s;
        s.dir.write("setup.dat", record_bytes(sample_record()));
        SetupOptions opt;
        opt.term = c.term;
        s.start(opt);
        for (int n = 1; n <= 7; ++n) expect_function_key(s, n, c.keys[n - 1]);

        // Keys it has no command for, sent together: F13, Ctrl+F1, a key of the Linux console
        // it does not know, Alt+x, Alt+é, Alt+F1 (an Esc before a whole key), Alt+[ and an
        // unknown ESC O key. None may save and quit or start an entry; a line entry ignores them.
        const std::string others = "\x1b[25~\x1b[1;5P\x1b[[J\x1bx\x1b\xc3\xa9\x1b\x1b[11~\x1b[\x1bOj";
        s.p->send(others);
        // The Esc bytes inside those sequences are the danger: one taken alone would save and
        // quit. An F4 that still works rules that out.
        s.sentinel();
        s.p->key_f(1);
        ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
        // The unknown keys and the text arrive in one piece. The field must show "ok" alone, so no
        // byte of a sequence may be left over as a typed character.
        s.p->send(others + "ok\r");
        ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(4, "ok "); }));
        s.p->esc();
        ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
        EXPECT_STREQ(saved(s.dir).bbs_name, "ok");
    }
}

TEST(SetupScreen, SequenceSplitByASlowLinkStillReadsAsItsKey) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start();
    // The parts arrive in separate reads, 30 ms apart: far inside the 200 ms a key's bytes may
    // be apart, so that a test machine under load (both suites at once) does not stretch the
    // gap past it.
    auto split = [&](const std::string& first, const std::string& rest) {
        // Sends a key in two parts with a pause, so that setup meets the end of its input in the
        // middle of the sequence and has to wait for the rest.
        s.p->send(first);
        ::usleep(30 * 1000);
        s.p->send(rest);
    };
    split("\x1b", "OP");
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); })) << "F1 split after its Esc";
    split("\x1b", "x");  // Alt+x split the same way is still no character
    // Had the split Alt+x counted as text, the field would begin with an x and the wait for "AB "
    // would fail.
    s.p->send("AB\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(4, "AB "); }));
    split("\x1b[1", "7~");
    ASSERT_TRUE(s.wait_mark(14, 0)) << "F6 split inside its parameter";
    split("\x1b", "[11~");
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); })) << "PuTTY's F1 split after its Esc";
    // An empty line, which clears the name typed before. That is why the saved member begins with
    // a zero at the end of the test.
    s.p->send("\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest(); }));
    split("\x1b[2", "9~");  // a key nobody knows, split where curses gives up on it
    s.sentinel();
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC got = saved(s.dir);
    EXPECT_EQ(got.bbs_name[0], '\0');
    EXPECT_EQ(got.disconnect, 0);
}

TEST(SetupScreen, HelpAndVersionNeedNoTerminalAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: quor-setup", ""},
        {{"--version"}, 0, std::string("quor-setup ") + QUOR_VERSION + "\n", ""},
        {{}, 1, "", "setup needs a terminal.\n"},
        {{"--frobnicate"}, 1, "", "setup: unknown argument --frobnicate\nTry setup --help.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        ScratchDir dir;
        // Runs setup without a pty. Its normal output and its error output are kept apart, so that
        // a message on the wrong one of them fails the test.
        PlainRun r = run_without_terminal(dir.path(), c.args);
        EXPECT_EQ(exit_code(r.status), c.status);
        EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
        // An empty prefix matches whatever was printed, so in these cases the output itself is
        // required to be empty.
        if (c.out_starts.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(dir.names().empty());
    }
    EXPECT_EQ(run_without_terminal("/", {"--version"}).out, std::string("quor-setup ") + QUOR_VERSION + "\n")
        << "the first line is the program and its version, and nothing else";
}

TEST(SetupScreen, TerminalWithoutCursorAddressingIsRefused) {
    ScratchDir dir;
    auto bytes = record_bytes(sample_record());
    dir.write("setup.dat", bytes);
    SetupOptions opt;
    opt.term = "dumb";
    SetupProcess p(dir.path(), opt);
    // Sent ahead of time: a setup that did start its main loop would save and leave with 0 at this
    // key, so the status and the file show that it refused instead.
    p.send("\x1b");
    EXPECT_EQ(exit_code(p.wait_exit()), 1);
    EXPECT_NE(p.output().find("setup cannot drive this terminal: TERM=dumb has no cursor addressing."),
              std::string::npos)
        << p.output();
    EXPECT_EQ(dir.read("setup.dat"), bytes);
}

// Four things that have the right name but hold no complete record. All of them start from the
// defaults. The two regular files can then be replaced by a saved record, while the directory and
// the FIFO must refuse the save and stay in place.
TEST(SetupScreen, SetupFileThatIsNoWholeRecordGivesTheDefaults) {
    SETUP_REC defaults = setup_defaults();
    auto partial = record_bytes(sample_record());
    partial.pop_back();  // 132 bytes
    struct Case {
        const char* what;
        std::function<void(const ScratchDir&)> make;
        bool saves;
        const char* reason;  // of a refused save
    } cases[] = {
        {"empty file", [](const ScratchDir& d) { d.write("setup.dat", {}); }, true, nullptr},
        {"132 bytes", [&](const ScratchDir& d) { d.write("setup.dat", partial); }, true, nullptr},
        {"directory", [](const ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("setup.dat").c_str(), 0755), 0); },
         false, "setup.dat: Is a directory"},
        {"FIFO", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo(d.file("setup.dat").c_str(), 0644), 0); }, false,
         "setup.dat: No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Editor s;
        // Has to run before start(), since what it creates is what setup finds when it loads its
        // file.
        c.make(s.dir);
        s.start();
        EXPECT_NE(s.p->output().find("Setup file not found, using defaults"), std::string::npos);
        Expected e = expected_for(defaults);
        std::string diff;
        s.p->wait_until([&] { return (diff = screen_diff(*s.p, e)).empty(); }, 2s);
        EXPECT_EQ(diff, "");
        s.p->esc();
        int st = s.p->wait_exit();
        if (c.saves) {
            EXPECT_EQ(exit_code(st), 0);
            EXPECT_EQ(s.dir.read("setup.dat"), record_bytes(defaults));
        } else {
            EXPECT_EQ(exit_code(st), 1);
            EXPECT_NE(s.p->output().find("Cant open port setup file"), std::string::npos);
            // The text after the file name is that of the system error. For the FIFO it is ENXIO,
            // which an open for writing gives at once when it does not wait for a reader; a
            // waiting open would leave setup hanging on Esc.
            EXPECT_NE(s.p->output().find(c.reason), std::string::npos) << s.p->output();
            EXPECT_EQ(s.dir.names(), std::vector<std::string>{"setup.dat"}) << "no temporary file left";
        }
    }
}

TEST(SetupScreen, SetupFileIsFoundWhateverTheCaseAndSavedUnderItsName) {
    for (const char* name : {"SETUP.DAT", "Setup.Dat"}) {
        SCOPED_TRACE(name);
        Editor s;
        s.dir.write(name, record_bytes(sample_record()));
        s.start();
        EXPECT_EQ(s.p->output().find("Setup file not found"), std::string::npos);
        ASSERT_TRUE(s.p->wait_until([&] { return s.field_is(4, "Night Owl BBS"); }));
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        s.p->esc();
        ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
        // One name in the directory means that the save went to the file that was found and did
        // not add a second one in lower case.
        EXPECT_EQ(s.dir.names(), std::vector<std::string>{name});
        // Read under its own name, because saved() looks for the lower-case one.
        auto b = s.dir.read(name);
        ASSERT_EQ(b.size(), 133u);
        EXPECT_EQ(decode_setup(b.data()).long_dist, 1);
    }
}

TEST(SetupScreen, SavingHonoursTheFileSystem) {
    // Root is not held back by permission bits, so the cases below mean something only when setup
    // runs as an ordinary user.
    TestUser user = TestUser::unprivileged();
    auto bytes = record_bytes(sample_record());
    struct Case {
        // Describes one arrangement of files and how the save must treat it. A save may put a new
        // file in place of the old one, which changes the inode number, or write into the existing
        // file, which keeps it. The second way is expected where a new file cannot be created next
        // to the old one, or would lose a hard link or the owner.
        const char* what;
        std::function<void(const ScratchDir&)> make;  // the directory itself is the user's, 0755
        const char* watched;    // the file whose content setup changes, relative to the directory
        bool saves;
        bool same_inode;        // written in place (or not at all)
        bool root_only = false;
        bool refuse_chmod = false;
    } cases[] = {
        {"read-only setup.dat",
         [&](const ScratchDir& d) {
             d.write("setup.dat", bytes);
             user.own(d.file("setup.dat"));
             ::chmod(d.file("setup.dat").c_str(), 0444);
         },
         "setup.dat", false, true},
        {"setup.dat a link to a file in another directory",
         [&](const ScratchDir& d) {
             ::mkdir(d.file("conf").c_str(), 0755);
             d.write("conf/real.dat", bytes);
             ::chmod(d.file("conf/real.dat").c_str(), 0640);
             // The target is relative and is resolved from the directory of the link, which is
             // also the text that readlink must return after the save.
             ASSERT_EQ(::symlink("conf/real.dat", d.file("setup.dat").c_str()), 0);
             for (const char* f : {"conf", "conf/real.dat", "setup.dat"}) user.own(d.file(f));
         },
         "conf/real.dat", true, false},
        {"setup.dat a link into a directory the user may not write",
         [&](const ScratchDir& d) {
             ::mkdir(d.file("conf").c_str(), 0755);
             d.write("conf/real.dat", bytes);
             // The link leads to a file that is writable inside a directory that will not be. No
             // new file can be made there, so the inode has to stay the same.
             ASSERT_EQ(::symlink("conf/real.dat", d.file("setup.dat").c_str()), 0);
             for (const char* f : {"conf", "conf/real.dat", "setup.dat"}) user.own(d.file(f));
             ::chmod(d.file("conf").c_str(), 0555);
         },
         "conf/real.dat", true, true},
        {"setup.dat with a second hard link",
         [&](const ScratchDir& d) {
             d.write("setup.dat", bytes);
             user.own(d.file("setup.dat"));
             // Watching the second name tells the two ways of saving apart: if setup.dat were
             // replaced, backup.dat would keep the old record.
             ASSERT_EQ(::link(d.file("setup.dat").c_str(), d.file("backup.dat").c_str()), 0);
         },
         "backup.dat", true, true},
        {"writable setup.dat in a directory the user may not write",
         [&](const ScratchDir& d) {
             d.write("setup.dat", bytes);
             user.own(d.file("setup.dat"));
             ::chmod(d.path().c_str(), 0555);
         },
         "setup.dat", true, true},
        {"a file system that refuses chmod",
         [&](const ScratchDir& d) {
             // The flags at the end of this case expect a replaced file even though its
             // permissions could not be set; that alone is no reason to refuse the save.
             d.write("setup.dat", bytes);
             user.own(d.file("setup.dat"));
         },
         "setup.dat", true, false, false, true},
        {"writable setup.dat of another owner, which a new file could not keep",
         [&](const ScratchDir& d) {
             // Writable for everyone but owned by somebody else. A file created by the user would
             // belong to the user, so the owner survives only if the old file is written in place.
             d.write("setup.dat", bytes);  // root's
             ::chmod(d.file("setup.dat").c_str(), 0666);
         },
         "setup.dat", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This case needs a file whose owner differs from the user setup runs as, which cannot be
        // arranged unless the test can switch users.
        if (c.root_only && !user.switch_to) continue;
        Editor s;
        // Comes before make(), because some cases take the write permission from this directory
        // and the chmod after this line would give it back.
        user.own(s.dir.path());
        ::chmod(s.dir.path().c_str(), 0755);
        c.make(s.dir);
        std::string watched = s.dir.file(c.watched);
        struct stat before {};
        // Taken after make() has set up the files, as the reference for inode, owner and mode.
        // stat follows links, so for the linked cases it would see the real file by either name.
        ASSERT_EQ(::stat(watched.c_str(), &before), 0);
        std::string link_before = c.watched == std::string("conf/real.dat") ? "conf/real.dat" : "";

        SetupOptions opt;
        opt.user = &user;
        if (c.refuse_chmod) opt.preload = build_paths::refuse_chmod_lib;
        s.start(opt);
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        s.p->esc();
        int st = s.p->wait_exit();
        ::chmod(s.dir.path().c_str(), 0755);
        ::chmod(s.dir.file("conf").c_str(), 0755);

        // The directories have been made writable again just above, so that the scratch directory
        // can be cleared away whatever the case did to it.
        struct stat after {};
        ASSERT_EQ(::stat(watched.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // Where chmod is refused, a replaced file cannot be given the old mode, so the two are not
        // compared.
        if (!c.refuse_chmod) {
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        if (c.saves) {
            EXPECT_EQ(exit_code(st), 0) << s.p->output();
            auto got = s.dir.read(c.watched);
            ASSERT_EQ(got.size(), 133u);
            EXPECT_EQ(decode_setup(got.data()).long_dist, 1);
            // Reading through setup.dat and through the watched name must give the same bytes; a
            // link that had been turned into a file of its own would differ.
            EXPECT_EQ(s.dir.read("setup.dat"), got) << "setup.dat and the file it names agree";
        } else {
            EXPECT_EQ(exit_code(st), 1);
            EXPECT_EQ(s.dir.read(c.watched), bytes);
            EXPECT_NE(s.p->output().find("Cant open port setup file"), std::string::npos);
            EXPECT_NE(s.p->output().find("setup.dat: Permission denied"), std::string::npos) << s.p->output();
        }
        if (!link_before.empty()) {
            // readlink does not write a closing zero. The array starts out zeroed and one byte is
            // held back from the call, so the text is terminated in any case.
            char target[64] = {};
            ASSERT_GT(::readlink(s.dir.file("setup.dat").c_str(), target, sizeof target - 1), 0) << "still a link";
            EXPECT_EQ(std::string(target), link_before);
            std::vector<std::string> conf;
            // A temporary file would be made beside the real file and not beside the link, so this
            // directory has to be listed separately.
            for (const auto& e : std::filesystem::directory_iterator(s.dir.file("conf")))
                conf.push_back(e.path().filename());
            EXPECT_EQ(conf, std::vector<std::string>{"real.dat"}) << "no temporary file left";
        }
        auto names = s.dir.names();
        // Two names are expected where the case itself created a second one, either backup.dat or
        // conf; otherwise setup.dat stands alone.
        EXPECT_EQ(names.size(), std::string(c.watched) == "backup.dat" || !link_before.empty() ? 2u : 1u)
            << "no temporary file left";
    }
}

namespace {

// GNU screen or tmux in front of setup, with a server of the test's own (sockets and
// configuration in a scratch directory, no system or user configuration), ended with the test.
// Both leave their client to run as a daemon; the test adopts it (as a subreaper) so that it
// can reap it at the end and leave no process or zombie behind.
struct Multiplexer {
    // Empty when the program is not installed; a test has to check this and skip before it asks
    // for options.
    std::string program;
    ScratchDir dir;
    // Stays empty until screen() or tmux() has been called, and the destructor sends no command in
    // that case.
    std::string quit;  // the command line that ends the server

    // Being a subreaper is a property of the whole test process: orphaned descendants become its
    // children, and waitpid in the destructor can then collect them. The destructor switches it
    // off again.
    explicit Multiplexer(const char* name) : program(find_program(name)) {
        ::chmod(dir.path().c_str(), 0700);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    // screen: the window runs setup directly.
    SetupOptions screen(const std::string& conf) {
        dir.write("screenrc", std::vector<std::uint8_t>(conf.begin(), conf.end()));
        SetupOptions opt;
        opt.env = {{"SCREENDIR", dir.file("s")}, {"SYSSCREENRC", "/dev/null"}, {"HOME", dir.path()}};
        opt.wrapper = {program, "-q", "-c", dir.file("screenrc")};
        // The command has to name the same socket directory as the session, or it would look for
        // the server in the default place and not reach it.
        quit = "SCREENDIR=" + dir.file("s") + " " + program + " -X quit";
        return opt;
    }
    SetupOptions tmux(const std::string& conf) {
        dir.write("tmux.conf", std::vector<std::uint8_t>(conf.begin(), conf.end()));
        SetupOptions opt;
        opt.env = {{"HOME", dir.path()}, {"TMUX_TMPDIR", dir.path()}};
        // A socket and a configuration file of its own keep the session apart from a tmux that the
        // user may be running. The harness's program follows new-session as the command for the
        // first window.
        opt.wrapper = {program, "-S", dir.file("sock"), "-f", dir.file("tmux.conf"), "new-session"};
        quit = program + " -S " + dir.file("sock") + " kill-server";
        return opt;
    }
    // Ends the server and then collects what is left of it, for about two seconds at most. waitpid
    // takes any child of the test process, so an Editor must be destroyed before this object;
    // declaring it later in the test does that. The scratch directory goes last, after the server
    // has let go of its socket.
    ~Multiplexer() {
        if (!quit.empty() && std::system((quit + " >/dev/null 2>&1").c_str()) != 0) {
            // Already gone with its last window.
        }
        for (int waited = 0; waited < 2000; waited += 20) {
            pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r < 0) break;  // no child left
            // Children exist but none has ended yet: a poll without descriptors serves as a pause
            // of 20 ms before the next look.
            if (r == 0) ::poll(nullptr, 0, 20);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

}  // namespace

TEST(SetupScreen, UnderGnuScreenOneEscSavesAndQuits) {
    Multiplexer screen("screen");
    if (screen.program.empty()) GTEST_SKIP() << "GNU screen is not installed (scripts/deps installs it)";
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    s.start(screen.screen(""));
    s.p->key_f(4);
    ASSERT_TRUE(s.wait_mark(10, 1));
    // Screen passes on both bytes, and setup has to tell this from a lone Esc, which would save
    // and quit.
    s.p->send("\x1bq");  // Alt+q: Esc and a key together only redraws
    s.sentinel();
    s.p->esc();
    // The status is that of screen and not of setup, so the test asks only that the run came to an
    // end. Whether setup saved is read from the file.
    ASSERT_NE(s.p->wait_exit(), -1) << "a lone Esc must end setup (and so screen)";
    // F4 set it to 1 and the sentinel's F4 set it back to 0.
    EXPECT_EQ(saved(s.dir).long_dist, 0);
}

// Setup recognises GNU screen by its TERM or by STY in the environment. TMUX takes precedence,
// because tmux may use the same TERM and does pass the mouse on.
TEST(SetupScreen, MouseReportsStayOffOnlyUnderGnuScreen) {
    struct Case {
        const char* what;
        const char* term;
        std::vector<std::pair<std::string, std::string>> env;
        bool mouse;
    } cases[] = {
        {"xterm", "xterm-256color", {}, true},
        {"screen's own TERM", "screen", {}, false},
        {"screen with an xterm TERM set by hand", "xterm-256color", {{"STY", "1234.pts-0.host"}}, false},
        {"tmux, which names itself screen", "screen", {{"TMUX", "/tmp/tmux-0/default,1,0"}}, true},
        {"tmux-256color", "tmux-256color", {{"TMUX", "/tmp/tmux-0/default,1,0"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Editor s;
        s.dir.write("setup.dat", record_bytes(sample_record()));
        SetupOptions opt;
        opt.term = c.term;
        opt.env = c.env;
        s.start(opt);
        // A full round through the main loop, so that the bytes that switch the mouse on would
        // have arrived before their absence is taken as a result.
        s.sentinel();
        EXPECT_EQ(s.p->mouse_on(), c.mouse);
        s.p->esc();
        ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    }
}

// F1 to F7 in each encoding a terminal may send, whatever TERM says: the terminal (or tmux or
// screen in front of it) decides the bytes, and an entry may bind them to other keys.
class SetupFunctionKeys : public testing::TestWithParam<const char*> {};

TEST_P(SetupFunctionKeys, EveryEncodingReadsAsItsKey) {
    const char* term = GetParam();
    // Entries are filed in a directory named after the first letter, so "xterm" is looked for as
    // x/xterm under each of the usual roots. A terminal without an entry is skipped and not
    // counted as a failure.
    bool known = false;
    for (const char* dir : {"/usr/share/terminfo/", "/lib/terminfo/", "/etc/terminfo/"})
        known = known || ::access((std::string(dir) + term[0] + "/" + term).c_str(), R_OK) == 0;
    if (!known) GTEST_SKIP() << "no terminfo entry " << term << " (ncurses-term, installed by scripts/deps)";
    const char* const encodings[3][7] = {
        {"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~", "\x1b[17~", "\x1b[18~"},
        {"\x1b[11~", "\x1b[12~", "\x1b[13~", "\x1b[14~", "\x1b[15~", "\x1b[17~", "\x1b[18~"},
        {"\x1b[[A", "\x1b[[B", "\x1b[[C", "\x1b[[D", "\x1b[[E", "\x1b[17~", "\x1b[18~"},
    };
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    SetupOptions opt;
    opt.term = term;
    s.start(opt);
    for (const auto& keys : encodings) {
        // Adding 1 steps over the Esc byte, so that the trace shows the printable rest of the
        // sequence.
        SCOPED_TRACE(std::string("F1 sent as ESC") + (keys[0] + 1));
        for (int n = 1; n <= 7; ++n) {
            expect_function_key(s, n, keys[n - 1]);
            // A failed ASSERT in the helper returns from the helper alone. Without this test the
            // loop would go on sending keys to a setup that is in an unknown state.
            if (HasFatalFailure()) return;
        }
    }
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    EXPECT_STREQ(saved(s.dir).bbs_name, "50");
}

namespace {

// Test names may hold only letters, digits and underscores, so "xterm-256color" becomes
// "xterm_256color". Two terminals that differ only in such a character would end up with the same
// name, which the framework does not allow.
std::string term_test_name(const testing::TestParamInfo<const char*>& param) {
    std::string name = param.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace

// One of each way the entries of these families bind the keys: as F-keys, not at all, ESC O P
// as keypad keys (PuTTY), ESC [ 17 ~ as F5 (old DEC entries), ESC [ [ as a key (SCO).
INSTANTIATE_TEST_SUITE_P(Terminals, SetupFunctionKeys,
                         testing::Values("xterm", "xterm-256color", "xterm-sco", "putty", "putty-256color", "putty-sco",
                                         "rxvt", "rxvt-unicode-256color", "screen", "screen.putty-256color",
                                         "tmux-256color", "linux", "vt100", "vt220", "vt220-old", "vt420"),
                         term_test_name);

// The preloaded library refuses writes that would lengthen a file, so a new file cannot take the
// record. The old one still can if it is long enough: at offset 0, 133 bytes do not go beyond a
// size of 133, but do go beyond the 10 of the stub.
TEST(SetupScreen, SaveOnAFullDiskWritesInPlaceWhenTheRecordFits) {
    SETUP_REC r = sample_record();
    auto one = record_bytes(r);
    auto two = one;
    two.insert(two.end(), one.begin(), one.end());
    const std::vector<std::uint8_t> stub(10, 'x');  // no whole record: setup starts from the defaults
    struct Case {
        const char* what;
        int error;
        bool cow;                            // not even an overwrite fits
        const std::vector<std::uint8_t>* old;  // null: no setup.dat
        const char* reason;                  // of a refused save, null when it saves
    } cases[] = {
        {"ENOSPC, one record", ENOSPC, false, &one, nullptr},
        {"EDQUOT, two records", EDQUOT, false, &two, nullptr},
        {"ENOSPC, a file too short to take the record", ENOSPC, false, &stub, "setup.dat: No space left on device"},
        {"EDQUOT, no setup.dat", EDQUOT, false, nullptr, "setup.dat: Disk quota exceeded"},
        {"ENOSPC, copy-on-write", ENOSPC, true, &two, "setup.dat: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Editor s;
        if (c.old != nullptr) s.dir.write("setup.dat", *c.old);
        struct stat before {};
        // Remembers whether there was a file at all; this decides below whether old bytes must be
        // found and how many names the directory may hold.
        bool had = ::stat(s.dir.file("setup.dat").c_str(), &before) == 0;
        SetupOptions opt;
        opt.preload = build_paths::full_disk_lib;
        opt.env = {{"FULL_DISK_ERRNO", std::to_string(c.error)}};
        if (c.cow) opt.env.emplace_back("FULL_DISK_COW", "1");
        s.start(opt);
        s.p->key_f(4);
        ASSERT_TRUE(s.wait_mark(10, 1));
        s.p->esc();
        int st = s.p->wait_exit();
        if (c.reason == nullptr) {
            EXPECT_EQ(exit_code(st), 0) << s.p->output();
            EXPECT_EQ(s.p->output().find("Cant open port setup file"), std::string::npos);
            SETUP_REC want = r;
            want.long_dist = 1;
            // One record is expected even where the old file had two, so after writing in place
            // the rest of the old file has to be cut off.
            EXPECT_EQ(s.dir.read("setup.dat"), record_bytes(want));
            struct stat after {};
            ASSERT_EQ(::stat(s.dir.file("setup.dat").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
        } else {
            EXPECT_EQ(exit_code(st), 1);
            EXPECT_NE(s.p->output().find("Cant open port setup file"), std::string::npos);
            EXPECT_NE(s.p->output().find(c.reason), std::string::npos) << s.p->output();
            if (had) {
                // The refused write must not have been preceded by emptying the file, or the old
                // record would be lost with nothing to replace it.
                EXPECT_EQ(s.dir.read("setup.dat"), *c.old) << "the old bytes stay whole";
            }
        }
        EXPECT_EQ(s.dir.names().size(), had ? 1u : 0u) << "no temporary file left";
    }
}

TEST(SetupScreen, LocaleWithoutUtf8TakesEachHighByteAsACharacter) {
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    SetupOptions opt;
    opt.locale = "C";
    s.start(opt);
    s.p->key_f(1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
    // The letter é arrives as two bytes, and this locale counts each as a character of its own,
    // hence two question marks on the screen. The literal is split so that "def", which are hex
    // digits, does not become part of the escape.
    s.p->send("abc\xc3\xa9" "def\r");  // "abcédef" from a UTF-8 terminal, pasted at once
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(4, "abc??def "); }));
    s.p->key_f(7);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(18); }));
    s.p->send("\x82x\xff\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(18, "?x? "); }));
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    SETUP_REC got = saved(s.dir);
    // The question marks are for display alone; the file gets the very bytes that were typed.
    EXPECT_STREQ(got.bbs_name, "abc\xc3\xa9" "def") << "stored as typed";
    EXPECT_STREQ(got.validate_string, "\x82x\xff");
}

TEST(SetupScreen, LocaleOfALatinCodePageStoresItsLettersInCodePage437) {
    ScratchDir locales;
    // Builds the locale in a scratch directory, which needs no rights on the system; LOCPATH then
    // points setup to it.
    std::string cmd = "localedef -i fr_FR -f ISO-8859-1 " + locales.file("fr_FR.ISO-8859-1") + " >/dev/null 2>&1";
    if (find_program("localedef").empty() || std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build an ISO-8859-1 locale (localedef and the locales package, in scripts/deps)";
    Editor s;
    s.dir.write("setup.dat", record_bytes(sample_record()));
    SetupOptions opt;
    opt.locale = "fr_FR.ISO-8859-1";
    opt.env = {{"LOCPATH", locales.path()}};
    s.start(opt);
    s.p->key_f(1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
    s.p->send("caf\xe9 \xfc\x82!\r");  // é and ü in ISO-8859-1, then a byte it has no letter for
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest(); }));
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    // E9 and FC are turned into 82 and 81, their places in code page 437. The typed 82 is no
    // letter in this locale and is stored as it came, so the two 82 in the result have different
    // origins.
    EXPECT_STREQ(saved(s.dir).bbs_name, "caf\x82 \x81\x82!");
}

TEST(SetupScreen, ResizeDuringAnEntryRepaintsEverythingAtOnce) {
    Editor s;
    SETUP_REC r = sample_record();
    s.dir.write("setup.dat", record_bytes(r));
    s.start();
    s.p->key_f(1);
    ASSERT_TRUE(s.p->wait_until([&] { return s.in_entry(4); }));
    s.p->send("abc");
    ASSERT_TRUE(s.p->wait_until([&] { return s.field_is(4, "abc ") && s.p->cursor_col() == 41; }));

    std::size_t seen = s.p->output().size();
    s.p->resize(80, 20);
    // Waits for the reaction to the first change before making the second. Sent back to back, the
    // two could reach setup as one, and it would find the size unchanged.
    ASSERT_TRUE(s.p->wait_until([&] { return s.p->output().size() > seen; })) << "no repaint after shrinking";
    s.p->resize(80, 25);  // the rows that come back are blank on the terminal until setup paints them
    Expected e = expected_for(r);
    // The text being typed has to be painted again too, followed by blanks up to the field's 37
    // cells and not by the rest of the stored name.
    e.put(38, 4, "abc" + std::string(34, ' '));
    std::string diff;
    EXPECT_TRUE(s.p->wait_until([&] {
        return (diff = screen_diff(*s.p, e)).empty() && s.p->cursor_row() == 4 && s.p->cursor_col() == 41;
    })) << diff;
    // Typing goes on where it stopped, which shows that the resize neither ended the entry nor
    // added a character to it.
    s.p->send("d\r");
    ASSERT_TRUE(s.p->wait_until([&] { return s.at_rest() && s.field_is(4, "abcd "); }));
    s.p->esc();
    ASSERT_EQ(exit_code(s.p->wait_exit()), 0);
    EXPECT_STREQ(saved(s.dir).bbs_name, "abcd");
}


TEST(SetupScreen, UnderTmuxEscClicksAndTheStatusLineHint) {
    Multiplexer tmux("tmux");
    if (tmux.program.empty()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
    {
        SCOPED_TRACE("80x25 with the status line off");
        Editor s;
        s.dir.write("setup.dat", record_bytes(sample_record()));
        // The escape time is how long tmux holds back an Esc to see whether more follows. A short,
        // fixed value keeps the lone Esc below from being delayed by the default of the installed
        // tmux.
        s.start(tmux.tmux("set -g status off\nset -g escape-time 100\n"));
        s.p->click(0, 39, 10);
        ASSERT_TRUE(s.wait_mark(10, 1)) << "a click reaches setup through tmux";
        s.p->esc();
        // The status belongs to the tmux client, so only the end of the run is checked here and
        // the save is read from the file.
        ASSERT_NE(s.p->wait_exit(), -1) << "a lone Esc must end setup (and so tmux)";
        EXPECT_EQ(saved(s.dir).long_dist, 1);
    }
    {
        SCOPED_TRACE("80x24 with the status line on");
        ScratchDir dir;
        auto bytes = record_bytes(sample_record());
        dir.write("setup.dat", bytes);
        // Run from a shell that stays, as a sysop's does: tmux 3.3 can mark a pane dead before
        // it has read the last bytes of a program that exits at once, and the message is lost.
        SetupOptions opt = tmux.tmux("");
        // The path of setup comes after these words and becomes $0 of the inner shell. The echoed
        // status is what the test waits for, and the sleep keeps the pane open so that it can
        // still be read.
        opt.wrapper.insert(opt.wrapper.end(), {"sh", "-c", "\"$0\"; echo \"exit $?\"; exec sleep 60"});
        // Enough for setup by itself, but tmux takes one row for its status line. The pane is left
        // with 23, the number the message has to name.
        opt.rows = 24;
        SetupProcess p(dir.path(), opt);
        // The pane's text with its history and wrapped lines joined: tmux may size the pane
        // more than once while it starts, which can scroll the message off the visible rows.
        std::string pane;
        // Asks the tmux server for the pane instead of reading the pty. -J joins wrapped lines, so
        // that a message can be found in one piece, and "-S -" starts from the beginning of the
        // history. It is called again until the inner shell has printed setup's status.
        auto capture = [&] {
            pane.clear();
            std::string cmd = tmux.program + " -S " + tmux.dir.file("sock") + " capture-pane -p -J -S - 2>/dev/null";
            if (FILE* f = ::popen(cmd.c_str(), "r")) {
                char buf[512];
                while (std::fgets(buf, sizeof buf, f) != nullptr) pane += buf;
                ::pclose(f);
            }
            return pane.find("exit 1") != std::string::npos;
        };
        ASSERT_TRUE(p.wait_until(capture)) << pane;
        EXPECT_NE(pane.find("80 columns and 23 rows."), std::string::npos) << pane;
        EXPECT_NE(pane.find("\"tmux set -g status off\""), std::string::npos) << pane;
        EXPECT_EQ(dir.read("setup.dat"), bytes);
    }
}
