// The drop-file readers: which format a file is, the fields the door takes from it, and the
// line a malformed file is refused at.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "dropfile.hpp"

using quor::DropFile;

namespace {

// A file of `count` lines, each "X" unless given, joined with `end`.
std::string lines(std::vector<std::pair<int, std::string>> given, int count, const std::string& end = "\r\n") {
    std::vector<std::string> v(static_cast<std::size_t>(count), "X");
    for (const auto& [no, text] : given) v[static_cast<std::size_t>(no - 1)] = text;
    std::string out;
    for (const std::string& l : v) out += l + end;
    return out;
}

std::string door32(const std::string& type, const std::string& handle, const std::string& rate,
                   const std::string& alias, const std::string& level, const std::string& emulation) {
    // The lines left at "X" are not numbers, so a reader that takes a numeric field from the wrong
    // line fails instead of passing by luck.
    return lines({{1, type}, {2, handle}, {3, rate}, {7, alias}, {8, level}, {10, emulation}}, 11);
}

std::string doorsys(const std::string& com, const std::string& rate, const std::string& name,
                    const std::string& level, const std::string& graphics) {
    return lines({{1, com}, {2, rate}, {10, name}, {15, level}, {20, graphics}}, 52);
}

}  // namespace

// The rows also fix how values are normalised. Blanks around a name go and each one inside becomes
// an underscore, so "\tA  B\t" gives A__B. A level of 40000 is held at 32767, and "19200,N,8,1" is
// read as 19200. COM2: gives comm type 1 with handle 2, while COM0: means a local session of type
// 0. For the mode, emulation 0 is 'm' and 1, 3 and 4 are 'c'; in DOOR.SYS GR is 'c', but NG and
// RIP are 'm'.
TEST(DropFile, FieldsOfBothFormats) {
    struct Case {
        const char* name;
        std::string text;
        DropFile::Kind kind;
        int comm_type;
        long handle, rate;
        const char* user;
        int level;
        char mode;
    } cases[] = {
        {"DOOR32 serial", door32("1", "7", "38400", "Night Owl", "10", "1"), DropFile::DOOR32_SYS, 1, 7, 38400,
         "Night_Owl", 10, 'c'},
        {"DOOR32 telnet, ASCII", door32("2", "12", "0", "Rick", "5", "0"), DropFile::DOOR32_SYS, 2, 12, 0, "Rick", 5,
         'm'},
        {"DOOR32 local, RIP, LF ends, blanks around",
         lines({{1, " 0 "}, {2, "0"}, {3, "2400"}, {7, "\tA  B\t"}, {8, "255"}, {10, "3"}}, 11, "\n"),
         DropFile::DOOR32_SYS, 0, 0, 2400, "A__B", 255, 'c'},
        {"DOOR32 without the 11th line", lines({{1, "1"}, {2, "3"}, {3, "9600"}, {8, "1"}, {10, "4"}}, 10),
         DropFile::DOOR32_SYS, 1, 3, 9600, "X", 1, 'c'},
        {"DOOR.SYS colour", doorsys("COM2:", "2400", "Rick Greer", "110", "GR"), DropFile::DOOR_SYS, 1, 2, 2400,
         "Rick_Greer", 110, 'c'},
        {"DOOR.SYS mono, no colon, rate with its format", doorsys("com1", "19200,N,8,1", "Night Owl ", "5", "NG"),
         DropFile::DOOR_SYS, 1, 1, 19200, "Night_Owl", 5, 'm'},
        {"DOOR.SYS local, RIP", doorsys("COM0:", "0", "Sysop", "40000", "RIP"), DropFile::DOOR_SYS, 0, 0, 0,
         "Sysop", 32767, 'm'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DropFile d;
        std::string why;
        // Zero means the file was accepted. ASSERT leaves the whole test at the first refusal,
        // since the fields below would mean nothing; the trace names the case.
        ASSERT_EQ(quor::parse_drop_file(c.text, d, why), 0) << why;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.comm_type, c.comm_type);
        EXPECT_EQ(d.handle, c.handle);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.name, c.user);
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.mode, c.mode);
    }
}

