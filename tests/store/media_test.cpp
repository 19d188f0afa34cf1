/*
 * Checks how child_dir turns an id into a folder path: it accepts several UUID spellings, reduces
 * them to one folder name, and refuses other text and symbolic links.
 */
#include <gtest/gtest.h>

#include "store/media.hpp"
#include "support/temp_dir.hpp"

namespace velto::store::media {
namespace {

TEST(ChildDir, AcceptsTheStandardFormsOnly) {
    test::TempDir dir;
    const std::string canonical = "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5";
    const char* accepted[] = {
        "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",   "0F8E2A4C-1B3D-4E5F-8A9B-C0D1E2F3A4B5",
        "0f8e2a4c1b3d4e5f8a9bc0d1e2f3a4b5",       "0F8E2A4C1B3D4E5F8A9BC0D1E2F3A4B5",
        "{0f8e2a4c-1b3d-4e5f-8a9b-C0D1E2F3A4B5}", "urn:uuid:0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
    };
    for (const char* id : accepted) {
        // Six spellings give one path, lowercase with hyphens, so one id cannot end up with two
        // folders.
        auto path = child_dir(dir.path(), id);
        ASSERT_TRUE(path) << id;
        EXPECT_EQ(dir.path() / canonical, *path) << id;
    }
    // Among the near misses are an id one digit short, a hyphen one place late with the length
    // still 36, braces without inner hyphens, an uppercase prefix, and a leading sign or space
    // that a lenient number parser would take.
    const char* refused[] = {
        "",
        "..",
        "../0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
        "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b",
        "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5/",
        "g f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
        "0f8e2a4c-1b3d-4e5f-8a9bc-0d1e2f3a4b5",
        "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4g5",
        "{0f8e2a4c1b3d4e5f8a9bc0d1e2f3a4b5}",
        "{0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
        "URN:UUID:0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
        " 0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
        "+f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5",
    };
    for (const char* id : refused) {
        auto path = child_dir(dir.path(), id);
        ASSERT_FALSE(path) << id;
        EXPECT_EQ("文件标识无效。", path.error()) << id;
    }
}

TEST(ChildDir, RefusesASymbolicLinkButNotAMissingFolder) {
    test::TempDir dir;
    const std::string id = "0f8e2a4c-1b3d-4e5f-8a9b-c0d1e2f3a4b5";
    EXPECT_TRUE(child_dir(dir.path(), id));
    std::filesystem::create_directory(dir / "target");
    std::filesystem::create_directory_symlink(dir / "target", dir / id);
    auto linked = child_dir(dir.path(), id);
    ASSERT_FALSE(linked);
    EXPECT_EQ("文件目录不能是符号链接。", linked.error());
    std::filesystem::remove(dir / id);
    // An existence check that follows links would see nothing here, so the link itself has to be
    // examined.
    std::filesystem::create_symlink(dir / "nowhere", dir / id);  // dangling links count too
    EXPECT_FALSE(child_dir(dir.path(), id));
}

}  // namespace
}  // namespace velto::store::media
