#pragma once
// Runs a shell command line for the terminal front end's tests, with its output and error
// together, and quotes words for it.
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace velmora::test {

struct ShellRun {
    int status = -1;  // the exit status; -1 when the command did not exit normally
    std::string out;  // standard output and standard error together
};

inline std::string shell_quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline ShellRun run_shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

}  // namespace velmora::test
