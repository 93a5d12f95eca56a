/*
 * Writes a small property list into a sandbox and checks that InfoPlist::string decodes entities
 * in string values and gives an empty result for a boolean, an absent key or an absent file.
 */
#include "core/info_plist.h"
#include "support/sandbox.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

TEST(InfoPlist, ReadsStringValues) {
    Support::Sandbox sandbox;
    auto const plist = sandbox / "Info.plist";
    // The temporary stream closes as this statement ends, so the lookups below find the whole
    // text.
    std::ofstream(plist)
        << "<plist><dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.orlavisto.helper</string>\n"
           "\t<key>Name</key><string>A &amp; B &lt;C&gt;</string>\n"
           "\t<key>Flag</key><true/>\n"
           "</dict></plist>\n";
    EXPECT_EQ("com.orlavisto.helper", InfoPlist::string(plist, "CFBundleIdentifier"));
    EXPECT_EQ("A & B <C>", InfoPlist::string(plist, "Name"));
    EXPECT_FALSE(InfoPlist::string(plist, "Flag"));
    EXPECT_FALSE(InfoPlist::string(plist, "Missing"));
    EXPECT_FALSE(InfoPlist::string(sandbox / "none.plist", "CFBundleIdentifier"));
}

} // namespace
