/*
 * Checks the 133-byte setup record in memory and on disk. Encoding and decoding must agree byte
 * for byte, including what lies behind a text's terminator. The file tests write encoded records
 * and read them back, telling an empty or short file (0 records) from one that cannot be read
 * (-1).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include "setup_rec.hpp"

// The offsets follow from the field sizes: two texts of 41 bytes, a 4-byte area code at 82, three
// 16-bit integers from 86 and a last 41-byte text at 92, which makes 133.
TEST(SetupRec, DefaultRecordIsByteExact) {
    SetupBytes b = encode_setup(setup_defaults());
    std::vector<std::uint8_t> want(133, 0);
    const std::string name = "Your BBS Name";
    for (std::size_t i = 0; i < name.size(); ++i) want[i] = static_cast<std::uint8_t>(name[i]);
    want[41] = '\\';
    want[42] = 'b';
    want[43] = 'b';
    want[44] = 's';
    want[82] = want[83] = want[84] = ' ';
    want[92] = ' ';
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), want);
}

// 300 is 0x012C, so the low byte 0x2C comes first. -1 becomes two 0xFF bytes and must come back
// negative.
TEST(SetupRec, IntegersAreLittleEndianSigned) {
    SETUP_REC r = setup_defaults();
    r.long_dist = 2;
    r.delay = 300;
    r.disconnect = -1;
    SetupBytes b = encode_setup(r);
    EXPECT_EQ(b[86], 2);
    EXPECT_EQ(b[87], 0);
    EXPECT_EQ(b[88], 0x2C);
    EXPECT_EQ(b[89], 0x01);
    EXPECT_EQ(b[90], 0xFF);
    EXPECT_EQ(b[91], 0xFF);
    SETUP_REC back = decode_setup(b.data());
    EXPECT_EQ(back.long_dist, 2);
    EXPECT_EQ(back.delay, 300);
    EXPECT_EQ(back.disconnect, -1);
}

// With no zero byte anywhere, field_text has to stop at the array size instead of running into the
// next field.
TEST(SetupRec, FieldsWithoutTerminatorStayInsideTheirField) {
    std::vector<std::uint8_t> raw(133, 'X');
    SETUP_REC r = decode_setup(raw.data());
    EXPECT_EQ(field_text(r.bbs_name).size(), 41u);
    EXPECT_EQ(field_text(r.area_code), "XXXX");
    EXPECT_EQ(field_text(r.validate_string).size(), 41u);
    // Round trip keeps every byte, tails included.
    SetupBytes b = encode_setup(r);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), raw);
}

TEST(SetupRec, FieldStoreKeepsTheTail) {
    SETUP_REC r = setup_defaults();
    field_store(r.bbs_name, "ABCDEFGHIJ");
    field_store(r.bbs_name, "xy");
    EXPECT_EQ(field_text(r.bbs_name), "xy");
    EXPECT_EQ(r.bbs_name[3], 'D');  // the earlier value's tail is kept, as setup leaves it
    // Four bytes hold three characters and the terminator, so "12345" is cut to "123".
    field_store(r.area_code, "12345");
    EXPECT_EQ(field_text(r.area_code), "123");
}

namespace {
// Writes the bytes to a temporary file, reads them back through read_setup_records and returns its
// count. The record reaches the caller through rec.
int record_count(const std::vector<std::uint8_t>& content, SETUP_REC& rec) {
    auto p = std::filesystem::temp_directory_path() /
             ("setup_rec_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              std::to_string(content.size()) + ".dat");
    {
        // The enclosing block closes the stream, so the buffered bytes are in the file before it
        // is read.
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    int n = read_setup_records(p.c_str(), rec, nullptr, nullptr);
    std::filesystem::remove(p);
    return n;
}
}  // namespace

// A partial record at the end is ignored: 300 bytes are two records and 34 spare bytes, so the
// second record's delay of 45 stands.
TEST(SetupRec, ReadKeepsTheLastWholeRecord) {
    SETUP_REC a = setup_defaults();
    SETUP_REC b = setup_defaults();
    b.delay = 45;
    SetupBytes ea = encode_setup(a), eb = encode_setup(b);
    struct Case {
        std::size_t size;
        int records;
        int delay;
    } cases[] = {{0, 0, -7}, {1, 0, -7}, {132, 0, -7}, {133, 1, 0}, {134, 1, 0}, {266, 2, 45}, {300, 2, 45}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> content;
        for (std::size_t i = 0; i < c.size; ++i)
            content.push_back(i < 133 ? ea[i] : i < 266 ? eb[i - 133] : 0x55);
        SETUP_REC rec{};
        // -7 marks a record that was not touched. It must survive when the file holds no whole
        // record, as with 132 bytes.
        rec.delay = -7;
        EXPECT_EQ(record_count(content, rec), c.records) << c.size;
        EXPECT_EQ(rec.delay, c.delay) << c.size;
    }
    SETUP_REC rec{};
    EXPECT_EQ(read_setup_records("/nonexistent/setup.dat", rec, nullptr, nullptr), -1);
}

TEST(SetupRecords, NonRegularFilesReadAsMissing) {
    char tmpl[] = "/tmp/quor-setuprec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/setup.dat").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.dat").c_str(), 0644), 0);
    SETUP_REC rec{};
    // Cleared first so that the EISDIR checked below can only come from this read.
    errno = 0;
    EXPECT_EQ(read_setup_records((dir + "/setup.dat").c_str(), rec, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EISDIR);
    // A FIFO with no writer must not block the reader.
    EXPECT_EQ(read_setup_records((dir + "/fifo.dat").c_str(), rec, nullptr, nullptr), -1);
    // rmdir removes only empty directories, so both entries go before their parent.
    rmdir((dir + "/setup.dat").c_str());
    unlink((dir + "/fifo.dat").c_str());
    rmdir(dir.c_str());
}
