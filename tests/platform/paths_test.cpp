/*
 * Pins down when two spellings name the same path and when a path lies inside a root folder. The
 * sample folders are not created here.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvane;

TEST(Paths, KeyIsAbsoluteAndLexicallyNormal) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/data/账号1", "/data/账号1/", true},
        {"/data/账号1", "/data//./账号1", true},
        {"/data/x/../账号1", "/data/账号1", true},
        {" /data/账号1 ", "/data/账号1", true},
        {"/data/账号1", "/data/账号10", false},
        {"/data/Profile", "/data/profile", false},  // Linux names keep their case
        {"/data/with blank", "/data/with blank/", true},
        {"", "", false},
    };
    // Two empty paths are equal as text but expect false, so an unset folder matches nothing.
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
    std::filesystem::path cwd = std::filesystem::current_path();
    EXPECT_EQ(path_key("rel/dir"), (cwd / "rel/dir").lexically_normal().string());
}

TEST(Paths, InsideIsStrictlyBelowTheRoot) {
    EXPECT_TRUE(path_is_inside("/root/账号文件夹/a", "/root/账号文件夹"));
    EXPECT_TRUE(path_is_inside("/root/账号文件夹/a/b/", "/root/账号文件夹/"));
    EXPECT_FALSE(path_is_inside("/root/账号文件夹", "/root/账号文件夹"));
    // The sibling's name begins with the root's text, so a plain prefix comparison would accept
    // it. The next case climbs out and normalises to /root/etc.
    EXPECT_FALSE(path_is_inside("/root/账号文件夹2/a", "/root/账号文件夹"));
    EXPECT_FALSE(path_is_inside("/root/账号文件夹/../etc", "/root/账号文件夹"));
    EXPECT_FALSE(path_is_inside("", "/root"));
}
