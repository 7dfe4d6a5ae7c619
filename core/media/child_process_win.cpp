// Windows children: CreateProcessW with inheritable pipe ends, no console window.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>

#include "core/base/platform.h"
#include "core/media/child_process.h"

namespace core {

namespace {

// Null and INVALID_HANDLE_VALUE both count as nothing open, because CreatePipe leaves the null in
// place on failure while CreateFileW returns the other. Setting null makes a repeated close
// harmless and is what the methods below test for.
void close_handle(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

// Quotes one argument by the rules the C runtime uses to split a command line.
std::wstring quote_arg(const std::wstring& arg) {
    // Backslashes alone need no quoting, since they are special only in front of a quote. An empty
    // argument does need it: it becomes a pair of quotes and would otherwise vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Each round takes a run of backslashes and the character after it. The loop leaves through
    // the break, when the text ends after a run that may be empty.
    for (auto it = arg.begin();; ++it) {
        std::size_t slashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++slashes;
        }
        if (it == arg.end()) {
            // The closing quote comes next, so the run is doubled to keep that quote from being
            // read as a literal one: a folder ending in one backslash ends in two before the
            // quote.
            out.append(slashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubling keeps the backslashes and the extra one escapes the quote: one backslash
            // before a quote becomes three, none becomes one.
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

std::string last_error_text() {
    return "error " + std::to_string(static_cast<unsigned long>(GetLastError()));
}

}  // namespace

// Null in `in` or `out` means that pipe was not asked for or has been closed; null in `process`
// means the child's end has been recorded.
struct ChildProcess::Impl {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    ~Impl() {
        close_handle(in);
        close_handle(out);
        close_handle(process);
    }
};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const ProcessOptions& options,
                                                  std::string* error) {
    // TRUE makes the handles created with this inheritable, which the child's three standard
    // handles must be.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE child_in = nullptr, our_in = nullptr, child_out = nullptr, our_out = nullptr;
    HANDLE child_err = nullptr;
    auto cleanup = [&] {
        for (HANDLE* h : {&child_in, &our_in, &child_out, &our_out, &child_err}) close_handle(*h);
    };
    auto fail = [&](const std::string& what) -> std::unique_ptr<ChildProcess> {
        // The error text is built before cleanup, because closing handles may change what
        // GetLastError returns.
        if (error) *error = what + ": " + last_error_text();
        cleanup();
        return nullptr;
    };
    const DWORD buffer = static_cast<DWORD>(options.pipe_buffer);
    if (options.pipe_stdin) {
        if (!CreatePipe(&child_in, &our_in, &sa, buffer)) return fail("pipe");
        // Our end must not be inherited: a child holding a write end of its own input would not
        // see end of file after close_stdin.
        SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0);
    } else {
        child_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
    }
    if (options.pipe_stdout) {
        if (!CreatePipe(&our_out, &child_out, &sa, buffer)) return fail("pipe");
        SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, 0);
    } else {
        child_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr);
    }
    const std::wstring err_path =
        options.stderr_path.empty() ? L"NUL" : platform::to_wide(options.stderr_path);
    // The sharing flags let others open the file while the child writes to it. NUL is a device
    // that exists already, so it is opened; a real path is created or emptied.
    child_err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, options.stderr_path.empty() ? OPEN_EXISTING : CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);

    // The program comes first as argument 0, quoted like the rest. CreateProcessW also gets the
    // path separately, so it does not have to find the program's name in this line, and it needs a
    // writable buffer for the line, hence cmd.data().
    std::wstring cmd = quote_arg(platform::to_wide(program));
    for (const auto& a : args) cmd += L" " + quote_arg(platform::to_wide(a));

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_err;
    PROCESS_INFORMATION pi{};
    const std::wstring app = platform::to_wide(program);
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return fail("cannot start " + program);
    CloseHandle(pi.hThread);
    // The child has its own copies now. If ours stayed open, ReadFile would not fail once the
    // child is gone and the readers would wait on.
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->_impl = std::make_unique<Impl>();
    child->_impl->process = pi.hProcess;
    child->_impl->in = our_in;
    child->_impl->out = our_out;
    return child;
}

ChildProcess::~ChildProcess() {
    if (!_impl) return;
    close_stdin();
    close_stdout();
    kill();
}

std::size_t ChildProcess::read_exact(void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size && _impl->out) {
        DWORD n = 0;
        // ReadFile counts in a DWORD, so a request is capped at 1 GiB and the loop asks for the
        // rest. A broken pipe makes the call fail, which is how the end of output shows here.
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!ReadFile(_impl->out, p + done, ask, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

std::optional<std::size_t> ChildProcess::read_some(void* buffer, std::size_t size,
                                                   std::chrono::steady_clock::time_point deadline) {
    if (!_impl->out) return 0;
    for (;;) {
        DWORD avail = 0;
        // Reads on these pipes block without a time limit, so the pipe is peeked at and polled
        // every 2 ms. Data is looked for before the deadline is checked, so bytes already waiting
        // are returned even when it has passed. A failed peek counts as end of output.
        if (!PeekNamedPipe(_impl->out, nullptr, 0, nullptr, &avail, nullptr)) return 0;
        if (avail > 0) {
            DWORD n = 0;
            // Asking for no more than is waiting keeps ReadFile from blocking: with 300 bytes
            // there and room for 4096, it asks for 300.
            DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, avail));
            if (!ReadFile(_impl->out, buffer, ask, &n, nullptr)) return 0;
            return n;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Sleep(2);
    }
}

bool ChildProcess::write_all(const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        if (!_impl->in) return false;
        DWORD n = 0;
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        // The write fails once the read end is gone, which becomes false. Size 0 skips the loop
        // and gives true.
        if (!WriteFile(_impl->in, p + done, ask, &n, nullptr)) return false;
        done += n;
    }
    return true;
}

void ChildProcess::close_stdin() {
    close_handle(_impl->in);
}
void ChildProcess::close_stdout() {
    close_handle(_impl->out);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (_status || !_impl->process) return _status;
    if (WaitForSingleObject(_impl->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(_impl->process, &code);
    // The code is unsigned and large ones turn negative here: 0xC0000005, an access violation,
    // becomes -1073741819. The status is kept because the handle is closed next, and later calls
    // answer from it.
    _status = static_cast<int>(code);
    close_handle(_impl->process);
    return _status;
}

bool ChildProcess::running() {
    return !wait_for(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::kill() {
    if (_status || !_impl->process) return;
    // This only starts the termination, so the wait follows. The 1 is the exit code given to the
    // child and the status stored, so a killed child looks like one that exited with 1.
    TerminateProcess(_impl->process, 1);
    WaitForSingleObject(_impl->process, INFINITE);
    _status = 1;
    close_handle(_impl->process);
}

}  // namespace core

#endif  // _WIN32
