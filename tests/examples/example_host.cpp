#include "tests/examples/example_host.h"

#include <cstdio>
#include <unistd.h>

namespace zmxtest {

ExampleRun RunExample(ExampleMain main, const std::string& name,
                      const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {name};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    ExampleRun run;
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        run.output = "cannot make a file for the output";
        return run;
    }
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    run.exitCode = main(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::rewind(capture);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) {
        run.output.append(buffer, n);
    }
    std::fclose(capture);
    return run;
}

} // namespace zmxtest
