// Module XML descriptions and the folder answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "gentl/src/gentl/gentlcommon.h"
#include "gentl/src/gentl/xmldata.h"
#include "platform/Settings.h"
#include "tempdir.h"

using fronttest::ScopedCwd;
using fronttest::TempDir;
using GenTL::XmlData;

namespace {

// /proc/self/exe is a link that Linux keeps to the running program. canonical follows it, so the
// result is the real folder even when the program was started through a link or a relative path.
std::string ExeFolder() {
    return boost::filesystem::canonical("/proc/self/exe").parent_path().string();
}

TEST(Paths, FoldersOfTheProgramTheLibraryAndTheCurrentDirectory) {
    EXPECT_EQ(GetHostExecutableDirectory(), ExeFolder());
    // Linked statically into this test program, the library's folder is the program's.
    EXPECT_EQ(GetProducerDirectory(), ExeFolder());
    // The folder is declared before the directory change on purpose of order: destruction runs
    // backwards, so the old current directory is back before the folder is removed.
    TempDir dir;
    ScopedCwd cwd(dir.Path());
    // The temp path may itself lead through links, while the current directory is reported
    // resolved, hence canonical on the expected side.
    EXPECT_EQ(GetCurrentDirectoryPath(), boost::filesystem::canonical(dir.Path()).string());
}

TEST(Paths, CommonAppDataFollowsThePlatformFolder) {
    const char* variable = tess::platform::kEnvCommonAppDataDir;
    const char* saved = getenv(variable);
    // The value is copied because setenv may invalidate the pointer that getenv returned. Below,
    // that pointer is only tested for null.
    const std::string restore = saved ? saved : "";
    TempDir dir;
    // The value ends in a slash, and the expected paths show that no second one is added before
    // the product folder.
    setenv(variable, (dir.Path() + "/root/").c_str(), 1);
    EXPECT_EQ(GetCommonAppDataPath("IfReg.ini"), dir.Path() + "/root/Tessarine/IfReg.ini");
    // A backslash in the relative name becomes a slash in the answer.
    EXPECT_EQ(GetCommonAppDataPath("sub\\GenTLGevReg.ini"), dir.Path() + "/root/Tessarine/sub/GenTLGevReg.ini");
    EXPECT_FALSE(boost::filesystem::exists(dir.Path() + "/root/Tessarine"));  // the product folder is not made
    // A variable that was set but empty is put back as empty, and one that was not set is removed
    // again, so later tests see the environment as it was.
    if (saved) {
        setenv(variable, restore.c_str(), 1);
    } else {
        unsetenv(variable);
    }
}

TEST(XmlDescription, FoundInTheCurrentDirectoryWithVersionsUrlAndText) {
    TempDir dir;
    const std::string name = "SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml";
    // 41234 characters is a112 in hexadecimal. The length in the URL below is a113, one more than
    // the text.
    const std::string text(41234, 'a');
    dir.Write(name, text);
    ScopedCwd cwd(dir.Path());
    const XmlData xml(name);
    EXPECT_EQ(xml.GetDirectory(), GetCurrentDirectoryPath());
    EXPECT_EQ(xml.GetFileName(), name);
    EXPECT_EQ(xml.GetXmlText(), text);
    // The middle field is the address in hexadecimal: 42c1d80 is the 70000000 checked below.
    EXPECT_EQ(xml.GetUrl(), "local:KDX_GenTL.xml;42c1d80;a113");
    EXPECT_EQ(xml.GetMajorVersion(), 1u);
    EXPECT_EQ(xml.GetMinorVersion(), 0u);
    EXPECT_EQ(xml.GetSubMinorVersion(), 0u);
    EXPECT_EQ(xml.GetSchemaMajorVersion(), 1u);
    EXPECT_EQ(xml.GetSchemaMinorVersion(), 1u);
    EXPECT_EQ(xml.GetAddress(), 70000000u);
}

TEST(XmlDescription, VersionNumbersComeFromTheFileNameNotTheFolder) {
    TempDir dir;
    // Both folder names contain version patterns, so a search over the whole path instead of the
    // file name would find 7, 8, 9 and 4, 5.
    dir.Write("Version_7_8_9/Schema_4_5/plain.xml", "<x/>");
    dir.Write("Version_7_8_9/SFNC_Dev_Version_2_3_4_Schema_1_2.xml", "<y/>");
    ScopedCwd cwd(dir.Path() + "/Version_7_8_9/Schema_4_5");
    const XmlData plain("plain.xml");
    EXPECT_EQ(plain.GetXmlText(), "<x/>");
    EXPECT_EQ(plain.GetMajorVersion(), 0u);
    EXPECT_EQ(plain.GetMinorVersion(), 0u);
    EXPECT_EQ(plain.GetSchemaMajorVersion(), 0u);
    EXPECT_EQ(plain.GetSchemaMinorVersion(), 0u);

    // This change nests inside the first. It is undone first and returns to the Schema_4_5 folder,
    // then the first one returns to the starting directory.
    ScopedCwd up(dir.Path() + "/Version_7_8_9");
    const XmlData named("SFNC_Dev_Version_2_3_4_Schema_1_2.xml");
    EXPECT_EQ(named.GetMajorVersion(), 2u);
    EXPECT_EQ(named.GetMinorVersion(), 3u);
    EXPECT_EQ(named.GetSubMinorVersion(), 4u);
    EXPECT_EQ(named.GetSchemaMajorVersion(), 1u);
    EXPECT_EQ(named.GetSchemaMinorVersion(), 2u);
}

TEST(XmlDescription, CarriageReturnLineFeedsBecomeLineFeeds) {
    TempDir dir;
    dir.Write("crlf.xml", "a\r\nb\r\n\rc");
    dir.Write("empty.xml", "");
    ScopedCwd cwd(dir.Path());
    const XmlData xml("crlf.xml");
    // Just the pairs are converted. The lone carriage return before c stays, leaving 6 characters,
    // which the URL counts as 7.
    EXPECT_EQ(xml.GetXmlText(), "a\nb\n\rc");
    EXPECT_EQ(xml.GetUrl(), "local:KDX_GenTL.xml;42c1d80;7");
    // An empty file that exists still gets a URL, with length 0 + 1. A missing file gets an empty
    // one.
    EXPECT_EQ(XmlData("empty.xml").GetUrl(), "local:KDX_GenTL.xml;42c1d80;1");
}

TEST(XmlDescription, MissingAndEmptyNames) {
    TempDir dir;
    ScopedCwd cwd(dir.Path());
    const XmlData missing("SFNC_GenTLInterface_GigE_Version_1_0_0_Schema_1_1.xml");
    // A file that is not found leaves a fixed text as its directory. The versions stay 0 although
    // the name contains 1_0_0 and 1_1, so they are taken only from a file that was found.
    EXPECT_EQ(missing.GetDirectory(), "path not found");
    EXPECT_EQ(missing.GetXmlText(), "");
    EXPECT_EQ(missing.GetUrl(), "");
    EXPECT_EQ(missing.GetMajorVersion(), 0u);
    EXPECT_EQ(missing.GetSchemaMinorVersion(), 0u);
    EXPECT_EQ(missing.GetAddress(), 70000000u);

    const XmlData empty("");
    // An empty name leaves the directory empty, which tells it apart from a name that was looked
    // for and not found.
    EXPECT_EQ(empty.GetDirectory(), "");
    EXPECT_EQ(empty.GetFileName(), "");
    EXPECT_EQ(empty.GetUrl(), "");

    XmlData assigned;
    assigned = missing;
    EXPECT_EQ(assigned.GetFileName(), missing.GetFileName());
    EXPECT_EQ(assigned.GetDirectory(), "path not found");
}

TEST(XmlDescription, TheProgramFolderWinsOverTheCurrentDirectory) {
    // The process id keeps test programs running at the same time from writing the same file into
    // the shared program folder.
    const std::string name = "tess-front-xml-" + std::to_string(getpid()) + ".xml";
    const std::string inExe = ExeFolder() + "/" + name;
    { std::ofstream(inExe) << "from program folder"; }
    TempDir dir;
    dir.Write(name, "from current directory");
    ScopedCwd cwd(dir.Path());
    const XmlData xml(name);
    // This file lies outside the TempDir, so it is removed by hand. That happens before the checks
    // because the object already holds the text it read.
    boost::filesystem::remove(inExe);
    EXPECT_EQ(xml.GetXmlText(), "from program folder");
    EXPECT_EQ(xml.GetDirectory(), ExeFolder());
}

}  // namespace
