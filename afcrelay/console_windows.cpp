// The Windows console layer: the client runs in a pseudo console. A reader thread
// copies the console's output while a writer thread types the input, so a full pipe
// on either side never stalls the relay; the pseudo console is closed only after
// the client has ended, which is what ends the output pipe.

#include "relay.h"

#include "command_line.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace quorvix::afc {

namespace {

struct OutputCopy {
    HANDLE from;
    HANDLE to;
    bool writeFailed = false;
    DWORD writeError = 0;
};

DWORD WINAPI copyOutput(LPVOID parameter)
{
    auto *copy = static_cast<OutputCopy *>(parameter);
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(copy->from, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return 0;
        // After a lost write the output is still drained, so the console never blocks.
        if (copy->writeFailed)
            continue;
        // Written to the handle itself: the bytes pass without any text-mode translation.
        DWORD offset = 0;
        while (offset < got) {
            DWORD written = 0;
            if (!WriteFile(copy->to, buffer + offset, got - offset, &written, nullptr) || written == 0) {
                copy->writeFailed = true;
                copy->writeError = GetLastError();
                break;
            }
            offset += written;
        }
    }
}

struct InputTyping {
    HANDLE to;
    const std::string *input;
};

DWORD WINAPI typeInput(LPVOID parameter)
{
    const auto *typing = static_cast<const InputTyping *>(parameter);
    DWORD written = 0;
    WriteFile(typing->to, typing->input->data(), DWORD(typing->input->size()), &written, nullptr);
    CloseHandle(typing->to);
    return 0;
}

BOOL startClient(std::wstring commandLine, LPPROC_THREAD_ATTRIBUTE_LIST attributes, bool ownStdHandles,
                 PROCESS_INFORMATION &process)
{
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    if (ownStdHandles) {
        // Without this a redirected relay hands its own standard handles to the
        // client, which then bypasses the pseudo console.
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    }
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    return CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &startup.StartupInfo, &process);
}

} // namespace

int runClientInConsole(const ClientLaunch &launch, const std::string &input)
{
    HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &inputWrite, nullptr, 0))
        return 1;
    if (!CreatePipe(&outputRead, &outputWrite, nullptr, 0)) {
        CloseHandle(inputRead);
        CloseHandle(inputWrite);
        return 1;
    }
    HPCON console = nullptr;
    const HRESULT hr = CreatePseudoConsole(COORD{160, 900}, inputRead, outputWrite, 0, &console);
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (FAILED(hr)) {
        CloseHandle(inputWrite);
        CloseHandle(outputRead);
        std::fprintf(stderr, "CreatePseudoConsole failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    auto closeAll = [&] {
        ClosePseudoConsole(console);
        if (inputWrite)
            CloseHandle(inputWrite);
        CloseHandle(outputRead);
    };

    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<unsigned char> listMemory(listSize ? listSize : 1);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &listSize)) {
        closeAll();
        return 1;
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console,
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        closeAll();
        return 1;
    }

    const std::wstring commandLine = buildCommandLine(launch.program, launch.udid, launch.appId);
    PROCESS_INFORMATION process{};
    BOOL started = startClient(commandLine, attributes, true, process);
    DWORD error = started ? 0 : GetLastError();
    // Some Windows builds refuse empty standard handles; start as the platform defaults then.
    if (!started && error == ERROR_INVALID_PARAMETER) {
        started = startClient(commandLine, attributes, false, process);
        error = started ? 0 : GetLastError();
    }
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        closeAll();
        std::fprintf(stderr, "CreateProcessW failed: %lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    CloseHandle(process.hThread);

    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(standardOutput, &mode))
        SetConsoleMode(standardOutput, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);

    OutputCopy copy{outputRead, standardOutput};
    InputTyping typing{inputWrite, &input};
    const HANDLE reader = CreateThread(nullptr, 0, copyOutput, &copy, 0, nullptr);
    const HANDLE writer = reader ? CreateThread(nullptr, 0, typeInput, &typing, 0, nullptr) : nullptr;
    if (writer)
        inputWrite = nullptr; // the writer closes it
    if (!reader || !writer) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        ClosePseudoConsole(console);
        if (reader) {
            WaitForSingleObject(reader, INFINITE);
            CloseHandle(reader);
        }
        CloseHandle(inputWrite);
        CloseHandle(outputRead);
        return 1;
    }

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    const int result = GetExitCodeProcess(process.hProcess, &exitCode) ? int(exitCode) : 1;
    CloseHandle(process.hProcess);
    // Ends the output pipe (and any pending typing) once the console has drained.
    ClosePseudoConsole(console);
    WaitForSingleObject(reader, INFINITE);
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(reader);
    CloseHandle(writer);
    CloseHandle(outputRead);
    if (copy.writeFailed) {
        std::fprintf(stderr, "cannot write the client's output: %lu\n", static_cast<unsigned long>(copy.writeError));
        return 1;
    }
    return result;
}

} // namespace quorvix::afc
