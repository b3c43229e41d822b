#pragma once
// A small real file system for a test: a tmpfs of a few KiB mounted on a folder, so a disk really
// runs full, or is really read-only (which even root cannot write). Mounting needs root (as in
// CI); elsewhere the test is skipped with the reason.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(__linux__)
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace velmora::test {

class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
        std::filesystem::create_directories(dir);
#if defined(__linux__)
        if (::geteuid() != 0) {
            why_ = "mounting a small tmpfs needs root (uid " + std::to_string(::geteuid()) + ")";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("velmora_test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
#else
        (void)bytes;
        why_ = "small file systems are made on Linux only";
#endif
    }
    ~SmallFileSystem() {
#if defined(__linux__)
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }

    // Read-only from now on, for every user.
    bool make_read_only() {
#if defined(__linux__)
        return mounted_ &&
               ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
#else
        return false;
#endif
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace velmora::test
