// Helpers of the Windows implementations: UTF-8 and UTF-16 conversion (paths are wide inside
// this layer and UTF-8 outside it) and an owned HANDLE. For platform/win32 and the WinHTTP
// transport, the one other Windows-only file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include <windows.h>

namespace slv::platform::win32 {

// Other programs (the game, an antivirus scanner, a file manager) may hold the files the launcher
// reads, writes, flushes or measures; opening them with every kind of sharing lets both go on, as
// the C++ library's streams did.
inline constexpr DWORD full_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::wstring_view wide);

// Closes the handle when it goes out of scope; INVALID_HANDLE_VALUE and null mean none.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    OwnedHandle(OwnedHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    [[nodiscard]] bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset()
    {
        if (valid()) {
            CloseHandle(m_handle);
        }
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// A started program: its handles (closed when this goes) and its id.
struct StartedProcess {
    OwnedHandle process;
    OwnedHandle thread;
    DWORD pid = 0;
};

// Starts `program` with the command line `command` (CreateProcessW may write into it), the null
// device as its three standard streams and no other handle inherited, with `flags` added to
// CreateProcessW's. Without streams of its own, a program started under Wine writes to the
// starter's streams and keeps them open as long as it (or its console host) lives. Returns the
// system's error code on failure. Any thread.
[[nodiscard]] tl::expected<StartedProcess, DWORD> start_with_null_streams(
    const std::wstring& program, std::wstring& command, DWORD flags, const wchar_t* working_dir = nullptr);

} // namespace slv::platform::win32