TEST(DropFile, MalformedFilesNameTheLine) {
    struct Case {
        std::string text;
        int line;
        const char* why;
    } cases[] = {
        {"", 1, "missing: the file is empty"},
        {"\r\n", 1, "neither COMn: (DOOR.SYS) nor a comm type 0-2 (DOOR32.SYS)"},
        {"telnet\r\n", 1, "neither COMn: (DOOR.SYS) nor a comm type 0-2 (DOOR32.SYS)"},
        {door32("3", "7", "38400", "A", "10", "1"), 1, "the comm type is not 0, 1 or 2"},
        {door32("1", "x7", "38400", "A", "10", "1"), 2, "the comm handle is not a number"},
        {door32("1", "7", "", "A", "10", "1"), 3, "the line speed is not a number"},
        {door32("1", "7", "38400", "", "10", "1"), 7, "no user name"},
        {door32("1", "7", "38400", "A", "-1", "1"), 8, "the security level is not a number"},
        {door32("1", "7", "38400", "A", "10", "ANSI"), 10, "the emulation is not a number"},
        {door32("1", "1234567890", "38400", "A", "10", "1"), 2, "the comm handle is not a number"},
        {door32("2", "-", "38400", "A", "10", "1"), 2, "the comm handle is not a number"},
        {door32("2", "--1", "38400", "A", "10", "1"), 2, "the comm handle is not a number"},
        {"1\r\n7\r\n38400\r\n", 7, "missing: the file has only 3 lines"},
        {doorsys("COMX:", "2400", "A", "1", "GR"), 1, "not a COM port (COM1:)"},
        {doorsys("COM1:", "fast", "A", "1", "GR"), 2, "the line speed is not a number"},
        {doorsys("COM1:", "2400", "  ", "1", "GR"), 10, "no user name"},
        {doorsys("COM1:", "2400", "A", "", "GR"), 15, "the security level is not a number"},
        {lines({{1, "COM1:"}, {2, "2400"}, {10, "A"}, {15, "1"}}, 19), 20, "missing: the file has only 19 lines"},
    };
    for (const Case& c : cases) {
        // The malformed rows have no name, so the start of the text identifies them; an empty text
        // gives an empty trace.
        SCOPED_TRACE(c.text.substr(0, 40));
        DropFile d;
        // A marker to show that a refused file leaves the caller's name as it was, even when the
        // bad line comes after the name, as with a wrong level or emulation.
        d.name = "untouched";
        std::string why;
        // The return value is the number of the offending line, counted from 1, and `why` holds
        // the reason without that number.
        EXPECT_EQ(quor::parse_drop_file(c.text, d, why), c.line);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(d.name, "untouched");
    }
}

// Each BBS's drop file as it writes it (tests/fixtures/dropfiles): its line ends, the case of
// its name, its handle and COM line.
TEST(DropFile, AsTheBbsesWriteThem) {
    // Both files of one BBS need not agree on the same caller: one pair gives nightowl and
    // Night_Owl, another differs in both name and mode. A handle of -1 is valid here, with comm
    // type 0 as well as 2. In the DOOR.SYS rows the handle is the COM port's number.
    struct Case {
        const char* file;
        DropFile::Kind kind;
        int comm_type;
        long handle, rate;
        const char* user;
        int level;
        char mode;
    } cases[] = {
        {"synchronet-socket/DOOR32.SYS", DropFile::DOOR32_SYS, 2, 5, 57600, "Night_Owl", 10, 'c'},
        {"synchronet-socket/DOOR.SYS", DropFile::DOOR_SYS, 1, 1, 57600, "Night_Owl", 10, 'c'},
        {"synchronet-stdio/door32.sys", DropFile::DOOR32_SYS, 0, -1, 57600, "Night_Owl", 10, 'c'},
        {"enigma/DOOR32.SYS", DropFile::DOOR32_SYS, 2, -1, 57600, "Night_Owl", 10, 'c'},
        {"enigma/DOOR.SYS", DropFile::DOOR_SYS, 1, 1, 57600, "Night_Owl", 10, 'c'},
        {"wwiv/door32.sys", DropFile::DOOR32_SYS, 0, 4, 38400, "NIGHT_OWL", 10, 'c'},
        {"wwiv/door.sys", DropFile::DOOR_SYS, 1, 1, 38400, "Night_Owl", 10, 'c'},
        {"mystic/DOOR32.SYS", DropFile::DOOR32_SYS, 2, 6, 38400, "Night_Owl", 10, 'c'},
        {"magicka/door32.sys", DropFile::DOOR32_SYS, 2, 7, 38400, "nightowl", 10, 'c'},
        {"magicka/door.sys", DropFile::DOOR_SYS, 1, 1, 38400, "Night_Owl", 10, 'c'},
        {"envy/door32.sys", DropFile::DOOR32_SYS, 0, 8, 38400, "nightowl", 10, 'c'},
        {"x84/DOOR32.SYS", DropFile::DOOR32_SYS, 0, 0, 57600, "Night_Owl", 30, 'c'},
        {"x84/DOOR.SYS", DropFile::DOOR_SYS, 1, 1, 57600, "Night_Owl_Night_Owl", 30, 'm'},
        {"getty/DOOR32.SYS", DropFile::DOOR32_SYS, 1, 0, 2400, "Night_Owl", 10, 'c'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Binary mode keeps the line ends as the BBS wrote them, which are part of what is tested.
        // The path starts at the source directory, so the test runs from anywhere; the case of
        // each file name must match on a case-sensitive file system.
        std::ifstream f(std::string(build_paths::source_dir) + "/tests/fixtures/dropfiles/" + c.file, std::ios::binary);
        // A fixture that cannot be opened stops the test here, rather than being reported as an
        // empty drop file.
        ASSERT_TRUE(f.is_open());
        std::stringstream text;
        text << f.rdbuf();
        DropFile d;
        std::string why;
        ASSERT_EQ(quor::parse_drop_file(text.str(), d, why), 0) << why;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.comm_type, c.comm_type);
        EXPECT_EQ(d.handle, c.handle);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.name, c.user);
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.mode, c.mode);
    }
}
