#pragma once
// A folder tree as a user's catalogue looks: nested folders, one name in two folders, hidden
// entries, files that are no image, links out of the tree, back into it and to a folder, and,
// where the test can make one, a folder it cannot read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "image/image_write.h"
#include "support/written_bytes.h"
#include "upscale/job_helpers.h"

namespace velmora::test {

struct CatalogueTree {
    std::filesystem::path root;
    std::vector<std::filesystem::path> images;  // below root, in the order a batch takes them
    std::uint64_t skipped = 0;
};

// Files under `dir`/cat (and `dir`/outside.png, which a link points to). With `locked`, a folder
// of the tree is made unreadable (which binds root only without its file capabilities).
inline CatalogueTree make_catalogue_tree(const std::filesystem::path& dir, bool locked = false) {
    namespace fs = std::filesystem;
    using image::PixelLayout;
    CatalogueTree tree{dir / "cat", {}, 0};
    const fs::path& r = tree.root;
    for (const char* sub : {"a/deep", "b", ".cache"}) fs::create_directories(r / sub);
    write_png(r / "a" / "x.png", pattern(3, 2, PixelLayout::Rgb8));
    write_png(r / "a" / "deep" / "z.png", pattern(2, 2, PixelLayout::Rgb8));
    write_png(r / "b" / "x.png", pattern(4, 3, PixelLayout::Rgb8));
    if (auto jpeg = test::jpeg_file_bytes(pattern(5, 2, PixelLayout::Rgb8), 90)) write_bytes(r / "top.jpg", *jpeg);
    write_png(r / ".hidden.png", pattern(2, 2, PixelLayout::Rgb8));
    write_png(r / ".cache" / "w.png", pattern(2, 2, PixelLayout::Rgb8));
    write_text(r / "notes.png", "not a picture, whatever its name says");
    write_text(r / "readme.txt", "hello");
    tree.images = {fs::path("a") / "deep" / "z.png", fs::path("a") / "x.png", fs::path("b") / "x.png"};
    tree.skipped = 4;  // .cache, .hidden.png, notes.png, readme.txt
    if (can_make_symlinks()) {
        write_png(dir / "outside.png", pattern(2, 2, PixelLayout::Rgb8));
        fs::create_symlink(fs::path("a") / "x.png", r / "in_link.png");
        fs::create_symlink(fs::path("..") / "outside.png", r / "out_link.png");
        fs::create_directory_symlink(".", r / "loop");
        tree.images.push_back("in_link.png");
        tree.skipped += 2;  // out_link.png, loop
    }
    tree.images.push_back("top.jpg");
    if (locked) {
        fs::create_directories(r / "locked");
        write_png(r / "locked" / "q.png", pattern(2, 2, PixelLayout::Rgb8));
        fs::permissions(r / "locked", fs::perms::none);
        tree.skipped += 1;
    }
    return tree;
}

#if defined(__linux__)
// While alive, the calling thread reads files as its permission bits say, also when it runs as
// root (its overriding capabilities set aside, taken up again at the end).
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutReadOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};
#endif

}  // namespace velmora::test
