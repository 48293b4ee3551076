// Debian's tshark as the reader of record: runs it on a file and splits its
// -T fields output into rows of tab-separated fields.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace capfix {

// Runs tshark in a child process with its standard output on a pipe, and turns what it prints into
// rows of strings. The parent reads the pipe to its end, then collects the exit code, then splits
// the text at line feeds and tabs. Columns come in the order in which the caller listed the
// fields, so a row is indexed by position.
struct TsharkRun {
    int status = -1;  // exit code; tshark gives 2 for a file cut short
    std::vector<std::vector<std::string>> rows;
};

inline TsharkRun Tshark(const std::string& file, const std::vector<std::string>& fields) {
    std::vector<std::string> args = {"tshark", "-n",     "-r", file,
                                     "-T",     "fields", "-E", "occurrence=f"};
    for (const std::string& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    int out[2];
    TsharkRun run;
    if (pipe(out) != 0) return run;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        execvp("tshark", argv.data());
        _exit(127);
    }
    // The parent has to drop its own write end, or read would go on waiting after tshark has
    // ended.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    // Reaped only once the pipe is drained: a child with a long output would otherwise block on a
    // full pipe while the parent waits for it.
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line =
            text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> row;
        size_t from = 0;
        // Blank fields keep their place: 7, tab, tab, 3 gives three fields, the middle one empty.
        for (;;) {
            const size_t tab = line.find('\t', from);
            row.push_back(
                line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        run.rows.push_back(row);
    }
    return run;
}

}  // namespace capfix
