// Settings archives: exact archive bytes, round trips through Boost's own archives, refusal,
// defaults, the control time-out fix-up, damaged files and safe saves, and a register space that
// keeps its settings through them.
#include "gentl/src/gentl/registers.h"
#include "gentl/src/gentl/settingsarchive.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/variant.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using GenTL::SettingsArchive;
using GenTL::SettingsMap;
using GenTL::SettingsReadStatus;
using GenTL::SettingsValue;

namespace {

std::string ReadFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which the exact comparisons with archive text rely
    // on.
    std::ifstream file(path.string(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    // Binary mode leaves CR LF sequences untouched, and truncation removes what an earlier case
    // wrote under the same name.
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    file << text;
}

// Drops the error text for tests that look at the status and entries alone.
SettingsReadStatus Read(const std::string& text, SettingsMap& entries) {
    std::string error;
    return GenTL::ReadSettingsArchive(text.data(), text.size(), entries, error);
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces the percent signs with random hexadecimal digits, so test runs in
        // parallel do not share a folder.
        folder = fs::temp_directory_path() / fs::unique_path("tess-settings-%%%%-%%%%");
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

} // namespace

// Boost writes the class information of a type at its first use, so the first entry has two extra
// zeros after its key. In "16488 0 0 0 0" they are followed by kind 0 and value 0, while the next
// entry, "16502 0 0", has just kind and value. An empty text is written as length 0 and a
// separator, and the next separator then gives two spaces in a row.
TEST(SettingsArchiveText, DefaultsOfTheFourArchivesWriteTheirExactBytes) {
    struct Case {
        const SettingsArchive& archive;
        const char* fileName;
        const char* text;
    } cases[] = {
        {SettingsArchive::GevDevice(), "GenTLGevReg.ini",
         "22 serialization::archive 14 0 0 6 0 0 0 16488 0 0 0 0 16502 0 0 16516 2 0  16530 2 9 "
         "Input.xml 16648 0 100000 16656 0 3\n"},
        {SettingsArchive::UsbDevice(), "GenTLUsbReg.ini",
         "22 serialization::archive 14 0 0 4 0 0 0 16488 0 0 0 0 16502 0 0 16516 2 0  16530 2 9 "
         "Input.xml\n"},
        {SettingsArchive::Interface(), "IfReg.ini",
         "22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 0\n"},
        {SettingsArchive::GevInterface(), "GenTLIfGevReg.ini",
         "22 serialization::archive 14 0 0 4 0 0 0 20520 0 0 0 0 20524 0 0 20528 0 0 20532 0 0\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.archive.GetFileName(), c.fileName);
        EXPECT_EQ(GenTL::WriteSettingsArchive(c.archive.GetDefaults()), c.text) << c.fileName;
    }
}

TEST(SettingsArchiveText, ValuesOfEveryKindWriteTheirExactBytes) {
    // The number before a value names its kind: 0 for an integer, 1 for a floating-point number, 2
    // for text preceded by its length. Floating-point values have 17 digits after the point. Keys
    // are signed and written in map order, so -5 comes before 7.
    struct Case {
        SettingsMap map;
        const char* text;
    } cases[] = {
        {{}, "22 serialization::archive 14 0 0 0 0\n"},
        {{{16648, 100000.0}}, "22 serialization::archive 14 0 0 1 0 0 0 16648 0 0 1 1.00000000000000000e+05\n"},
        {{{16516, std::string("a b")}}, "22 serialization::archive 14 0 0 1 0 0 0 16516 0 0 2 3 a b\n"},
        {{{-5, uint64_t(18446744073709551615ull)}, {7, std::string()}, {9, 0.25}},
         "22 serialization::archive 14 0 0 3 0 0 0 -5 0 0 0 18446744073709551615 7 2 0  9 1 "
         "2.50000000000000000e-01\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GenTL::WriteSettingsArchive(c.map), c.text);
}

TEST(SettingsArchiveText, WritingIgnoresTheProcessLocale) {
    // Under this locale a plain stream would print 100000 as 100.000 and 1.5 as 1,5, and the
    // archive could no longer be read back.
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale object takes ownership of the facet and deletes it with its last copy, so the new
    // needs no matching delete.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    const std::string text = GenTL::WriteSettingsArchive({{16648, uint64_t(100000)}, {1, 1.5}});
    // The old locale returns before the check, so neither the failure output nor later tests run
    // under the changed one.
    std::locale::global(previous);
    EXPECT_EQ(text, "22 serialization::archive 14 0 0 2 0 0 0 1 0 0 1 1.50000000000000000e+00 16648 0 100000\n");
}

// Our archives read back through Boost's own text reader, and what Boost's own writer produces with
// a version of 14 reads back through ours.
TEST(SettingsArchiveText, RoundTripThroughBoostsOwnArchives) {
    // The text holds a line break to show that its length, not white space, ends it. 123456.75 has
    // an exact binary form, so the maps can be compared for equality after the trip through
    // decimal digits.
    const SettingsMap map{{4096, uint64_t(77)},
                          {16516, std::string("two words\nand a line")},
                          {16530, std::string("Input.xml")},
                          {16648, 123456.75},
                          {20532, uint64_t(0x1122334455667788ull)}};
    {
        std::istringstream is(GenTL::WriteSettingsArchive(map));
        boost::archive::text_iarchive ia(is);
        SettingsMap read;
        ia >> read;
        EXPECT_EQ(read, map);
        EXPECT_EQ(ia.get_library_version(), boost::serialization::library_version_type(14));
    }
    {
        // Boost's own writer with its header's version number set back to 14.
        std::ostringstream os;
        {
            // The inner scope matters: the archive's destructor writes the final line end, so the
            // text is complete only after the closing brace.
            boost::archive::text_oarchive oa(os);
            oa << map;
        }
        std::string text = os.str();
        const std::string head = "22 serialization::archive ";
        // A search from the back limited to position 0 tests for a prefix. The replacement below
        // relies on the version number starting right after it.
        ASSERT_EQ(text.rfind(head, 0), 0u);
        const size_t end = text.find(' ', head.size());
        // Replaces just the version token, whatever its number of digits, so the rest stays as
        // Boost wrote it.
        text.replace(head.size(), end - head.size(), "14");
        SettingsMap read;
        EXPECT_EQ(Read(text, read), SettingsReadStatus::Complete);
        EXPECT_EQ(read, map);
        // Apart from the version number, both writers must agree byte for byte, not merely in
        // meaning.
        EXPECT_EQ(text, GenTL::WriteSettingsArchive(map));
    }
}

TEST(SettingsArchiveText, AnArchiveOfThisBoostsOwnVersionIsRefused) {
    std::ostringstream os;
    {
        boost::archive::text_oarchive oa(os); // writes the installed library's version, above 14
        oa << SettingsMap{{4096, uint64_t(1)}};
    }
    // Guards the test's premise: if the installed library wrote version 14 itself, there would be
    // nothing to refuse below.
    ASSERT_EQ(os.str().rfind("22 serialization::archive 14 ", 0), std::string::npos);
    SettingsMap read;
    EXPECT_EQ(Read(os.str(), read), SettingsReadStatus::Refused);
    EXPECT_TRUE(read.empty());
}

TEST(SettingsArchiveText, ReaderCases) {
    const std::string head = "22 serialization::archive ";
    // Refused means the input is wrong, Truncated that it ended too early. Entries read before the
    // fault stay in the map in both cases: "which 3" keeps key 1 and loses key 2. A text of length
    // 9 with three bytes left counts as cut short, but a length of 4000000000 is refused. White
    // space may vary between tokens, yet inside a text it is content, so length 3 covers the
    // letter a, the line break and the letter b.
    struct Case {
        const char* name;
        std::string text;
        SettingsReadStatus status;
        SettingsMap entries;
    } cases[] = {
        {"older version", head + "9 0 0 1 0 0 0 4096 0 0 0 5\n", SettingsReadStatus::Complete,
         {{4096, uint64_t(5)}}},
        {"version 15", head + "15 0 0 1 0 0 0 4096 0 0 0 5\n", SettingsReadStatus::Refused, {}},
        {"foreign signature", "22 serialization::archivf 14 0 0 0 0\n", SettingsReadStatus::Refused, {}},
        {"which 3", head + "14 0 0 2 0 0 0 1 0 0 0 5 2 3 7\n", SettingsReadStatus::Refused,
         {{1, uint64_t(5)}}},
        {"any white space between tokens", head + "14\n0  0\t1\n0 0 0 4096 0 0 2 3 a\nb\n",
         SettingsReadStatus::Complete, {{4096, std::string("a\nb")}}},
        {"later duplicate ignored", head + "14 0 0 2 0 0 0 1 0 0 0 5 1 0 6\n", SettingsReadStatus::Complete,
         {{1, uint64_t(5)}}},
        {"text length beyond the input", head + "14 0 0 1 0 0 0 1 0 0 2 4000000000 abc\n",
         SettingsReadStatus::Refused, {}},
        {"text cut short", head + "14 0 0 1 0 0 0 1 0 0 2 9 abc", SettingsReadStatus::Truncated, {}},
        {"key not a number", head + "14 0 0 1 0 0 0 x 0 0 0 5\n", SettingsReadStatus::Refused, {}},
        {"entries missing", head + "14 0 0 3 0 0 0 1 0 0 0 5 2 0 6 ", SettingsReadStatus::Truncated,
         {{1, uint64_t(5)}, {2, uint64_t(6)}}},
        {"empty", "", SettingsReadStatus::Truncated, {}},
    };
    for (const Case& c : cases) {
        SettingsMap entries;
        std::string error;
        EXPECT_EQ(GenTL::ReadSettingsArchive(c.text.data(), c.text.size(), entries, error), c.status) << c.name;
        EXPECT_EQ(entries, c.entries) << c.name;
        // An error text must be present exactly when the status is not Complete.
        EXPECT_EQ(error.empty(), c.status == SettingsReadStatus::Complete) << c.name;
    }
}

TEST(SettingsArchiveText, ReaderNeverReadsPastTheGivenLength) {
    // Dropping three bytes removes "bc" and the line end, so a text of declared length 3 has just
    // "a" left within the given size.
    const std::string text = "22 serialization::archive 14 0 0 1 0 0 0 1 0 0 2 3 abc\n";
    SettingsMap entries;
    std::string error;
    // The length ends inside the text token; the bytes after it must not complete the token.
    EXPECT_EQ(GenTL::ReadSettingsArchive(text.data(), text.size() - 3, entries, error),
              SettingsReadStatus::Truncated);
    // The entry whose value was cut is not stored, not even with the part that was there.
    EXPECT_TRUE(entries.empty());
}

class SettingsFile : public TempFolder {
protected:
    // Writes the text under the archive's own file name and loads it from there. The notes are
    // cleared first, so their count belongs to this load alone; the result is what LoadFrom
    // returned.
    bool Load(const SettingsArchive& archive, const std::string& text, SettingsMap& map) {
        WriteFile(folder / archive.GetFileName(), text);
        notes.clear();
        return archive.LoadFrom((folder / archive.GetFileName()).string(), map, notes);
    }
    std::vector<std::string> notes;
};

TEST_F(SettingsFile, MissingFileGivesTheDefaultsSilently) {
    for (const SettingsArchive* archive : {&SettingsArchive::GevDevice(), &SettingsArchive::UsbDevice(),
                                           &SettingsArchive::Interface(), &SettingsArchive::GevInterface()}) {
        // Starts with a key that is in none of the defaults, so the comparison shows that a load
        // replaces the map instead of merging into it.
        SettingsMap map{{1, uint64_t(9)}};
        EXPECT_FALSE(archive->LoadFrom((folder / archive->GetFileName()).string(), map, notes));
        EXPECT_EQ(map, archive->GetDefaults());
    }
    EXPECT_TRUE(notes.empty());
}

TEST_F(SettingsFile, GevDeviceLoadCases) {
    const SettingsArchive& gev = SettingsArchive::GevDevice();
    const std::string head = "22 serialization::archive 14 0 0 ";
    // The cases separate three outcomes. A complete file is taken as it stands, and missing keys
    // are not filled in, apart from the time-out 16648. A file that ends early keeps its whole
    // entries and gets defaults for the rest. A refused file gives the defaults alone.
    struct Case {
        const char* name;
        // In the CR LF case the text is declared as 7 long but takes 8 bytes in the file. The line
        // ends are therefore reduced before lengths are counted: a, one line feed and b.xml make
        // 7.
        std::string text;
        // False means the content was refused. A truncated file, even one with no bytes at all,
        // still counts as loaded and is reported through a note.
        bool loaded;
        // A time-out of 20000 or less becomes 100000, so 20000 is raised and 20001 is kept. A
        // value of the wrong kind falls back to the default of its key without affecting the
        // others. In "cut inside a text" the name has 3 of its 5 characters, so key 16530 returns
        // to Input.xml while 16502 keeps 7.
        SettingsMap expected;
        // Raising the time-out is not noted; a wrong kind, an early end or a refusal adds one
        // note.
        size_t notes;
    } cases[] = {
        {"time-out 20000 raised", head + "2 0 0 0 16648 0 0 0 20000 16656 0 5\n", true,
         {{16648, uint64_t(100000)}, {16656, uint64_t(5)}}, 0},
        {"time-out 20001 kept", head + "2 0 0 0 16648 0 0 0 20001 16656 0 5\n", true,
         {{16648, uint64_t(20001)}, {16656, uint64_t(5)}}, 0},
        {"no time-out key: raised, retries not merged", head + "1 0 0 0 16502 0 0 0 8\n", true,
         {{16502, uint64_t(8)}, {16648, uint64_t(100000)}}, 0},
        {"time-out of the wrong kind: default, other keys kept",
         head + "3 0 0 0 16530 0 0 2 5 a.xml 16648 2 3 abc 16656 0 4\n", true,
         {{16530, std::string("a.xml")}, {16648, uint64_t(100000)}, {16656, uint64_t(4)}}, 1},
        {"text key holding a number", head + "2 0 0 0 16516 0 0 0 12 16648 0 50000\n", true,
         {{16516, std::string()}, {16648, uint64_t(50000)}}, 1},
        {"CR LF line ends", head + "2 0 0 0 16530 0 0 2 7 a\r\nb.xml 16648 0 30000\r\n", true,
         {{16530, std::string("a\nb.xml")}, {16648, uint64_t(30000)}}, 0},
        {"version 15: defaults", "22 serialization::archive 15 0 0 1 0 0 0 16656 0 0 0 5\n", false,
         gev.GetDefaults(), 1},
        {"foreign signature: defaults", "23 serialization::archive! 14 0 0 0 0\n", false, gev.GetDefaults(), 1},
        {"garbage: defaults", "garbage text\n", false, gev.GetDefaults(), 1},
        {"no line end after the last number: it is read, nothing merged",
         head + "3 0 0 0 16502 0 0 0 7 16530 2 5 b.xml 16656 0 4", true,
         {{16502, uint64_t(7)}, {16530, std::string("b.xml")}, {16648, uint64_t(100000)}, {16656, uint64_t(4)}}, 0},
        {"entries missing after the last number: defaults for the lost keys",
         head + "3 0 0 0 16502 0 0 0 7 16656 0 4", true,
         {{16488, uint64_t(0)}, {16502, uint64_t(7)}, {16516, std::string()}, {16530, std::string("Input.xml")},
          {16648, uint64_t(100000)}, {16656, uint64_t(4)}}, 1},
        {"cut inside a text", head + "2 0 0 0 16502 0 0 0 7 16530 2 5 b.x", true,
         {{16488, uint64_t(0)}, {16502, uint64_t(7)}, {16516, std::string()}, {16530, std::string("Input.xml")},
          {16648, uint64_t(100000)}, {16656, uint64_t(3)}}, 1},
        {"empty file: defaults", "", true, gev.GetDefaults(), 1},
    };
    // The case name is attached to each check because several cases differ by a single token.
    for (const Case& c : cases) {
        SettingsMap map;
        EXPECT_EQ(Load(gev, c.text, map), c.loaded) << c.name;
        EXPECT_EQ(map, c.expected) << c.name;
        EXPECT_EQ(notes.size(), c.notes) << c.name;
    }
}

// Files written by other tools may end without a line end after the last token. Boost's own
// reader reads such a file whole; the load gives the same map, its last value included.
TEST_F(SettingsFile, ALastLineWithoutLineEndReadsAsBoostsOwnReaderReadsIt) {
    struct Case {
        const SettingsArchive* archive;
        std::string text;
        SettingsMap expected;
    } cases[] = {
        {&SettingsArchive::Interface(), "22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 3",
         {{4096, uint64_t(3)}}},
        {&SettingsArchive::GevInterface(),
         "22 serialization::archive 14 0 0 4 0 0 0 20520 0 0 0 11 20524 0 22 20528 0 33 20532 0 18446744073709551615",
         {{20520, uint64_t(11)}, {20524, uint64_t(22)}, {20528, uint64_t(33)}, {20532, ~uint64_t(0)}}},
        {&SettingsArchive::UsbDevice(),
         "22 serialization::archive 14 0 0 2 0 0 0 16516 0 0 2 0  16530 2 10 camera.xml",
         {{16516, std::string()}, {16530, std::string("camera.xml")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // Boost's reader runs first as the reference, so the expected map is confirmed
            // independently before our load is held to it.
            std::istringstream is(c.text);
            boost::archive::text_iarchive ia(is);
            SettingsMap boosts;
            ia >> boosts;
            EXPECT_EQ(boosts, c.expected);
        }
        SettingsMap map;
        EXPECT_TRUE(Load(*c.archive, c.text, map));
        EXPECT_EQ(map, c.expected);
        EXPECT_TRUE(notes.empty());
        // And CR LF line ends before the last line change nothing.
        std::string crlf = c.text;
        // The first match lies right after the entry count, so the line break replaces a separator
        // between two tokens: "1 0 0 0 4096" becomes "1", CR LF, "0 0 0 4096". The last line still
        // has no line end.
        crlf.replace(crlf.find(" 0 0 0 "), 1, "\r\n");
        EXPECT_TRUE(Load(*c.archive, crlf, map));
        EXPECT_EQ(map, c.expected);
    }
}

TEST_F(SettingsFile, FloorAppliesOnlyToTheGigEDeviceArchive) {
    SettingsMap map;
    // Key 16648 is the time-out in the GigE device archive, where 5 would be raised to 100000.
    // Here it is an ordinary key that the defaults do not even contain, and it is kept as read.
    EXPECT_TRUE(Load(SettingsArchive::UsbDevice(), "22 serialization::archive 14 0 0 1 0 0 0 16648 0 0 0 5\n", map));
    EXPECT_EQ(map, (SettingsMap{{16648, uint64_t(5)}}));
}

TEST_F(SettingsFile, OversizedFileIsRefused) {
    std::string text = "22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 5\n";
    // The archive at the front is valid, and adding the full limit in blanks pushes the file over
    // it by the length of that archive. The refusal thus rests on size, not content.
    text.append(SettingsArchive::kMaxFileBytes, ' ');
    SettingsMap map;
    EXPECT_FALSE(Load(SettingsArchive::Interface(), text, map));
    EXPECT_EQ(map, SettingsArchive::Interface().GetDefaults());
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(SettingsFile, SaveWritesTheArchiveAndLoadReadsItBack) {
    const SettingsArchive& gev = SettingsArchive::GevDevice();
    const fs::path path = folder / gev.GetFileName();
    // Each value differs from its default, so a load that fell back to defaults would be noticed.
    // The time-out is above 20000, so loading does not alter it.
    const SettingsMap map{{16488, uint64_t(1)}, {16502, uint64_t(2)}, {16516, std::string("x y")},
                          {16530, std::string("Other.xml")}, {16648, uint64_t(250000)}, {16656, uint64_t(9)}};
    EXPECT_EQ(gev.SaveTo(path.string(), map), "");
    EXPECT_EQ(ReadFile(path), GenTL::WriteSettingsArchive(map));
    SettingsMap read;
    std::vector<std::string> loadNotes;
    EXPECT_TRUE(gev.LoadFrom(path.string(), read, loadNotes));
    EXPECT_EQ(read, map);
    // One entry in the folder means that the save left no temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, SaveIntoAMissingFolderIsSkippedSilently) {
    const fs::path path = folder / "absent" / "IfReg.ini";
    // SaveTo does not create the parent folder and does not treat its absence as a failure.
    // Creating the product folder belongs to Save, as the last test shows.
    EXPECT_EQ(SettingsArchive::Interface().SaveTo(path.string(), {{4096, uint64_t(1)}}), "");
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(SettingsFile, FailedSaveLeavesNoPartialFileBehind) {
    // The target is a folder that is not empty, so the final rename fails after the text was written.
    const fs::path path = folder / "IfReg.ini";
    fs::create_directories(path / "inside");
    const std::string failure = SettingsArchive::Interface().SaveTo(path.string(), {{4096, uint64_t(1)}});
    EXPECT_NE(failure, "");
    // The failed save must not clear the way by removing what stands at the target path.
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // no temporary left
}

TEST_F(SettingsFile, ConcurrentSavesAndLoadsAlwaysSeeACompleteArchive) {
    const SettingsArchive& gev = SettingsArchive::GevInterface();
    const std::string path = (folder / gev.GetFileName()).string();
    // The two maps have the same keys but values of different lengths, one digit against eleven. A
    // file mixed from both saves, or cut short, would therefore match neither map or leave a note.
    const SettingsMap first{{20520, uint64_t(1)}, {20524, uint64_t(2)}, {20528, uint64_t(3)}, {20532, uint64_t(4)}};
    const SettingsMap second{{20520, uint64_t(11111111111)}, {20524, uint64_t(22222222222)},
                             {20528, uint64_t(33333333333)}, {20532, uint64_t(44444444444)}};
    // A first save before the threads start, because a missing file makes LoadFrom return false
    // and the reader would count that as a bad load.
    ASSERT_EQ(gev.SaveTo(path, first), "");
    std::atomic<bool> done{false};
    std::atomic<int> badLoads{0};
    std::thread reader([&] {
        while (!done) {
            SettingsMap map;
            std::vector<std::string> loadNotes;
            // A load is good only if it succeeded, left no notes and gave one of the two maps
            // whole.
            if (!gev.LoadFrom(path, map, loadNotes) || !loadNotes.empty() || (map != first && map != second))
                ++badLoads;
        }
    });
    std::thread a([&] { for (int i = 0; i < 200; ++i) gev.SaveTo(path, first); });
    std::thread b([&] { for (int i = 0; i < 200; ++i) gev.SaveTo(path, second); });
    a.join();
    b.join();
    // Set after both writers have finished, so the reader overlaps all their saves, and before its
    // join, which would otherwise wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(badLoads, 0);
    const std::string text = ReadFile(path);
    // Either writer may have saved last, so both results are right, but not a blend.
    EXPECT_TRUE(text == GenTL::WriteSettingsArchive(first) || text == GenTL::WriteSettingsArchive(second));
}

namespace {

// A register space that keeps one setting, the device selector at 4096, in "IfReg.ini": loaded when
// the space is created, saved when it is destroyed.
class SelectorRegisters : public GenTL::Registers {
public:
    // The result is not needed: when there is no file to read, the map holds the defaults.
    SelectorRegisters() { SettingsArchive::Interface().Load(settings); }
    // Writes reach the file here and not earlier, so of several spaces alive together the one
    // destroyed last decides what is stored.
    ~SelectorRegisters() override { SettingsArchive::Interface().Save(settings); }

    // Checks run from pointers to address to stored kind to buffer size, and each failure has its
    // own negative code. Buffer and size are changed only on success, when the size becomes 8.
    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override {
        if (piSize == nullptr || pBuffer == nullptr)
            return -1009;
        if (iAddress != 4096)
            return -1015;
        // Indexing adds the key if it is missing, with the variant's first kind, an integer of 0.
        // The pointer form of get returns null for another kind instead of throwing, which the
        // next check turns into -1001.
        const uint64_t* value = boost::get<uint64_t>(&settings[4096]);
        if (value == nullptr)
            return -1001;
        if (*piSize < sizeof(*value))
            return -1013;
        // Copied as bytes because the caller's buffer need not be aligned for a 64-bit value.
        std::memcpy(pBuffer, value, sizeof(*value));
        *piSize = sizeof(*value);
        return 0;
    }
    // Takes the first 8 bytes of the buffer even when more are offered and leaves the size
    // unchanged. The new value stays in memory until the space is destroyed.
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override {
        if (piSize == nullptr || pBuffer == nullptr)
            return -1009;
        if (iAddress != 4096)
            return -1015;
        if (*piSize < 8)
            return -1013;
        uint64_t value;
        std::memcpy(&value, pBuffer, sizeof(value));
        // Assigning to the variant replaces a value of any kind, so a write also repairs an entry
        // that Read would reject.
        settings[4096] = value;
        return 0;
    }

private:
    SettingsMap settings;
};

uint64_t ReadSelector(GenTL::Registers& space) {
    // A starting value that no test writes, so a read that stores nothing cannot pass for a real
    // 0.
    uint64_t value = 0xdead;
    size_t size = sizeof(value);
    EXPECT_EQ(space.Read(4096, &value, &size), 0);
    return value;
}

void WriteSelector(GenTL::Registers& space, uint64_t value) {
    size_t size = sizeof(value);
    EXPECT_EQ(space.Write(4096, &value, &size), 0);
}

} // namespace

// The register space works on the archive in the product folder "Tessarine" under the folder that
// TESSARINE_APPDATA_DIR names.
class ProductFolder : public TempFolder {
protected:
    void SetUp() override {
        // The base goes first because it creates the folder whose path is put into the variable
        // below.
        TempFolder::SetUp();
        const char* previous = std::getenv("TESSARINE_APPDATA_DIR");
        // Kept apart from the value, so a variable that was set to empty text is restored as such
        // and not removed. The value itself is copied before setenv can invalidate the pointer.
        hadPrevious = previous != nullptr;
        if (hadPrevious)
            previousValue = previous;
        setenv("TESSARINE_APPDATA_DIR", folder.string().c_str(), 1);
    }
    // Register spaces local to a test body are already destroyed at this point, so their saves
    // still went to the temporary folder. The environment is restored before that folder is
    // removed.
    void TearDown() override {
        if (hadPrevious)
            setenv("TESSARINE_APPDATA_DIR", previousValue.c_str(), 1);
        else
            unsetenv("TESSARINE_APPDATA_DIR");
        TempFolder::TearDown();
    }
    bool hadPrevious = false;
    std::string previousValue;
};

TEST_F(ProductFolder, RegisterSpaceKeepsItsSettingsAndTheLastDestroyedWins) {
    const fs::path path = folder / "Tessarine" / "IfReg.ini";
    EXPECT_EQ(SettingsArchive::Interface().GetPath(), path.string());
    fs::create_directories(path.parent_path());
    {
        // The inner block ends the space's life, and so triggers its save, before the file is read
        // below.
        SelectorRegisters first;
        EXPECT_EQ(ReadSelector(first), 0u); // first run: defaults
        WriteSelector(first, 3);
    }
    EXPECT_EQ(ReadFile(path), "22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 3\n");
    {
        std::unique_ptr<GenTL::Registers> a = std::make_unique<SelectorRegisters>();
        // Both spaces load 3 before either writes, so each works on its own copy.
        std::unique_ptr<GenTL::Registers> b = std::make_unique<SelectorRegisters>();
        EXPECT_EQ(ReadSelector(*a), 3u);
        WriteSelector(*a, 5);
        WriteSelector(*b, 6);
        EXPECT_EQ(ReadSelector(*b), 6u); // spaces do not see each other's writes
        // The order of the two resets decides the outcome: b saves 6 first, then a overwrites it
        // with 5, although b was written to last.
        b.reset();
        a.reset();
    }
    SelectorRegisters last;
    EXPECT_EQ(ReadSelector(last), 5u);
}

TEST_F(ProductFolder, WhenTheProductFolderCannotBeMadeSettingsLastOnlyForTheSpace) {
    // A regular file occupies the folder's name, so the folder can be neither found nor created.
    WriteFile(folder / "Tessarine", "a file where the product folder belongs");
    {
        SelectorRegisters space;
        WriteSelector(space, 9);
        EXPECT_EQ(ReadSelector(space), 9u);
    }
    // The save in the destructor has failed by now without throwing, and the file in the way was
    // not replaced by a folder.
    EXPECT_FALSE(fs::is_directory(folder / "Tessarine"));
    SelectorRegisters next;
    // The 9 was held in memory only, so a new space starts from the default again.
    EXPECT_EQ(ReadSelector(next), 0u);
}

TEST_F(ProductFolder, FirstSaveOnAFreshHostCreatesTheProductFolder) {
    const fs::path path = folder / "Tessarine" / "IfReg.ini";
    // Makes sure that the folder seen later comes from the save and not from the fixture, which
    // creates just its parent.
    ASSERT_FALSE(fs::exists(path.parent_path()));
    {
        SelectorRegisters first;
        WriteSelector(first, 7);
    }
    ASSERT_TRUE(fs::exists(path));
    // A second space reads the value back, which shows that the first save wrote a usable archive
    // and not merely a file.
    SelectorRegisters again;
    EXPECT_EQ(ReadSelector(again), 7u);
}
