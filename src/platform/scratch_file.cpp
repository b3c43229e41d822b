#include "platform/scratch_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <atomic>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "platform/platform.h"
#include "platform/windows_text.h"
#endif

namespace velmora::platform {

#ifdef _WIN32

// msvcrt's tmpfile() names its files in the root of the current drive, where a user may not
// write and where concurrent calls collide; this one uses the temporary folder and a name
// made of the process, a counter and the clock, taken only when it does not exist yet.
Result<std::FILE*> open_scratch_file() {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = temp_dir();
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring name = L"velmora-" + std::to_wstring(process_id()) + L"-" +
                                  std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64()) +
                                  L".tmp";
        const HANDLE handle = ::CreateFileW((dir / name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = ::GetLastError();
            continue;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
        if (fd == -1) {
            ::CloseHandle(handle);
            return fail("cannot open a scratch file");
        }
        std::FILE* file = ::_fdopen(fd, "w+b");
        if (file == nullptr) {
            ::_close(fd);
            return fail("cannot open a scratch file");
        }
        return file;
    }
    return fail(windows::os_text(error));
}

#else

Result<std::FILE*> open_scratch_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return fail(std::system_category().message(errno));
    return file;
}

#endif

}  // namespace velmora::platform
