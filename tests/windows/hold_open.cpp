// hold_open FILE SECONDS MARK: opens FILE for reading and shares it for
// reading only, as a virus scanner or a file preview does, so that nobody
// may replace, rename or delete it meanwhile; writes the file MARK once it
// holds FILE, lets go after SECONDS (or when MARK is removed) and exits.
// Exit status 0, or 1 when FILE could not be opened.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 4) {
        std::fputs("usage: hold_open FILE SECONDS MARK\n", stderr);
        return 2;
    }
    const HANDLE held =
        ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: cannot open the file (error %lu)\n", ::GetLastError());
        return 1;
    }
    const HANDLE mark = ::CreateFileW(argv[3], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
    const long long until = static_cast<long long>(::GetTickCount64()) + 1000LL * std::wcstol(argv[2], nullptr, 10);
    while (static_cast<long long>(::GetTickCount64()) < until &&
           ::GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES)
        ::Sleep(20);
    ::CloseHandle(held);
    ::LocalFree(argv);
    return 0;
}
